/*
 * Keeps keys and state in public members, so a test can seed them before opening an engine,
 * inspect them afterwards, and set flags that make chosen calls fail.
 */
#pragma once
// In-memory stand-ins for the key store and the state store, recording what the engine asks.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/state.hpp"
#include "keystore/key_store.hpp"

namespace zv::owner::test {

class MemoryKeys final : public keystore::KeyStore {
public:
    std::expected<std::optional<crypto::Secret>, state::StoreError> get(const keystore::KeyName& name) const override {
        std::lock_guard lock(mutex_);
        if (fail_get) return std::unexpected(state::StoreError("the keychain is locked"));
        auto it = entries.find(name.entry());
        // A missing entry is a success holding an empty optional; the error side is kept for a
        // store that cannot be read.
        if (it == entries.end()) return std::optional<crypto::Secret>{};
        return std::optional<crypto::Secret>(crypto::Secret::from_string(it->second));
    }
    std::expected<void, state::StoreError> set(const keystore::KeyName& name, std::string_view text) const override {
        std::lock_guard lock(mutex_);
        if (fail_set) return std::unexpected(state::StoreError("the keychain refused the entry"));
        entries[name.entry()] = std::string(text);
        return {};
    }
    // Succeeds whether or not the entry exists, and neither failure flag affects it.
    std::expected<void, state::StoreError> remove(const keystore::KeyName& name) const override {
        std::lock_guard lock(mutex_);
        entries.erase(name.entry());
        return {};
    }

    // Plain key text by entry name; mutable because `set` and `remove` are const.
    mutable std::map<std::string, std::string> entries;
    bool fail_get = false;
    bool fail_set = false;

private:
    mutable std::mutex mutex_;
};

class MemoryState final : public state::StateStore {
public:
    std::expected<state::LocalState, state::StoreError> load() override {
        if (fail_load) return std::unexpected(state::StoreError("config.toml is not valid TOML"));
        // Returns a copy, so changes to it reach `saved` only through `save`.
        return saved;
    }
    std::expected<void, state::StoreError> save(const state::LocalState& state) override {
        // Fails before anything is touched: `saved` keeps its old value and `saves` counts
        // successful writes only.
        if (fail_save) return std::unexpected(state::StoreError("the disk is full"));
        saved = state;
        ++saves;
        return {};
    }

    state::LocalState saved;
    int saves = 0;
    bool fail_load = false;
    bool fail_save = false;
};

}  // namespace zv::owner::test
