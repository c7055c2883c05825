#pragma once
// The JSON layer's error: a kind for callers that branch on it, and a message for people.
#include <expected>
#include <string>

namespace zv::json {

enum class Code {
    syntax,         // not JSON, trailing text, invalid UTF-8 in a string
    duplicate_key,  // an object names the same key twice
    too_deep,       // nesting past the reader's limit
    out_of_range,   // an integer that does not fit where it is read
    missing,        // a required field is absent
    wrong_type,     // present, but not the expected kind of value
    unknown_field,  // an object carries a field the reader does not allow
    unwritable,     // the writer was given a string that is not UTF-8, or misused
};

struct Error {
    Code code;
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Code code, std::string message) {
    return std::unexpected(Error{code, std::move(message)});
}

}  // namespace zv::json
