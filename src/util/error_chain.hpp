#pragma once
// How the command line's own failures travel: context layers ("creating {}", "reading {}") over the
// error they wrap, outermost first. The full text joins every member with ": ".
// The innermost member may be the library's error; its own causes are already in its message.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "error/error.hpp"

namespace zv::util {

class ErrorChain {
public:
    explicit ErrorChain(std::string message) : messages_{std::move(message)} {}
    // The library's error as the innermost member.
    explicit ErrorChain(error::Error error);
    // An operating-system error, shown with the system's message.
    static ErrorChain io(std::error_code error);
    // A command's own account of what a Ctrl-C left behind, shown as it is instead of the
    // generic interruption message.
    static ErrorChain interruption(std::string message);

    // The same chain inside one more context layer.
    ErrorChain context(std::string layer) &&;

    // Every member's message, outermost first.
    const std::vector<std::string>& messages() const { return messages_; }
    std::string text() const;
    // The operating-system error at the bottom of the chain, if that is what it is.
    const std::optional<std::error_code>& io_error() const { return io_; }
    // The library error at the bottom of the chain, if that is what it is.
    const error::Error* library() const { return library_ ? &*library_ : nullptr; }
    bool explains_interruption() const { return explains_interruption_; }

private:
    std::vector<std::string> messages_;
    std::optional<std::error_code> io_;
    std::optional<error::Error> library_;
    bool explains_interruption_ = false;
};

// The library's error as a chain of its own.
inline ErrorChain lib(error::Error e) { return ErrorChain(std::move(e)); }

}  // namespace zv::util
