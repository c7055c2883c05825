/*
 * Implements the Keychain interface twice: for Linux, where each call is refused with the same
 * message, and in memory, with answers a test can steer. In the fake, one mutex guards the items,
 * both injected texts and the check counter. The unavailable reason affects only available(), and
 * the failure text only get, set and remove, so neither switch implies the other.
 */
#include "platform/keychain.hpp"

namespace zv::platform::keychain {

namespace {

class LinuxKeychain final : public Keychain {
public:
    [[nodiscard]] std::expected<void, KeychainError> available() override { return none(); }
    [[nodiscard]] std::expected<crypto::Secret, KeychainError> get(std::string_view, std::string_view) override { return none(); }
    [[nodiscard]] std::expected<void, KeychainError> set(std::string_view, std::string_view, std::string_view) override {
        return none();
    }
    [[nodiscard]] std::expected<void, KeychainError> remove(std::string_view, std::string_view) override { return none(); }

private:
    // no_entry stays false, so a caller cannot take a missing keychain for a missing item.
    static std::unexpected<KeychainError> none() { return std::unexpected(KeychainError{false, std::string(k_no_keychain)}); }
};

}  // namespace

std::shared_ptr<Keychain> system() {
    // Built once on the first call, even with several threads calling; later calls share the same
    // object, which holds no state.
    static const auto linux_keychain = std::make_shared<LinuxKeychain>();
    return linux_keychain;
}

std::expected<void, KeychainError> FakeKeychain::available() {
    std::lock_guard lock(mutex_);
    // Counted before the test below, so refused checks count too.
    ++checks_;
    if (unavailable_) return std::unexpected(KeychainError{false, *unavailable_});
    return {};
}

std::expected<crypto::Secret, KeychainError> FakeKeychain::get(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // An injected failure wins over the lookup: even an absent item is then reported with no_entry
    // false.
    if (failure_) return std::unexpected(KeychainError{false, *failure_});
    const auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(KeychainError{true, "the specified item could not be found"});
    // A copy, so the caller's secret does not depend on a later set or remove.
    return it->second;
}

std::expected<void, KeychainError> FakeKeychain::set(std::string_view service, std::string_view account,
                                                     std::string_view password) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(KeychainError{false, *failure_});
    // insert_or_assign overwrites the password of an existing item, where a plain insert would
    // keep the old one.
    items_.insert_or_assign({std::string(service), std::string(account)}, crypto::Secret::from_string(password));
    return {};
}

std::expected<void, KeychainError> FakeKeychain::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(KeychainError{false, *failure_});
    // erase returns how many items went, 0 or 1 here, so removing the same item twice gives
    // no_entry the second time.
    if (items_.erase({std::string(service), std::string(account)}) == 0)
        return std::unexpected(KeychainError{true, "the specified item could not be found"});
    return {};
}

void FakeKeychain::set_unavailable(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    unavailable_ = std::move(reason);
}

void FakeKeychain::set_failure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

int FakeKeychain::availability_checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

std::optional<std::string> FakeKeychain::peek(std::string_view service, std::string_view account) const {
    // Ignores both injected texts, so a test can look at what is stored while item operations
    // fail.
    std::lock_guard lock(mutex_);
    const auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return std::string(it->second.str());
}

}  // namespace zv::platform::keychain
