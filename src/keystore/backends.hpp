#pragma once
// The key store's back ends: the OS keychain, the private file credentials.toml, and the lazy
// wrapper that picks one the first time a key is needed (ZV_CREDENTIAL_STORE: "keychain", "file",
// or unset for the keychain when there is one and the file otherwise).
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "crypto/secret.hpp"
#include "platform/keychain.hpp"
#include "keystore/key_store.hpp"

namespace zv::keystore {

// What choosing a store needs of the tool: the variable that names the store, the keychain's
// service name, and where the notice goes when keys fall back to the file.
struct Choice {
    std::string variable;
    std::string keychain_service;
    std::function<void(std::string_view)> notice;
};

class Keychain final : public keystore::KeyStore {
public:
    explicit Keychain(std::string service,
                      std::shared_ptr<platform::keychain::Keychain> platform = platform::keychain::system())
        : service_(std::move(service)), platform_(std::move(platform)) {}

    const std::string& service() const { return service_; }

    [[nodiscard]] std::expected<std::optional<crypto::Secret>, state::StoreError> get(const keystore::KeyName& name) const override;
    [[nodiscard]] std::expected<void, state::StoreError> set(const keystore::KeyName& name, std::string_view text) const override;
    [[nodiscard]] std::expected<void, state::StoreError> remove(const keystore::KeyName& name) const override;

private:
    std::string service_;
    std::shared_ptr<platform::keychain::Keychain> platform_;
};

// The content of credentials.toml: entry text to stored text. Values wipe themselves.
struct CredFile {
    std::map<std::string, crypto::Secret> credentials;
};

// Every entry in one private file. Each operation reads the file anew; a change is made under an
// exclusive lock on the sibling "credentials.toml.lock", so two processes never lose an entry.
class CredentialsFile final : public keystore::KeyStore {
public:
    explicit CredentialsFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // A missing file is an empty store; any other failure to read it is an error.
    [[nodiscard]] static std::expected<CredFile, state::StoreError> load(const std::filesystem::path& path);
    [[nodiscard]] static std::expected<void, state::StoreError> save(const std::filesystem::path& path, const CredFile& file);

    [[nodiscard]] std::expected<std::optional<crypto::Secret>, state::StoreError> get(const keystore::KeyName& name) const override;
    [[nodiscard]] std::expected<void, state::StoreError> set(const keystore::KeyName& name, std::string_view text) const override;
    [[nodiscard]] std::expected<void, state::StoreError> remove(const keystore::KeyName& name) const override;

private:
    std::filesystem::path path_;
};

// Chooses the store for a home directory.
[[nodiscard]] std::expected<std::unique_ptr<keystore::KeyStore>, state::StoreError> open(
    const std::filesystem::path& home, const Choice& choice,
    std::shared_ptr<platform::keychain::Keychain> platform = platform::keychain::system());

// Opens the real store on the first operation, once, and forwards to it; a failed choice is
// returned again on every later call.
class LazyKeyStore final : public keystore::KeyStore {
public:
    LazyKeyStore(std::filesystem::path home, Choice choice,
                 std::shared_ptr<platform::keychain::Keychain> platform = platform::keychain::system())
        : home_(std::move(home)), choice_(std::move(choice)), platform_(std::move(platform)) {}

    [[nodiscard]] std::expected<std::optional<crypto::Secret>, state::StoreError> get(const keystore::KeyName& name) const override;
    [[nodiscard]] std::expected<void, state::StoreError> set(const keystore::KeyName& name, std::string_view text) const override;
    [[nodiscard]] std::expected<void, state::StoreError> remove(const keystore::KeyName& name) const override;

private:
    [[nodiscard]] std::expected<const keystore::KeyStore*, state::StoreError> chosen() const;

    std::filesystem::path home_;
    Choice choice_;
    std::shared_ptr<platform::keychain::Keychain> platform_;
    mutable std::once_flag once_;
    mutable std::variant<std::monostate, std::unique_ptr<keystore::KeyStore>, state::StoreError> store_;
};

}  // namespace zv::keystore
