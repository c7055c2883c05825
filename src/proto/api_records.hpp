/*
 * Defines the records read from listing and history replies. Listings and histories carry the hash
 * and size of a value, while a single version carries the ciphertext itself. Versions go through
 * the storable codec in each record that has one, so reading refuses numbers a signed 64-bit
 * integer cannot hold. The order of the calls in fields is the order written, and also decides
 * which missing key is reported first.
 */
#pragma once
// Listing pages, single record versions and record histories, shared by secrets and configs.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/api_fields.hpp"
#include "proto/audit.hpp"
#include "proto/ids.hpp"
#include "proto/tolerant.hpp"

namespace zv::proto::api {

using TolerantActor = tolerant::Tolerant<audit::Actor>;

// One listed record: enough to see its version and signature without the value, which is
// represented by value_ct_hash.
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

    static void fields(auto& self, auto& f) {
        f("name_hmac", self.name_hmac);
        f("name_ct", self.name_ct);
        // The codec is the fourth argument, so the presence has to be spelled out even though
        // Required is the default. It checks the range when reading, not when writing.
        f("version", self.version, fields::Required, fields::storable);
        f("written_at", self.written_at);
        f("size", self.size);
        f("tombstone", self.tombstone);
        f("generation", self.generation);
        f("value_ct_hash", self.value_ct_hash);
        f("sig", self.sig);
    }
};

struct SecretList {
    std::vector<SecretListItem> items;
    // Present when more entries follow: the `after` of the next page.
    std::optional<ids::NameHmac> next_cursor;
    friend bool operator==(const SecretList&, const SecretList&) = default;

    static void fields(auto& self, auto& f) {
        // Required, so an empty listing must still send the key: {"items": []} reads as a last
        // page with no entries, while {} is refused.
        f("items", self.items);
        // Absent and null both read as none, which ListingCursor::advance takes as the end of the
        // listing.
        f("next_cursor", self.next_cursor, fields::Optional);
    }
};

struct SecretVersion {
    ids::NameHmac name_hmac;
    std::uint64_t version = 0;
    ids::B64 name_ct;
    // None for a tombstone.
    std::optional<ids::B64> value_ct;
    std::uint32_t generation = 0;
    std::int64_t written_at = 0;
    // A starting value only: written_by is required, so a read that succeeds has replaced it.
    TolerantActor written_by = TolerantActor::known(audit::Actor::owner());
    bool tombstone = false;
    ids::Sig64 sig;
    friend bool operator==(const SecretVersion&, const SecretVersion&) = default;

    static void fields(auto& self, auto& f) {
        f("name_hmac", self.name_hmac);
        f("version", self.version, fields::Required, fields::storable);
        f("name_ct", self.name_ct);
        // Written as null when none, so the key stays in the body for a tombstone.
        f("value_ct", self.value_ct, fields::Optional);
        f("generation", self.generation);
        f("written_at", self.written_at);
        f("written_by", self.written_by);
        f("tombstone", self.tombstone);
        f("sig", self.sig);
    }
};

// One entry of a record's history. It carries no name_hmac, so the caller has to remember which
// record it asked about; both ciphertexts appear as hashes.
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

    static void fields(auto& self, auto& f) {
        f("version", self.version, fields::Required, fields::storable);
        f("written_at", self.written_at);
        f("written_by", self.written_by);
        f("size", self.size);
        f("tombstone", self.tombstone);
        f("generation", self.generation);
        f("value_ct_hash", self.value_ct_hash);
        f("name_ct_hash", self.name_ct_hash);
        f("sig", self.sig);
    }
};

// Unlike SecretList this has no cursor: the history is one array, which may be empty but not
// absent.
struct VersionList {
    std::vector<VersionMeta> versions;
    friend bool operator==(const VersionList&, const VersionList&) = default;

    static void fields(auto& self, auto& f) { f("versions", self.versions); }
};

}  // namespace zv::proto::api
