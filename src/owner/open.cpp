// Opening an environment as its owner, and keeping the vaults above it from expiring.
#include "client/http.hpp"
#include "owner/environment.hpp"
#include "owner/owner.hpp"
#include "owner/owner_error.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

// The form in which touched and no_expiry are keyed, so lookups and inserts must both go through
// it.
std::string vault_hex(const keys::node::NodeKey& key) { return key.owner().vault().to_hex(); }

std::int64_t now_signed() { return static_cast<std::int64_t>(client::now()); }

}  // namespace

// The vault's status is asked for only when the capabilities name no idle expiry.
bool server_expires(const client::api::Api& api, const vault::Handle& handle) {
    if (auto caps = api.capabilities(); caps && *caps && (*caps)->idle_expiry_days) return true;
    const auto status = handle.status();
    return status && status->expires_at.has_value();
}

// Works through the chain from the root down. One vault that fails to open does not stop the
// others, and the caller sees no error from here.
void Owner::keep_alive(const client::api::Api& api, const KeyChain& chain) {
    const std::int64_t now = now_signed();
    for (const auto& [path, key] : chain) {
        const std::string id = vault_hex(key);
        if (state_.no_expiry.contains(id)) continue;
        // A vault touched 86,399 seconds ago is skipped; at 86,400 it is opened again.
        if (auto t = state_.touched.find(id); t != state_.touched.end() && now - t->second < 86'400) continue;
        auto handle = vault::Handle::open_owner(api, key, path.to_string());
        if (!handle) {
            events_->warning({client::events::Warning::KeepAliveFailed{path.to_string(), handle.error().message()}});
            // Leaving touched unchanged means the next call tries this vault again instead of
            // waiting a day.
            continue;
        }
        if (!server_expires(api, *handle)) state_.no_expiry.insert(id);
        state_.touched[id] = now;
    }
}

// Checks the path before any server is contacted, follows the key chain to it and opens its vault.
// The state changes made on the way stay in memory until save.
std::expected<env::Environment, error::Error> Owner::environment(const EnvPath& path) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto chain = this->chain(*api, path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->empty()) return std::unexpected(to_error(OwnerError::EmptyChain{}));
    // The key is taken out before pop_back destroys its link. What remains are the ancestors,
    // which is what keep_alive and the bookkeeping below need; the target itself is opened here.
    const keys::node::NodeKey key = std::move(chain->back().key);
    chain->pop_back();

    auto handle = vault::Handle::open_owner(*api, key, path.to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    const std::string id = handle->vault_id().to_hex();
    // Pins from earlier openings go into the handle before it is handed out; if it refuses them,
    // the environment is not opened.
    if (auto pins = state_.pins.find(id); pins != state_.pins.end()) {
        if (auto set = handle->set_pins(pins->second); !set) return std::unexpected(std::move(set.error()));
    }
    state_.touched[id] = now_signed();
    std::vector<std::string> ancestors;
    for (const auto& [p, k] : *chain) ancestors.push_back(vault_hex(k));
    if (server_expires(*api, *handle)) {
        // Must come before keep_alive, which skips whatever is in no_expiry. Without the erase,
        // ancestors marked when the server had no expiry would not be reopened.
        state_.no_expiry.erase(id);
        for (const auto& a : ancestors) state_.no_expiry.erase(a);
        keep_alive(*api, *chain);
    } else {
        // The ancestors are marked along with the target, as they sit on the same server, so later
        // keep_alive calls skip them without a request.
        state_.no_expiry.insert(id);
        for (const auto& a : ancestors) state_.no_expiry.insert(a);
    }
    return env::Environment::create(std::move(*handle), path);
}

// A vault seen for the first time gets a new slot here.
void Owner::remember(const token::Vault& vault) {
    auto& slot = state_.pins[vault.vault_id().to_hex()];
    // The children pin is the engine's own (pinned_children); the handle's pins lack it.
    auto children = std::move(slot.children);
    slot = vault.pins();
    slot.children = std::move(children);
}

std::expected<vault::audit::AuditReport, error::Error> Owner::verify_audit(const token::Vault& vault,
                                                                          std::uint64_t context) {
    // The recorded heads are passed in from the local state, so the caller must save afterwards to
    // keep an advanced head.
    return vault.verify_recorded(state_.audit, context);
}

}  // namespace zv::owner
