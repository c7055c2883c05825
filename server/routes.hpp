#pragma once
// The endpoints of the API: which method and path name which operation, and its query.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "proto/ids.hpp"
#include "server/core.hpp"
#include "server/store.hpp"

namespace zv::server {

enum class Op {
    Capabilities,
    Challenge,
    CreateVault,
    Status,
    DeleteVault,
    Descriptors,
    ChildrenGet,
    ChildrenPut,
    RevokedGet,
    RevokedPut,
    Rotate,
    RegisterToken,
    TokenSelf,
    ReportToken,
    Revoke,
    List,
    Record,
    Versions,
    Put,
    Delete,
    Audit,
    TestClock,
    TestExpire,
};

struct Route {
    Op op = Op::Capabilities;
    store::Kind kind = store::Kind::Secret;
    std::optional<proto::ids::NameHmac> name;
    std::optional<proto::ids::TokenId> token;
    std::optional<std::uint64_t> version;
    std::map<std::string, std::string> query;

    // Whether the request is signed (by the owner or a token of the vault in its header).
    bool signed_request() const;
};

// The route of a request, or the refusal for an unknown path, a method the path does not take,
// or a query the operation does not take.
[[nodiscard]] std::expected<Route, Refusal> route(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& query, bool test_controls);

// A decimal query value with its default when absent.
[[nodiscard]] std::expected<std::uint64_t, Refusal> query_number(const Route& r, const std::string& key, std::uint64_t fallback,
                                                   std::uint64_t max);

}  // namespace zv::server
