// Project creation in two steps: the recovery kit is prepared first, and the root vault is created
// only after the caller confirms the kit is stored.
#include "client/http.hpp"
#include "platform/interrupt.hpp"
#include "owner/owner.hpp"
#include "proto/url.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

std::expected<PendingInit, error::Error> Owner::begin_init(std::string_view name, std::string_view server) {
    auto segment = proto::path::Segment::make(name);
    if (!segment)
        return std::unexpected(error::Error::Invalid{
            "invalid_path", proto::path::quote(name) + " is not a project name: " + segment.error().message()});
    auto path = EnvPath::from_segments({*segment});
    if (!path) return std::unexpected(error::Error::Invalid{"invalid_path", path.error().message()});
    auto normal = proto::url::validate_server_url(server);
    if (!normal) return std::unexpected(error::Error::Invalid{"invalid_server", std::string(proto::url::message(normal.error()))});
    if (state_.projects.contains(std::string(name)))
        return std::unexpected(error::Error::Invalid{
            "project_exists", "a project named " + std::string(name) + " is already configured here"});
    keys::node::NodeKey root = keys::node::NodeKey::generate();
    kit::Kit recovery = kit::Kit::make(kit::KitKind::Recovery, *path, *normal, root.view());
    return PendingInit(*this, std::move(*path), std::move(*normal), std::move(recovery), std::move(root));
}

namespace {

enum class Presence { absent, present, unknown };

// Whether the key's vault is on the server; when it is, its children record is written if a cut
// creation left it out.
Presence vault_state(const client::api::Api& api, const keys::node::NodeKey& key, const std::string& label) {
    auto status = api.status(client::api::Auth::owner(key.owner()));
    if (!status) return status.error().is(proto::api::ErrorCode::Unauthorized) ? Presence::absent : Presence::unknown;
    auto handle = vault::Handle::open_owner(api, key, label);
    if (!handle) return Presence::unknown;
    if (auto written = handle->put_children(proto::children::ChildrenRecord::empty(), client::api::Pre::absent());
        !written && !written.error().is<error::Error::Conflict>())
        return Presence::unknown;
    return Presence::present;
}

}  // namespace

std::expected<ProjectInfo, InitFailure> PendingInit::confirm_kit_stored() && {
    // Consumed: the key and the kit wipe themselves when this frame ends.
    PendingInit self = std::move(*this);
    auto fail = [](error::Error e, bool created) { return std::unexpected(InitFailure{std::move(e), created}); };
    auto api = self.owner_->api(self.server);
    if (!api) return fail(std::move(api.error()), false);
    auto created = vault::Handle::create(*api, self.root_key, self.path.to_string());
    if (!created) {
        // Ctrl-C before any change left (during the proof of work, say): the creation request
        // never reached the server, so no vault exists and the kit may go.
        if (platform::interrupt::requested() && !platform::interrupt::write_sent())
            return fail(std::move(created.error()), false);
        // The key is fresh, so a vault at its id can only come from this very request, whose
        // reply may have been lost. Ask the server: only a clear "no such vault" lets the kit go.
        switch (vault_state(*api, self.root_key, self.path.to_string())) {
            case Presence::absent:
                return fail(std::move(created.error()), false);
            case Presence::unknown:
                return std::unexpected(InitFailure{std::move(created.error()), true, true});
            case Presence::present:
                break;
        }
    } else if (!*created)
        return fail(error::Error::Invalid{"vault_exists",
                                          "the server already has a vault for this key; nothing was changed"},
                    false);
    if (auto stored = Owner::store_key(*self.owner_->keys_, self.path, self.root_key); !stored)
        return fail(std::move(stored.error()), true);
    const proto::ids::VaultId id = self.root_key.owner().vault();
    const std::string name = self.path.to_string();
    state::ProjectState project;
    project.server = self.server;
    project.held = {name};
    project.tree[name] = state::TreeNode{id, false};
    self.owner_->state_.projects.insert_or_assign(name, std::move(project));
    self.owner_->state_.touched[id.to_hex()] = static_cast<std::int64_t>(client::now());
    if (auto saved = self.owner_->save(); !saved) return fail(std::move(saved.error()), true);
    return ProjectInfo{self.path, self.server, id.to_hex()};
}

}  // namespace zv::owner
