#pragma once
// The JSON records the web UI's POST routes read. Each body is one JSON object; members a record
// does not name are ignored, and an optional member may be absent or null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ui/web.hpp"
#include "crypto/secret.hpp"

namespace zv::ui::app::body {

// A fault says what is wrong with the body, for "the request is not what zv ui expects: {}".
template <class T>
using Read = std::expected<T, std::string>;

struct SetBody {
    std::string env;
    std::string name;
    crypto::Secret value;
    std::optional<std::uint64_t> expected;
};
struct RestoreBody {
    std::string env;
    std::string name;
    std::uint64_t version = 0;
    std::optional<std::uint64_t> expected;
};
struct DeleteBody {
    std::string env;
    std::string name;
    std::uint64_t expected = 0;
};
struct Named {
    std::string env;
    std::string name;
    std::optional<std::uint64_t> version;
};
struct PathBody {
    std::string path;
    bool recursive = false;
};
struct MintBody {
    std::string env;
    std::string scope;
    std::optional<std::string> ttl;
};
struct RevokeBody {
    std::string env;
    std::string id;
};
struct EnvBody {
    std::string env;
};
struct HandBody {
    std::uint64_t confirm = 0;
    std::optional<std::string> path;
};
struct CodeBody {
    std::string code;
};
struct ThemeBody {
    std::string theme;
};
struct CompareBody {
    std::string env;
    std::string with;
};

Read<SetBody> read_set(const web::Req& req);
Read<RestoreBody> read_restore(const web::Req& req);
Read<DeleteBody> read_delete(const web::Req& req);
Read<Named> read_named(const web::Req& req);
Read<PathBody> read_path(const web::Req& req);
Read<MintBody> read_mint(const web::Req& req);
Read<RevokeBody> read_revoke(const web::Req& req);
Read<EnvBody> read_env(const web::Req& req);
Read<HandBody> read_hand(const web::Req& req);
Read<CodeBody> read_code(const web::Req& req);
Read<CompareBody> read_compare(const web::Req& req);
Read<ThemeBody> read_theme(const web::Req& req);

}  // namespace zv::ui::app::body
