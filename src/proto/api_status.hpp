#pragma once
// The status of one vault as the server reports it.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/api_bundle.hpp"
#include "proto/api_capabilities.hpp"
#include "proto/api_fields.hpp"
#include "proto/api_tokens.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"

namespace zv::proto::api {

struct VaultStatus {
    ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::uint64_t revision = 0;
    ids::Key32 owner_sign_pub;
    ids::Key32 owner_box_pub;
    descriptor::SignedDescriptor descriptor;
    std::uint32_t config_count = 0;
    std::int64_t created_at = 0;
    std::int64_t last_active_at = 0;
    std::optional<std::int64_t> expires_at;
    std::uint64_t bytes_used = 0;
    Limits limits;
    // None when the server left the tokens out; an empty list is a list.
    std::optional<std::vector<TokenSummary>> tokens;
    std::optional<SignedBundle> owner_bundle;
    friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
    static constexpr std::string_view k_name = "VaultStatus";

    static void fields(auto& self, auto& f) {
        f("vault_id", self.vault_id);
        f("generation", self.generation);
        f("revision", self.revision);
        f("owner_sign_pub", self.owner_sign_pub);
        f("owner_box_pub", self.owner_box_pub);
        f("descriptor", self.descriptor);
        f("config_count", self.config_count, fields::Defaulted);
        f("created_at", self.created_at);
        f("last_active_at", self.last_active_at);
        f("expires_at", self.expires_at, fields::Optional);
        f("bytes_used", self.bytes_used);
        f("limits", self.limits);
        f("tokens", self.tokens, fields::Optional);
        f("owner_bundle", self.owner_bundle, fields::Optional);
    }

    // A full, independent copy (the record owns everything it holds, so a copy shares nothing).
    VaultStatus clone() const { return *this; }
};

}  // namespace zv::proto::api
