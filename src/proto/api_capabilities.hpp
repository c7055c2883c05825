/*
 * Describes the server's self-description as nested records whose member initialisers double as
 * the fallback values. A reader default-constructs a record, then passes its members to a visitor
 * through fields; the same listing drives writing. An absent Defaulted key leaves the initialiser
 * in place, while an absent or null Optional key gives none. No record here sets k_keys, so by
 * default keys it does not know are skipped and a newer server can add some.
 */
#pragma once
// What a storage server says about itself: protocols, formats, proof of work, expiry and quotas.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/api_fields.hpp"

namespace zv::proto::api {

// The format number of each wire format; 0 when the server does not name it.
struct Formats {
    std::uint32_t descriptor = 0;
    std::uint32_t bundle = 0;
    std::uint32_t envelope = 0;
    std::uint32_t children = 0;
    std::uint32_t audit_row = 0;
    std::uint32_t request_signature = 0;
    friend bool operator==(const Formats&, const Formats&) = default;
    // Used in the error text when the value is not an object: "expected Formats as a JSON object".
    static constexpr std::string_view k_name = "Formats";

    static void fields(auto& self, auto& f) {
        f("descriptor", self.descriptor, fields::Defaulted);
        f("bundle", self.bundle, fields::Defaulted);
        f("envelope", self.envelope, fields::Defaulted);
        f("children", self.children, fields::Defaulted);
        f("audit_row", self.audit_row, fields::Defaulted);
        f("request_signature", self.request_signature, fields::Defaulted);
    }
};

struct ProofOfWork {
    std::uint8_t difficulty = 0;
    friend bool operator==(const ProofOfWork&, const ProofOfWork&) = default;
    static constexpr std::string_view k_name = "ProofOfWork";

    // Required, so a proof_of_work object without a difficulty fails the read, while an absent or
    // null proof_of_work is simply none.
    static void fields(auto& self, auto& f) { f("difficulty", self.difficulty); }
};

// The server's quotas; each takes its default when the server does not name it.
struct Limits {
    std::uint32_t max_names = 200;
    std::uint32_t max_value_bytes = 16384;
    std::uint32_t max_versions = 20;
    std::uint64_t max_vault_bytes = 4194304;
    std::uint32_t max_tokens = 128;
    std::uint32_t max_configs = 64;
    std::uint32_t max_config_bytes = 262144;
    std::uint32_t max_config_versions = 20;
    friend bool operator==(const Limits&, const Limits&) = default;
    static constexpr std::string_view k_name = "Limits";

    // Members fall back one by one: {"max_names": 50} gives 50 names and keeps 16384 value bytes,
    // 20 versions and the rest. Changing an initialiser above changes what clients assume of
    // servers that stay silent.
    static void fields(auto& self, auto& f) {
        f("max_names", self.max_names, fields::Defaulted);
        f("max_value_bytes", self.max_value_bytes, fields::Defaulted);
        f("max_versions", self.max_versions, fields::Defaulted);
        f("max_vault_bytes", self.max_vault_bytes, fields::Defaulted);
        f("max_tokens", self.max_tokens, fields::Defaulted);
        f("max_configs", self.max_configs, fields::Defaulted);
        f("max_config_bytes", self.max_config_bytes, fields::Defaulted);
        f("max_config_versions", self.max_config_versions, fields::Defaulted);
    }
};

// The protocols of a server whose capabilities predate the field: just "1".
std::vector<std::string> protocols_before_the_field();

inline constexpr std::string_view k_protocol = "1";

struct Capabilities {
    // A list that is sent replaces this one whole: ["2"] leaves no "1" behind.
    std::vector<std::string> protocols = protocols_before_the_field();
    // None means no formats object was sent; an object that names some formats leaves 0 in the
    // others.
    std::optional<Formats> formats;
    std::optional<ProofOfWork> proof_of_work;
    std::optional<std::uint32_t> idle_expiry_days;
    Limits limits;
    std::vector<std::string> features;
    std::optional<std::string> server;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
    static constexpr std::string_view k_name = "Capabilities";

    static void fields(auto& self, auto& f) {
        f("protocols", self.protocols, fields::Defaulted);
        f("formats", self.formats, fields::Optional);
        f("proof_of_work", self.proof_of_work, fields::Optional);
        f("idle_expiry_days", self.idle_expiry_days, fields::Optional);
        // Without this key the whole Limits default stands; an explicit null is refused rather
        // than taken as absent.
        f("limits", self.limits, fields::Defaulted);
        f("features", self.features, fields::Defaulted);
        f("server", self.server, fields::Optional);
    }

    // Whether the server speaks protocol "1".
    bool speaks_protocol() const;
};

}  // namespace zv::proto::api
