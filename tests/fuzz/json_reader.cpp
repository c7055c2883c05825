// The strict JSON reader, and the typed accessors over whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"

// Feeds the input to the parser and, if a value comes out, asks for the same field as several
// types, so that wrong types and narrow integer ranges are tried on one document. Results are
// dropped; only a crash or a sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = zv::json::parse(text);
    if (!value) return 0;
    (void)zv::json::get<std::uint64_t>(*value, "v");
    (void)zv::json::get<std::int64_t>(*value, "v");
    (void)zv::json::get<std::uint8_t>(*value, "v");
    (void)zv::json::get<std::string>(*value, "v");
    (void)zv::json::get<bool>(*value, "v");
    if (auto object = zv::json::Object::from(*value)) {
        (void)object->only({"a", "b"});
        // Keys come from the document itself, so these lookups hit members that exist. The array
        // lookup asks the member, not the outer object, for that key.
        for (const auto& [key, member] : value->items()) {
            (void)object->get<std::uint32_t>(key);
            (void)object->get_optional<std::int8_t>(key);
            (void)zv::json::get<zv::json::Array>(member, key);
        }
    }
    return 0;
}
