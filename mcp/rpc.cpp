#include "rpc.hpp"

#include "json/reader.hpp"
#include "tools.hpp"

namespace zv::mcp {

namespace {

using RawJson = nlohmann::json;

// The standard JSON-RPC error codes.
constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;

constexpr std::string_view k_version = "0.4.0";

std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply(const Json& id, Json result) {
    return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string refuse(const Json& id, int code, std::string message) {
    return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}});
}

// Ids are strings or integers; anything else makes the request invalid.
bool valid_id(const RawJson& id) { return id.is_string() || id.is_number_integer(); }


Json initialize_result(const RawJson& params) {
    std::string_view chosen = k_protocol_versions[0];
    if (const auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
        for (const auto v : k_protocol_versions)
            if (asked->get_ref<const std::string&>() == v) chosen = v;
    }
    return Json{{"protocolVersion", chosen},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "zv-mcp"}, {"title", "zemlar-vault metadata"}, {"version", k_version}}},
                {"instructions",
                 "Metadata of the configured zemlar-vault environments: names, versions, writers, vault status "
                 "and audit rows. This server holds metadata-only tokens and cannot read any secret or config "
                 "value."}};
}

}  // namespace

std::string Server::too_large() { return refuse(nullptr, k_invalid_request, "Invalid Request: the message is too large"); }

std::optional<std::string> Server::handle(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return refuse(nullptr, k_parse_error, "Parse error: " + parsed.error().message);
    const RawJson& message = *parsed;
    if (message.is_array()) return refuse(nullptr, k_invalid_request, "Invalid Request: batches are not supported");
    if (!message.is_object()) return refuse(nullptr, k_invalid_request, "Invalid Request: a message is a JSON object");

    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    const auto method_it = message.find("method");
    if (method_it == message.end()) {
        // A response to a request of ours; this server sends none, so there is nothing to match.
        if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
        return refuse(has_id && valid_id(*id_it) ? Json(*id_it) : Json(nullptr), k_invalid_request,
                      "Invalid Request: no method");
    }
    if (has_id && !valid_id(*id_it))
        return refuse(nullptr, k_invalid_request, "Invalid Request: an id is a string or an integer");
    const Json id = has_id ? Json(*id_it) : Json(nullptr);
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
        return has_id ? std::optional(refuse(id, k_invalid_request, "Invalid Request: jsonrpc must be \"2.0\""))
                      : std::nullopt;
    if (!method_it->is_string())
        return has_id ? std::optional(refuse(id, k_invalid_request, "Invalid Request: method must be a string"))
                      : std::nullopt;
    const std::string& method = method_it->get_ref<const std::string&>();

    static const RawJson k_no_params = RawJson::object();
    const auto params_it = message.find("params");
    if (params_it != message.end() && !params_it->is_object() && !params_it->is_array())
        return has_id ? std::optional(refuse(id, k_invalid_request, "Invalid Request: params must be structured"))
                      : std::nullopt;
    const RawJson& params = params_it != message.end() && params_it->is_object() ? *params_it : k_no_params;

    // Notifications are never answered, whatever they are.
    if (!has_id) return std::nullopt;

    if (method == "initialize") {
        const auto asked = params.find("protocolVersion");
        if (asked == params.end() || !asked->is_string())
            return refuse(id, k_invalid_params, "Invalid params: protocolVersion must be a string");
        return reply(id, initialize_result(params));
    }
    if (method == "ping") return reply(id, Json::object());
    if (method == "tools/list") return reply(id, Json{{"tools", tool_list()}});
    if (method == "tools/call") {
        const auto name = params.find("name");
        if (name == params.end() || !name->is_string())
            return refuse(id, k_invalid_params, "Invalid params: name must be a string");
        static const RawJson k_no_arguments = RawJson::object();
        const auto arguments = params.find("arguments");
        const RawJson& args = arguments == params.end() || arguments->is_null() ? k_no_arguments : *arguments;
        auto out = call_tool(bindings_, name->get_ref<const std::string&>(), args);
        if (!out) return refuse(id, k_invalid_params, "Invalid params: " + out.error().message);
        return reply(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", out->text}}})},
                              {"isError", out->is_error}});
    }
    return refuse(id, k_method_not_found, "Method not found: " + method);
}

}  // namespace zv::mcp
