#pragma once
// Listing pages, single record versions and record histories, shared by secrets and configs.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/audit.hpp"
#include "proto/ids.hpp"
#include "proto/tolerant.hpp"

namespace zv::proto::api {

using TolerantActor = tolerant::Tolerant<audit::Actor>;

struct SecretListItem {
    ids::NameHmac name_hmac;
    ids::B64 name_ct;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    std::uint32_t size = 0;
    bool tombstone = false;
    std::uint32_t generation = 0;
    ids::Hash32 value_ct_hash;
    ids::Sig64 sig;
    friend bool operator==(const SecretListItem&, const SecretListItem&) = default;
};

struct SecretList {
    std::vector<SecretListItem> items;
    // Present when more entries follow: the `after` of the next page.
    std::optional<ids::NameHmac> next_cursor;
    friend bool operator==(const SecretList&, const SecretList&) = default;
};

struct SecretVersion {
    ids::NameHmac name_hmac;
    std::uint64_t version = 0;
    ids::B64 name_ct;
    // None for a tombstone.
    std::optional<ids::B64> value_ct;
    std::uint32_t generation = 0;
    std::int64_t written_at = 0;
    TolerantActor written_by = TolerantActor::known(audit::Actor::owner());
    bool tombstone = false;
    ids::Sig64 sig;
    friend bool operator==(const SecretVersion&, const SecretVersion&) = default;
};

struct VersionMeta {
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    TolerantActor written_by = TolerantActor::known(audit::Actor::owner());
    std::uint32_t size = 0;
    bool tombstone = false;
    std::uint32_t generation = 0;
    ids::Hash32 value_ct_hash;
    ids::Hash32 name_ct_hash;
    ids::Sig64 sig;
    friend bool operator==(const VersionMeta&, const VersionMeta&) = default;
};

struct VersionList {
    std::vector<VersionMeta> versions;
    friend bool operator==(const VersionList&, const VersionList&) = default;
};

}  // namespace zv::proto::api
