/*
 * Salvages what it can from a refusal's body, reading the code and the message separately so that
 * a bad one does not cost the other.
 */
#include "proto/api_replies.hpp"

namespace zv::proto::api {

Refusal Refusal::read(std::string_view body) {
    Refusal out;
    const auto v = json::parse(body);
    if (!v || !v->is_object()) return out;
    const auto& members = v->get_ref<const json::Value::object_t&>();
    if (const auto it = members.find("error"); it != members.end()) {
        if (auto code = tolerant::Tolerant<ErrorCode>::read_json(it->second, "error")) out.code = std::move(*code);
    }
    // A message such as 7 is ignored, not converted, and the code is kept.
    if (const auto it = members.find("message"); it != members.end() && it->second.is_string())
        out.message = it->second.get<std::string>();
    return out;
}

}  // namespace zv::proto::api
