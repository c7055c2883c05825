#pragma once
// The OS keychain as the key store sees it: generic-password items by service and account. The
// system this was designed for has one; Linux has none, so its implementation says so, and a fake
// stands in for tests of the keychain paths.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/secret.hpp"

namespace zv::platform::keychain {

struct KeychainError {
    // The item does not exist (told apart on reading and deleting).
    bool no_entry = false;
    std::string message;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // Whether a keychain can be used at all; the platform's reason when it cannot.
    [[nodiscard]] virtual std::expected<void, KeychainError> available() = 0;
    [[nodiscard]] virtual std::expected<crypto::Secret, KeychainError> get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the item's password.
    [[nodiscard]] virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                   std::string_view password) = 0;
    [[nodiscard]] virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

// This machine's keychain. On Linux it is never available.
std::shared_ptr<Keychain> system();

inline constexpr std::string_view k_no_keychain = "this system has no OS keychain";

// An in-memory keychain for tests: it can be made unavailable and made to fail.
class FakeKeychain final : public Keychain {
public:
    [[nodiscard]] std::expected<void, KeychainError> available() override;
    [[nodiscard]] std::expected<crypto::Secret, KeychainError> get(std::string_view service, std::string_view account) override;
    [[nodiscard]] std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                           std::string_view password) override;
    [[nodiscard]] std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

    // None: usable; a text: unusable for that reason.
    void set_unavailable(std::optional<std::string> reason);
    // None: works; a text: every item operation fails with it.
    void set_failure(std::optional<std::string> message);
    // How many times `available` was asked.
    int availability_checks() const;
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> unavailable_;
    std::optional<std::string> failure_;
    int checks_ = 0;
    std::map<std::pair<std::string, std::string>, crypto::Secret> items_;
};

}  // namespace zv::platform::keychain
