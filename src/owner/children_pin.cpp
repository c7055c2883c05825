// Children records pinned like records: the server may not lead this machine back to a list, and
// so to a vault, that a later list replaced.
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

std::expected<PinnedChildren, error::Error> Owner::pinned_children(const vault::Handle& handle,
                                                                   const keys::node::NodeKey& key) {
    const std::string id = handle.vault_id().to_hex();
    std::optional<vault::ChildrenPin> pin;
    if (auto found = state_.pins.find(id); found != state_.pins.end()) pin = found->second.children;
    if (pin) handle.hold_children(pin->version);
    auto read = handle.children();
    if (!read) return std::unexpected(std::move(read.error()));
    PinnedChildren out{std::move(read->record), read->pre, {}, false};
    const auto* live = std::get_if<client::api::Pre::Live>(&out.pre.value);
    const std::uint64_t version = live ? live->version : 0;

    auto owner = handle.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    for (const auto& entry : out.record.children) {
        if (const proto::ids::B64* ct = entry.mode.key_ct()) {
            // A sealed key that does not open has no id here; its reader reports it.
            if (auto opened = keys::bundle::open_child_key(owner->get().box(), ct->view(), handle.vault_id()))
                out.ids[entry.seg.text()] = opened->owner().vault();
        } else {
            out.ids[entry.seg.text()] = key.child(entry.seg).owner().vault();
        }
    }
    if (pin && version == pin->version && out.ids != pin->ids)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::BindingMismatch{"children record"},
            handle.label() + ": integrity check failed: the children record at version " + std::to_string(version) +
                " names other child vaults than it did when this machine last read it"});
    out.newer = pin && version > pin->version;
    if (!pin || version > pin->version) state_.pins[id].children = vault::ChildrenPin{version, out.ids};
    return out;
}

void Owner::hold_pinned(const vault::Handle& handle) const {
    const auto found = state_.pins.find(handle.vault_id().to_hex());
    if (found != state_.pins.end() && found->second.children) handle.hold_children(found->second.children->version);
}

}  // namespace zv::owner
