// A vault's child list: read, sealed and stored under the owner's keys, changed by a
// read-modify-write loop that retries when another writer got there first.
#include <algorithm>

#include "keys/bundle.hpp"
#include "vault/token_info.hpp"
#include "vault/handle.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
constexpr int k_attempts = 5;

}  // namespace

std::expected<ChildrenRead, error::Error> Handle::children() const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    auto reply = api_.children_get_as(client::api::Auth::owner(keys));
    if (!reply) {
        if (!reply.error().is(ErrorCode::NotFound)) return std::unexpected(api_error(reply.error()));
        if (auto ok = raise_children_floor(0); !ok) return std::unexpected(std::move(ok.error()));
        return ChildrenRead{proto::children::ChildrenRecord::empty(), Pre::absent()};
    }
    notice(reply->expires_at);
    auto record = keys.open_children(reply->value);
    if (!record) return std::unexpected(keys::to_error(record.error(), label_ + ": the children record"));
    // Signed, so the version is the owner's own; an older one is a replay.
    if (auto ok = raise_children_floor(reply->value.version); !ok) return std::unexpected(std::move(ok.error()));
    return ChildrenRead{std::move(*record), Pre::live(reply->value.version)};
}

void Handle::hold_children(std::uint64_t version) const {
    std::lock_guard lock(shared_->pins_lock);
    shared_->children_floor = std::max(shared_->children_floor, version);
}

std::expected<void, error::Error> Handle::raise_children_floor(std::uint64_t version) const {
    std::lock_guard lock(shared_->pins_lock);
    if (version < shared_->children_floor)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::VersionRollback{shared_->children_floor, version},
            label_ + ": integrity check failed: children record rollback: this client saw version " +
                std::to_string(shared_->children_floor) + ", the server now shows " +
                (version == 0 ? std::string("none") : std::to_string(version))});
    shared_->children_floor = version;
    return {};
}

std::expected<std::uint64_t, error::Error> Handle::put_children(const proto::children::ChildrenRecord& record,
                                                                const Pre& read_under) const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    const std::uint64_t version = detail::next_version(read_under);
    auto blob = keys.seal_children(version, record);
    if (!blob) return std::unexpected(keys::to_error(blob.error(), "the children record"));
    auto reply = api_.children_put_as(client::api::Auth::owner(keys), *blob, read_under);
    if (!reply) {
        const auto& e = reply.error();
        if (e.is(ErrorCode::PreconditionFailed) || e.is(ErrorCode::VersionMismatch))
            return std::unexpected(client::api::conflict_error(label_ + "'s children record", read_under,
                                                          std::nullopt, false));
        return std::unexpected(api_error(e));
    }
    notice(*reply);
    hold_children(version);
    return version;
}

std::expected<void, error::Error> Handle::update_children(const Edit& edit) const {
    if (auto keys = owner(); !keys) return std::unexpected(std::move(keys.error()));
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto read = children();
        if (!read) return std::unexpected(std::move(read.error()));
        auto& [record, pre] = *read;
        if (auto ok = edit(record); !ok) return ok;
        auto written = put_children(record, pre);
        if (written) return {};
        if (!written.error().is<error::Error::Conflict>()) return std::unexpected(std::move(written.error()));
    }
    return std::unexpected(error::Error::Other{label_ + ": the children record kept changing; try again"});
}

std::expected<void, error::Error> Handle::seal_child(const proto::path::Segment& segment,
                                                     const keys::node::NodeKey& child) const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    auto sealed = keys::bundle::seal_child_key(keys.box_pub(), vault_id_, child);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the sealed key for " + segment.text()));
    const proto::ids::B64 key_ct(std::move(*sealed));
    return update_children([&](proto::children::ChildrenRecord& record) -> std::expected<void, error::Error> {
        auto mode = proto::children::ChildMode::sealed(key_ct);
        if (record.get(segment) != nullptr) {
            if (auto ok = record.set_mode(segment, std::move(mode)); !ok)
                return std::unexpected(children_error(ok.error()));
            return {};
        }
        proto::children::ChildEntry entry;
        entry.seg = segment;
        entry.created_at = static_cast<std::int64_t>(now_secs());
        entry.mode = std::move(mode);
        if (auto ok = record.insert(std::move(entry)); !ok) return std::unexpected(children_error(ok.error()));
        return {};
    });
}

}  // namespace zv::vault
