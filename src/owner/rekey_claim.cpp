// The claim a rekey writes into its root's old vault, so that of two rekeys of a node exactly one
// goes on; reading, taking over and withdrawing it.
#include <optional>
#include <string>
#include <variant>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/env.hpp"
#include "owner/owner_error.hpp"
#include "owner/rekey.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

std::int64_t now_secs() { return static_cast<std::int64_t>(client::now()); }

constexpr int k_retire_attempts = 5;

}  // namespace

std::expected<rekey::ClaimRead, error::Error> rekey::read_standing_claim(const vault::Handle& old_vault) {
    auto current = old_vault.current(k_rekey_claim);
    if (!current) return std::unexpected(std::move(current.error()));
    const auto* live = std::get_if<client::api::Pre::Live>(&current->value);
    if (live == nullptr) return ClaimRead{*current, std::nullopt};
    auto owner = old_vault.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto value = old_vault.get(k_rekey_claim, live->version);
    // A record that does not even check out is no owner's claim either.
    if (!value && value.error().is<error::Error::Integrity>()) return ClaimRead{*current, std::nullopt};
    if (!value) return std::unexpected(std::move(value.error()));
    return ClaimRead{*current, read_claim(owner->get(), value->value.str())};
}

std::expected<std::optional<vault::Handle>, error::Error> Owner::open_old_root(const client::api::Api& api,
                                                                               const EnvPath& root) {
    auto old_key = rekey_key(*keys_, keystore::KeyName::RekeyOld{root});
    if (!old_key) return std::unexpected(std::move(old_key.error()));
    return rekey::open_if_exists(api, *old_key, root.to_string());
}

std::expected<std::string, error::Error> Owner::make_claim(const client::api::Api& api, const EnvPath& root,
                                                         const state::RekeyPlan& plan,
                                                         const keys::owner::OwnerKeys& old_root) {
    rekey::Claim claim{plan.new_ids.front(), now_secs(), std::nullopt};
    auto new_key = rekey_key(*keys_, keystore::KeyName::RekeyNew{root});
    if (!new_key) return std::unexpected(std::move(new_key.error()));
    // Sealed to the parent's owner where the parent is held here, else to the old root's own owner:
    // no token opens either, and an owner who finds the claim can tell whether its rekey lives.
    const auto parent = root.parent();
    auto project = state_.project(root);
    std::optional<keys::owner::OwnerKeys> up;
    if (parent && project && (*project)->held_root_for(*parent)) {
        auto opened = open_chained(api, *parent);
        if (!opened) return std::unexpected(std::move(opened.error()));
        up = opened->key.owner();
    }
    const keys::owner::OwnerKeys& to = up ? *up : old_root;
    auto sealed = keys::bundle::seal_child_key(to.box_pub(), to.vault(), *new_key);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the claim's sealed key"));
    claim.sealed_key = proto::ids::B64(std::move(*sealed));
    return rekey::write_claim(old_root, claim);
}

std::expected<std::optional<keys::node::NodeKey>, error::Error> Owner::claim_key(const client::api::Api& api,
                                                                               const EnvPath& root,
                                                                               const rekey::Claim& claim,
                                                                               const keys::owner::OwnerKeys& old_root) {
    if (!claim.sealed_key) return std::nullopt;
    const auto opens = [&](const keys::owner::OwnerKeys& owner) -> std::optional<keys::node::NodeKey> {
        auto key = keys::bundle::open_child_key(owner.box(), claim.sealed_key->view(), owner.vault());
        if (!key || key->owner().vault() != claim.new_root) return std::nullopt;
        return std::move(*key);
    };
    const auto parent = root.parent();
    auto project = state_.project(root);
    if (parent && project && (*project)->held_root_for(*parent)) {
        auto opened = open_chained(api, *parent);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto key = opens(opened->key.owner())) return key;
    }
    return opens(old_root);
}

std::expected<rekey::ClaimOutcome, error::Error> Owner::claim_old_root(const client::api::Api& api,
                                                                      const EnvPath& root,
                                                                      const state::RekeyPlan& plan, bool write) {
    if (plan.new_ids.empty()) return std::unexpected(to_error(OwnerError::PlanDamaged{}));
    const proto::ids::VaultId& mine = plan.new_ids.front();
    // Before this rekey's claim nothing of it deletes an old vault: one gone went with another's.
    auto opened = open_old_root(api, root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return rekey::ClaimOutcome{};
    const vault::Handle& old_vault = **opened;
    auto owner = old_vault.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    std::optional<std::string> ours;
    for (int attempt = 0; attempt < k_retire_attempts; ++attempt) {
        auto read = rekey::read_standing_claim(old_vault);
        if (!read) return std::unexpected(std::move(read.error()));
        std::optional<rekey::Claim> taking;
        if (read->claim) {
            if (read->claim->new_root == mine) return rekey::ClaimOutcome{true, std::nullopt};
            // Only the one claim the owner chose to take over is replaced; a newer one wins.
            if (!write || plan.takeover != read->claim->new_root.to_hex()) {
                auto counts = claim_counts(api, root, *read->claim, owner->get());
                if (!counts) return std::unexpected(std::move(counts.error()));
                if (*counts) return rekey::ClaimOutcome{false, read->claim};
            } else {
                taking = read->claim;
            }
        }
        if (!write) return rekey::ClaimOutcome{true, std::nullopt};
        if (!ours) {
            auto made = make_claim(api, root, plan, owner->get());
            if (!made) return std::unexpected(std::move(made.error()));
            ours = std::move(*made);
        }
        // Written only over what was read (no claim, a withdrawn one, one that does not count or
        // the one taken over): of two rekeys exactly one gets it.
        auto put = old_vault.put(k_rekey_claim, crypto::as_bytes(std::string_view(*ours)), read->current);
        if (put) {
            if (taking) {
                auto retired = retire_taken_over(api, root, plan, *taking, owner->get());
                if (!retired) return std::unexpected(std::move(retired.error()));
                taken_over_ = rekey::TakenOver{*taking, *retired};
            }
            return rekey::ClaimOutcome{true, std::nullopt};
        }
        if (!put.error().is<error::Error::Conflict>()) return std::unexpected(std::move(put.error()));
    }
    return std::unexpected(to_error(OwnerError::ClaimRaced{root.to_string()}));
}

std::expected<std::optional<std::size_t>, error::Error> Owner::retire_taken_over(const client::api::Api& api,
                                                                                const EnvPath& root,
                                                                                const state::RekeyPlan& plan,
                                                                                const rekey::Claim& claim,
                                                                                const keys::owner::OwnerKeys& old_root) {
    auto key = claim_key(api, root, claim, old_root);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::nullopt;
    // As a loser removes its own; the subtree is the one this rekey planned.
    auto retired = rekey::delete_planned(api, **key, root, plan.nodes);
    if (!retired) return std::unexpected(std::move(retired.error()));
    return *retired;
}

std::expected<void, error::Error> Owner::release_old_root(const client::api::Api& api, const EnvPath& root,
                                                          const state::RekeyPlan& plan) {
    if (plan.new_ids.empty()) return {};
    auto opened = open_old_root(api, root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return {};
    // The old vault may go at any request here, retired by the rekey that won: then there is
    // nothing left to withdraw.
    const auto gone = [](const error::Error& e) { return rekey::vault_gone(e); };
    auto claim = rekey::read_standing_claim(**opened);
    if (!claim && gone(claim.error())) return {};
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (!claim->claim || claim->claim->new_root != plan.new_ids.front()) return {};
    const auto version = std::get<client::api::Pre::Live>(claim->current.value).version;
    if (auto withdrawn = (*opened)->delete_secret(k_rekey_claim, version); !withdrawn && !gone(withdrawn.error()))
        return std::unexpected(std::move(withdrawn.error()));
    return {};
}

std::expected<bool, error::Error> Owner::claim_counts(const client::api::Api& api, const EnvPath& root,
                                                      const rekey::Claim& claim,
                                                      const keys::owner::OwnerKeys& old_root) {
    // Its new root vault is what binds a claim to the rekey that made it: a rekey in progress has
    // made it before claiming, an aborted one deleted it after withdrawing the claim. A claim whose
    // key does not open here (an older machine's, or sealed to a parent not held here) counts.
    auto key = claim_key(api, root, claim, old_root);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return true;
    auto there = rekey::open_if_exists(api, **key, root.to_string());
    if (!there) return std::unexpected(std::move(there.error()));
    return there->has_value();
}

}  // namespace zv::owner
