/*
 * Turns the JSON body of a POST into a typed record, or into a sentence saying what is wrong with
 * it. The read_ functions each hand a lambda to read, which parses the body, insists on an object
 * and lets the lambda fill a default-made record through need, maybe and ZV_TAKE. The first fault
 * ends the filling and the half-filled record is dropped, so a caller gets a whole record or none.
 * Checks stop at JSON types: whether a path, a scope or a token id makes sense is for the route to
 * decide. No state is kept between calls.
 */
#include "ui/app_body.hpp"

#include "json/reader.hpp"

namespace zv::ui::app::body {

namespace {

// Keeps only the message of the reader's error, because a Read carries its fault as plain text.
template <class T>
Read<T> need(const json::Object& o, std::string_view key) {
    auto v = o.get<T>(key);
    if (!v) return std::unexpected(v.error().message);
    return std::move(*v);
}

// Absent or null is none.
template <class T>
Read<std::optional<T>> maybe(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    // A member that is present and not null must still convert to T: a failed conversion is a
    // fault, not none. The key's path goes along because the reader gets the bare value here.
    auto r = json::get<T>(*v, o.path(key));
    if (!r) return std::unexpected(r.error().message);
    return std::optional<T>(std::move(*r));
}

// Runs `fill` over the body's object; the first fault wins.
template <class T, class F>
Read<T> read(const web::Req& req, F fill) {
    auto value = web::body_json(req);
    if (!value) return std::unexpected(std::move(value.error()));
    auto object = json::Object::from(*value);
    if (!object) return std::unexpected(object.error().message);
    T out{};
    // A fill returns its fault, so an empty optional means success. It gets the parsed value
    // besides the const object because read_set has to write to it.
    if (auto fault = fill(*object, out, *value)) return std::unexpected(std::move(*fault));
    return out;
}

// Returns from the enclosing lambda on a fault, so it fits only in a function returning Fault. The
// do/while makes it a single statement. A comma outside parentheses in expr would split the
// macro's arguments.
#define ZV_TAKE(target, expr)                                      \
    do {                                                           \
        auto taken_ = (expr);                                      \
        if (!taken_) return std::optional<std::string>(taken_.error()); \
        target = std::move(*taken_);                               \
    } while (false)

using Fault = std::optional<std::string>;

}  // namespace

Read<SetBody> read_set(const web::Req& req) {
    return read<SetBody>(req, [](const json::Object& o, SetBody& b, json::Value& raw) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.name, need<std::string>(o, "name"));
        // Read in place and not through need<std::string>, which would make one more plain copy of
        // the secret.
        const json::Value* v = o.find("value");
        if (v == nullptr) return "missing field \"value\"";
        // Settled before get_ref below asks for the text by reference.
        if (!v->is_string()) return "field \"value\" must be a string";
        // The parsed copy of the value is wiped once it is in its own buffer.
        auto& text = raw["value"].get_ref<std::string&>();
        b.value = crypto::Secret::take(text);
        ZV_TAKE(b.expected, maybe<std::uint64_t>(o, "expected"));
        return std::nullopt;
    });
}

Read<CompareBody> read_compare(const web::Req& req) {
    return read<CompareBody>(req, [](const json::Object& o, CompareBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.with, need<std::string>(o, "with"));
        return std::nullopt;
    });
}

Read<ThemeBody> read_theme(const web::Req& req) {
    return read<ThemeBody>(req, [](const json::Object& o, ThemeBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.theme, need<std::string>(o, "theme"));
        return std::nullopt;
    });
}

Read<RestoreBody> read_restore(const web::Req& req) {
    return read<RestoreBody>(req, [](const json::Object& o, RestoreBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.name, need<std::string>(o, "name"));
        ZV_TAKE(b.version, need<std::uint64_t>(o, "version"));
        ZV_TAKE(b.expected, maybe<std::uint64_t>(o, "expected"));
        return std::nullopt;
    });
}

Read<DeleteBody> read_delete(const web::Req& req) {
    return read<DeleteBody>(req, [](const json::Object& o, DeleteBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.name, need<std::string>(o, "name"));
        // Required, where read_set and read_restore let it be absent: a delete without it is
        // refused.
        ZV_TAKE(b.expected, need<std::uint64_t>(o, "expected"));
        return std::nullopt;
    });
}

Read<Named> read_named(const web::Req& req) {
    return read<Named>(req, [](const json::Object& o, Named& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.name, need<std::string>(o, "name"));
        // Stays none when absent, which is how read_secret is asked for the latest version.
        ZV_TAKE(b.version, maybe<std::uint64_t>(o, "version"));
        return std::nullopt;
    });
}

Read<PathBody> read_path(const web::Req& req) {
    return read<PathBody>(req, [](const json::Object& o, PathBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.path, need<std::string>(o, "path"));
        // The optional lands in a local first, since the record holds a plain bool. Absent or null
        // becomes false, so a recursive delete must be asked for outright.
        std::optional<bool> recursive;
        ZV_TAKE(recursive, maybe<bool>(o, "recursive"));
        b.recursive = recursive.value_or(false);
        return std::nullopt;
    });
}

Read<MintBody> read_mint(const web::Req& req) {
    return read<MintBody>(req, [](const json::Object& o, MintBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.scope, need<std::string>(o, "scope"));
        // Scope and ttl stay text here; App::ask parses both, and turns an absent ttl into 0.
        ZV_TAKE(b.ttl, maybe<std::string>(o, "ttl"));
        return std::nullopt;
    });
}

Read<RevokeBody> read_revoke(const web::Req& req) {
    return read<RevokeBody>(req, [](const json::Object& o, RevokeBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        ZV_TAKE(b.id, need<std::string>(o, "id"));
        return std::nullopt;
    });
}

Read<EnvBody> read_env(const web::Req& req) {
    return read<EnvBody>(req, [](const json::Object& o, EnvBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.env, need<std::string>(o, "env"));
        return std::nullopt;
    });
}

Read<HandBody> read_hand(const web::Req& req) {
    return read<HandBody>(req, [](const json::Object& o, HandBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.confirm, need<std::uint64_t>(o, "confirm"));
        // Optional because cancel_route reads this same record and uses only confirm.
        ZV_TAKE(b.path, maybe<std::string>(o, "path"));
        return std::nullopt;
    });
}

Read<CodeBody> read_code(const web::Req& req) {
    return read<CodeBody>(req, [](const json::Object& o, CodeBody& b, json::Value&) -> Fault {
        ZV_TAKE(b.code, need<std::string>(o, "code"));
        return std::nullopt;
    });
}

}  // namespace zv::ui::app::body
