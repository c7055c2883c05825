/*
 * Holds the untemplated half of reading: key lookup, the final verdict on a record, and the range
 * check for stored integers. The visitor records problems while fields runs, so finish must be
 * called after the last member, when the list of declared keys is complete.
 */
#include "proto/api_fields.hpp"

namespace zv::proto::api::fields {

// The value must already be known to be an object; read_record checks that before it builds the
// visitor.
const Value* ReadFields::find(std::string_view key) const {
    const auto& members = object_.get_ref<const Value::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

Result<void> ReadFields::finish(Keys keys) const {
    if (error_) return std::unexpected(*error_);
    if (keys == Keys::Refuse) {
        for (const auto& [key, _] : object_.get_ref<const Value::object_t&>()) {
            bool known = false;
            for (auto k : declared_) known = known || k == key;
            if (known) continue;
            // Lists the keys in declared order, as in "`name_ct`, `sig`".
            std::string expected;
            for (auto k : declared_) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
            return json::fail(json::Code::unknown_field,
                              "unknown field \"" + path(key) + "\", expected one of " + expected);
        }
    }
    if (missing_) return json::fail(json::Code::missing, "missing field \"" + path(*missing_) + "\"");
    return {};
}

Result<std::uint64_t> StorableU64::read(const Value& v, const std::string& name) {
    auto r = json::get<std::uint64_t>(v, name);
    if (!r) return r;
    // 9223372036854775807 passes; one more still fits the unsigned type but is refused as out of
    // range.
    constexpr auto k_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (*r > k_max)
        return bad(name,
                   std::to_string(*r) + " is larger than this client can store (at most " + std::to_string(k_max) + ")",
                   json::Code::out_of_range);
    return r;
}

}  // namespace zv::proto::api::fields
