#pragma once
// One open vault: the credential that opened it, a client for its server, the verified view of
// its current keys, and the pins that guard against a server going back in time. Every vault
// operation of the system goes through a Handle; a handle is only made after the server's answer
// has been checked against the credential in hand.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/api.hpp"
#include "crypto/age.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "keys/token.hpp"
#include "proto/api.hpp"
#include "proto/audit_chain.hpp"
#include "proto/children.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "proto/record.hpp"
#include "proto/revoked.hpp"
#include "seal/envelope.hpp"
#include "seal/record.hpp"
#include "vault/value.hpp"
#include "vault/pins.hpp"

namespace zv::vault {

using proto::record::RecordKind;
using seal::envelope::ConfigFormat;

// The expiry warning window: a vault expiring less than this far ahead is announced.
inline constexpr std::int64_t k_expiry_warning_secs = 1'209'600;
// Whether an announced expiry lies inside the window as seen at `now` (a past time included).
bool expiry_due(std::int64_t at, std::int64_t now) noexcept;

// The credential of a handle; its keys are wiped when it is released.
struct Credential {
    std::variant<keys::owner::OwnerKeys, keys::token::TokenKeys> value;
    bool is_owner() const noexcept { return value.index() == 0; }
};

// The verified snapshot of a vault's keys, built once when the handle opens.
struct View {
    std::optional<std::int64_t> token_expires_at;  // a token's own expiry
    std::optional<proto::api::VaultStatus> status;  // an owner's status at opening
    std::optional<std::vector<proto::ids::NameHmac>> allowed;  // a token's allow-list
    keys::bundle::Bundle bundle;
    proto::descriptor::Descriptor descriptor;
    std::optional<proto::api::Scope> scope;  // none for the owner
    // The bundle's value keys made into age identities once (Handle::make), so that each value
    // opened takes one X25519 operation; none when the bundle has no such key.
    std::optional<crypto::age::Identity> secret_identity{};
    std::optional<crypto::age::Identity> config_identity{};
};
using ViewPtr = std::shared_ptr<const View>;

// The first 8 lowercase hexadecimal characters of a name index, as messages show it after "#".
// (`short` itself is a keyword.)
std::string short_index(const proto::ids::NameHmac& index);

// What an audit read gathered: every row of the pages read, the server's head with the last
// page, and where the last page stopped.
struct AuditRows {
    std::vector<proto::audit::AuditRow> rows;
    std::optional<proto::audit::ChainHead> head;
    std::optional<proto::audit::RowStop> stop;
};

struct VerifiedAudit {
    proto::audit::Verified verified;               // the rows after the pin
    std::optional<proto::audit::RowStop> stop;     // where the main read stopped
    std::vector<proto::audit::AuditRow> rows;      // context rows, then the rows after the pin
    std::map<proto::ids::NameHmac, std::string> names;  // from the current listings
    std::uint64_t new_rows = 0;
};

// A children record as read, and the state a write over it expects.
struct ChildrenRead {
    proto::children::ChildrenRecord record;
    client::api::Pre pre;
};

// The owner's revoked-token list as read, and the state a write over it expects.
struct RevokedRead {
    std::vector<proto::ids::TokenId> revoked;
    client::api::Pre pre;
};

// Which versions of another vault a copy carries: all of them (a first copy), or only what its
// owner wrote (bringing over what was written there since, when its tokens are being shut out).
enum class Carry : std::uint8_t { Everything, OwnerWrites };

// What a copy did.
struct Copied {
    std::uint64_t versions = 0;
    // Each name whose versions written by a token were left behind, once, in listing order.
    std::vector<std::pair<RecordKind, std::string>> left_behind;
};

class Handle {
public:
    using Pre = client::api::Pre;
    using Edit = std::function<std::expected<void, error::Error>(proto::children::ChildrenRecord&)>;

    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() = default;

    // Opening.
    [[nodiscard]] static std::expected<Handle, error::Error> open_owner(const client::api::Api& api,
                                                          const keys::node::NodeKey& node, std::string label);
    [[nodiscard]] static std::expected<Handle, error::Error> open_token(const client::api::Api& api,
                                                          keys::token::TokenKeys keys, std::string label);

    // Creation (true: created; false: a vault with this id exists already). The children record
    // is written as given, so a vault made again at its id lists its children from the start.
    [[nodiscard]] static std::expected<bool, error::Error> create(
        const client::api::Api& api, const keys::node::NodeKey& node, std::string_view label,
        const proto::children::ChildrenRecord& children = proto::children::ChildrenRecord::empty());
    // A leaked token reports itself; no handle or owner key is involved.
    [[nodiscard]] static std::expected<std::vector<proto::ids::TokenId>, error::Error> report_token(
        const client::api::Api& api, const keys::token::TokenKeys& keys);

    // Accessors.
    const std::string& label() const noexcept { return label_; }
    const proto::ids::VaultId& vault_id() const noexcept { return vault_id_; }
    const proto::ids::Key32& owner_sign_pub() const noexcept { return owner_sign_pub_; }
    const client::api::Api& api() const noexcept { return api_; }
    ViewPtr view() const;
    [[nodiscard]] std::expected<std::reference_wrapper<const keys::owner::OwnerKeys>, error::Error> owner() const;
    std::optional<proto::api::Scope> scope() const;
    proto::ids::NameHmac hmac(std::string_view name) const;

    // Pins.
    Pins pins() const;
    [[nodiscard]] std::expected<void, error::Error> set_pins(Pins pins);
    // Records what the owner learned of a token: an expiry (kept when earlier than the one known)
    // and a revocation (never undone).
    void pin_token(const proto::ids::TokenId& token, std::optional<std::int64_t> expires_at, bool revoked) const;

    // Status and expiry.
    std::optional<proto::api::VaultStatus> status() const;
    std::optional<std::int64_t> token_expires_at() const;
    // None until a reply announced one.
    std::optional<std::int64_t> last_expiry() const noexcept;
    [[nodiscard]] std::expected<proto::api::VaultStatus, error::Error> refresh_status() const;

    // Reading.
    [[nodiscard]] std::expected<vault::SecretValue, error::Error> get(std::string_view name,
                                                        std::optional<std::uint64_t> version) const;
    [[nodiscard]] std::expected<vault::ConfigDocument, error::Error> get_config(std::string_view name,
                                                                  std::optional<std::uint64_t> version) const;

    // Listing and history.
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list() const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list_configs() const;
    // The signed history of one name, as the server orders it; nothing is pinned.
    [[nodiscard]] std::expected<std::vector<proto::api::VersionMeta>, error::Error> versions(RecordKind kind,
                                                                               std::string_view name) const;
    [[nodiscard]] std::expected<Pre, error::Error> current(std::string_view name) const;
    [[nodiscard]] std::expected<Pre, error::Error> config_current(std::string_view name) const;

    // Writing: each returns the version stored.
    [[nodiscard]] std::expected<std::uint64_t, error::Error> put(std::string_view name, crypto::ByteView value,
                                                   const Pre& expected) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> put_config(std::string_view name, std::optional<ConfigFormat> format,
                                                          crypto::ByteView body, const Pre& expected) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> delete_secret(std::string_view name, std::uint64_t expected) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> delete_config(std::string_view name, std::uint64_t expected) const;

    // Child lists (owner only).
    [[nodiscard]] std::expected<ChildrenRead, error::Error> children() const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> put_children(const proto::children::ChildrenRecord& record,
                                                            const Pre& read_under) const;
    [[nodiscard]] std::expected<void, error::Error> update_children(const Edit& edit) const;
    [[nodiscard]] std::expected<void, error::Error> seal_child(const proto::path::Segment& segment,
                                                 const keys::node::NodeKey& child) const;
    // The children record may not be served below this version (what the owner pinned); every
    // read and write raises it, so a read-modify-write never starts from an older list.
    void hold_children(std::uint64_t version) const;

    // The owner's signed list of the tokens it revoked (owner only), checked against its pin,
    // which it raises; every token it names is pinned as revoked.
    [[nodiscard]] std::expected<RevokedRead, error::Error> revoked_list() const;
    // Adds the token to that list, unless the list names it already.
    [[nodiscard]] std::expected<void, error::Error> record_revoked(const proto::ids::TokenId& token) const;

    // The vault as a whole (owner only, except copying with an admin token).
    // With a revision, the server deletes only a vault still at it; otherwise this is a Conflict.
    [[nodiscard]] std::expected<void, error::Error> delete_vault(std::optional<std::uint64_t> revision = std::nullopt) const;
    [[nodiscard]] std::expected<std::uint32_t, error::Error> rotate(std::span<const proto::ids::TokenId> revoke) const;
    // Every record but the secrets whose names start with `skip` (none when empty). A version is
    // carried when this vault holds no twin of it (same write time, deletion flag and content)
    // after the last one it does hold, and never over a newer write of this vault's own. With
    // Carry::OwnerWrites, versions a token wrote there are left behind and their names returned.
    [[nodiscard]] std::expected<Copied, error::Error> copy_from(const Handle& source, std::string_view skip = {},
                                                                Carry carry = Carry::Everything) const;

    // Tokens and the audit log.
    // Registers a token the owner minted (owner only); the reply's expiry is noticed.
    [[nodiscard]] std::expected<proto::api::RegisterTokenResponse, error::Error> register_token(
        const proto::api::RegisterTokenRequest& request) const;
    [[nodiscard]] std::expected<std::vector<proto::ids::TokenId>, error::Error> revoke(const proto::ids::TokenId& token) const;
    [[nodiscard]] std::expected<VerifiedAudit, error::Error> verify_audit(const std::optional<proto::audit::ChainHead>& pin,
                                                            std::uint64_t context) const;

private:
    // The steps behind the operations; the vault tests reach them through this one friend.
    friend struct HandleSteps;

    // Only after the view was verified: open_owner and open_token are the ways in.
    static Handle make(const client::api::Api& api, Credential credential, std::string label, View view,
                       const proto::ids::Key32& owner_sign_pub);

    const Credential& credential() const noexcept { return credential_; }

    // Checks a revoked-token list read against the pin and raises it.
    [[nodiscard]] std::expected<void, error::Error> pin_revoked(const proto::revoked::RevokedTokens& list) const;

    // Pin checks.
    [[nodiscard]] std::expected<void, error::Error> check_version(RecordKind kind, const proto::ids::NameHmac& index,
                                                    std::uint64_t version) const;
    // Replies are checked against what was pinned when their request left: a write through this
    // handle on another thread may raise a pin meanwhile, and that is no rollback.
    std::uint64_t pinned(RecordKind kind, const proto::ids::NameHmac& index) const;
    std::map<proto::ids::NameHmac, std::uint64_t> pinned_all(RecordKind kind) const;
    [[nodiscard]] std::expected<void, error::Error> check_version(RecordKind kind, const proto::ids::NameHmac& index,
                                                    std::uint64_t version, std::uint64_t known) const;
    // A read's reply, checked and pinned under the lock when it arrives: below `known` (pinned when
    // its request left) is a rollback; below a pin another thread raised since is stale, and false
    // tells the caller to ask again rather than show it.
    [[nodiscard]] std::expected<bool, error::Error> check_reply(RecordKind kind, const proto::ids::NameHmac& index,
                                                                std::uint64_t version, std::uint64_t known) const;
    // How often a read asks again when its replies keep arriving behind another thread's pin.
    static constexpr int k_read_attempts = 3;
    [[nodiscard]] std::expected<void, error::Error> check_descriptor_pin(const DescriptorPin& pin,
                                                           const proto::descriptor::Descriptor& current) const;
    [[nodiscard]] std::expected<void, error::Error> moved_on(std::uint32_t generation) const;
    // After a rotation this handle sent: the new descriptor is pinned at once, so no later status
    // of the old generation is believed and nothing is sealed under the retired keys.
    void pin_descriptor(const proto::descriptor::Descriptor& descriptor) const;
    // A record in messages: "secret NAME" when the view's name key opens its name, otherwise
    // "secret #" and the index's first eight hexadecimal digits.
    std::string record_words(const View& view, RecordKind kind, const proto::ids::NameHmac& index,
                             crypto::ByteView name_ct) const;
    // Refuses a write (of `writing`, when it names a record) under a view older than the pinned
    // generation.
    [[nodiscard]] std::expected<void, error::Error> check_not_retired(const View& view,
                                                                      std::string_view writing = {}) const;
    // The refusal of a write of `name` that the vault's rotation overtook.
    [[nodiscard]] error::Error stale_write(std::string_view name) const;
    // The tokens a rotation must drop rather than reseal: revoked by this owner, or past the
    // earlier of the expiry it recorded and the one the status states.
    std::vector<proto::ids::TokenId> dead_tokens(const std::vector<proto::api::TokenSummary>& listed,
                                                 std::int64_t now) const;

    // Reading steps.
    [[nodiscard]] std::expected<proto::api::SecretVersion, error::Error> fetch(const ViewPtr& view, RecordKind kind,
                                                                 std::string_view name,
                                                                 std::optional<std::uint64_t> version) const;
    [[nodiscard]] std::expected<seal::record::OpenedRecord, error::Error> open_record(const ViewPtr& view, RecordKind kind,
                                                                        const proto::api::SecretVersion& record) const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list_kind(const ViewPtr& view, RecordKind kind) const;
    [[nodiscard]] std::expected<std::vector<proto::api::VersionMeta>, error::Error> versions_kind(const ViewPtr& view,
                                                                                  RecordKind kind,
                                                                                  std::string_view name) const;
    [[nodiscard]] std::expected<std::vector<proto::api::SecretVersion>, error::Error> all_versions(const ViewPtr& view,
                                                                                   RecordKind kind) const;

    // Writing steps.
    [[nodiscard]] std::expected<std::uint64_t, error::Error> write_value(const ViewPtr& view, RecordKind kind,
                                                           std::string_view name, std::optional<ConfigFormat> format,
                                                           crypto::ByteView value, const Pre& expected,
                                                           std::uint64_t written_at) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> write_tombstone(const ViewPtr& view, RecordKind kind,
                                                               std::string_view name, const Pre& expected,
                                                               std::uint64_t written_at) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> send_write(const ViewPtr& view, std::string_view name,
                                                          const seal::record::WrittenRecord& record,
                                                          const Pre& expected) const;

    [[nodiscard]] std::expected<AuditRows, error::Error> audit_rows(std::uint64_t after,
                                                      std::optional<std::uint64_t> last_of_interest) const;

    // The handle's expiry notice: record the time, and raise the event once when it is near.
    void notice(std::optional<std::int64_t> expires_at) const;
    // How this handle's credential signs a request.
    client::api::Auth auth() const;
    // A failed call's error with this handle's label in front.
    error::Error api_error(const client::api::ApiError& e) const;

    [[nodiscard]] std::expected<void, error::Error> raise_children_floor(std::uint64_t version) const;
    // The state several threads share; kept apart so the handle itself can move.
    struct Shared {
        mutable std::shared_mutex view_lock;
        ViewPtr view;
        mutable std::mutex pins_lock;
        Pins pins;
        std::uint64_t children_floor = 0;  // under pins_lock
        std::atomic<std::int64_t> last_expiry;
        std::atomic<bool> expiry_warned{false};
    };

    Handle(client::api::Api api, Credential credential, std::string label, const proto::ids::VaultId& vault_id,
           const proto::ids::Key32& owner_sign_pub, std::unique_ptr<Shared> shared)
        : api_(std::move(api)),
          credential_(std::move(credential)),
          label_(std::move(label)),
          vault_id_(vault_id),
          owner_sign_pub_(owner_sign_pub),
          shared_(std::move(shared)) {}

    [[nodiscard]] std::expected<std::vector<proto::descriptor::SignedDescriptor>, error::Error> descriptors_after(
        std::uint32_t generation) const;
    [[nodiscard]] std::expected<Pre, error::Error> current_kind(RecordKind kind, std::string_view name) const;
    // A page that does not move forward, reported like any reply the client cannot use.
    error::Error unexpected_reply(const proto::api::PagingError& e) const;

    client::api::Api api_;
    Credential credential_;
    std::string label_;
    proto::ids::VaultId vault_id_;
    proto::ids::Key32 owner_sign_pub_;
    std::unique_ptr<Shared> shared_;
};

// The word of a record kind in messages: "secret" or "config".
std::string_view kind_word(RecordKind kind) noexcept;

// The current time in whole Unix seconds; 0 before 1970.
std::uint64_t now_secs() noexcept;

}  // namespace zv::vault
