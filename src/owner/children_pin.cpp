// Children records pinned like records: the server may not lead this machine back to a list, and
// so to a vault, that a later list replaced.
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

namespace {

using proto::api::ErrorCode;

// Anything but a live record counts as version 0. A record that is absent after version 3 was
// pinned therefore compares as 0 against 3 and is refused as a rollback.
std::uint64_t version_of(const client::api::Pre& pre) {
    const auto* live = std::get_if<client::api::Pre::Live>(&pre.value);
    return live ? live->version : 0;
}

}  // namespace

// Both readers below end here. The version check comes first, then the child vault ids are worked
// out and compared, and the pin is written last, so a refused record leaves the stored pin as it
// was.
std::expected<PinnedChildren, error::Error> Owner::pin_children(const proto::ids::VaultId& vault,
                                                                const std::string& label,
                                                                proto::children::ChildrenRecord record,
                                                                client::api::Pre pre,
                                                                const keys::node::NodeKey& key) {
    const std::string id = vault.to_hex();
    // A copy, so the checks below still see the old pin after the map changes. An entry in pins
    // may exist without a children pin; that also counts as a first read.
    std::optional<vault::ChildrenPin> pin;
    if (auto found = state_.pins.find(id); found != state_.pins.end()) pin = found->second.children;
    PinnedChildren out{std::move(record), pre, {}, false, !pin};
    const std::uint64_t version = version_of(out.pre);
    if (pin && version < pin->version)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::VersionRollback{pin->version, version},
            label + ": integrity check failed: children record rollback: this client saw version " +
                std::to_string(pin->version) + ", the server now shows " +
                (version == 0 ? std::string("none") : std::to_string(version))});

    const keys::owner::OwnerKeys owner = key.owner();
    for (const auto& entry : out.record.children) {
        if (const proto::ids::B64* ct = entry.mode.key_ct()) {
            // A sealed key that does not open has no id here; its reader reports it.
            if (auto opened = keys::bundle::open_child_key(owner.box(), ct->view(), vault))
                out.ids[entry.seg.text()] = opened->owner().vault();
        } else {
            // A derived child's vault follows from the parent key and the segment alone, so its id
            // is known without asking the server.
            out.ids[entry.seg.text()] = key.child(entry.seg).owner().vault();
        }
    }
    // One version may have only one content. If version 4 was pinned with a child at vault A, a
    // version 4 that puts it at vault B, or that adds or drops a child, is refused.
    if (pin && version == pin->version && out.ids != pin->ids)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::BindingMismatch{"children record"},
            label + ": integrity check failed: the children record at version " + std::to_string(version) +
                " names other child vaults than it did when this machine last read it"});
    // Stays false on a first read, where there is nothing to compare with; listed_step uses this
    // flag to decide whether a changed child vault may be followed.
    out.newer = pin && version > pin->version;
    // The pin only moves forward: with 4 pinned, 3 was refused above, 4 leaves the pin alone and 5
    // replaces it. Only the children part of the entry is written.
    if (!pin || version > pin->version) state_.pins[id].children = vault::ChildrenPin{version, out.ids};
    return out;
}

std::expected<PinnedChildren, error::Error> Owner::pinned_children(const vault::Handle& handle,
                                                                   const keys::node::NodeKey& key) {
    // Comes before the read, so the handle already has the pinned version when it fetches the
    // record.
    hold_pinned(handle);
    auto read = handle.children();
    if (!read) return std::unexpected(std::move(read.error()));
    return pin_children(handle.vault_id(), handle.label(), std::move(read->record), read->pre, key);
}

// Reads the record with the key alone, without opening the vault. An empty optional means the
// server does not accept the key's owner, which listed_step follows up by opening the vault; it is
// not the same as an empty list.
std::expected<std::optional<PinnedChildren>, error::Error> Owner::read_children(const client::api::Api& api,
                                                                                const keys::node::NodeKey& key,
                                                                                const std::string& label) {
    const keys::owner::OwnerKeys owner = key.owner();
    auto reply = api.children_get(owner);
    if (!reply) {
        if (reply.error().is(ErrorCode::Unauthorized)) return std::nullopt;
        if (!reply.error().is(ErrorCode::NotFound)) return std::unexpected(client::api::to_error(reply.error(), label));
        // No record is pinned as an empty list at version 0. After a pinned live version this
        // fails as a rollback; on a first read it makes a later version 1 count as newer.
        return pin_children(owner.vault(), label, proto::children::ChildrenRecord::empty(), client::api::Pre::absent(),
                            key);
    }
    // Signed by the owner of the vault the key names: the server can replay a list, not make one.
    auto record = owner.open_children(reply->value);
    if (!record) return std::unexpected(keys::to_error(record.error(), label + ": the children record"));
    return pin_children(owner.vault(), label, std::move(*record), client::api::Pre::live(reply->value.version), key);
}

// An empty optional means the record does not list the segment. A sealed key that does not open is
// an error here, whereas pin_children just leaves its id out.
std::expected<std::optional<keys::node::NodeKey>, error::Error> listed_key(
    const proto::children::ChildrenRecord& record, const proto::path::Segment& segment,
    const keys::node::NodeKey& parent_key, std::string_view child_label) {
    const auto* entry = record.get(segment);
    if (entry == nullptr) return std::nullopt;
    const proto::ids::B64* sealed = entry->mode.key_ct();
    // An entry without sealed text is a derived child: its key is computed from the parent's key.
    if (sealed == nullptr) return parent_key.child(segment);
    const keys::owner::OwnerKeys owner = parent_key.owner();
    auto opened = keys::bundle::open_child_key(owner.box(), sealed->view(), owner.vault());
    if (!opened)
        return std::unexpected(keys::to_error(opened.error(), std::string(child_label) + "'s sealed key does not open"));
    return std::move(*opened);
}

// Does nothing when the vault has no children pin yet. Discovery also calls it on a parent's
// handle before sealing a child there.
void Owner::hold_pinned(const vault::Handle& handle) const {
    const auto found = state_.pins.find(handle.vault_id().to_hex());
    if (found != state_.pins.end() && found->second.children) handle.hold_children(found->second.children->version);
}

}  // namespace zv::owner
