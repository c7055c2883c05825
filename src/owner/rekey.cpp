// Rekey planning, the relative node paths shared by every step, and resuming or aborting a
// saved plan.
#include "owner/rekey.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <utility>

#include "keys/bundle.hpp"
#include "owner/owner_error.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/integrity.hpp"

namespace zv::owner::rekey {

using proto::path::EnvPath;
using proto::path::Segment;

namespace {

error::Error not_segment(std::string_view part, const proto::path::PathError& e) {
    return error::Error::Invalid{"invalid_path", proto::path::quote(part) + " is not a path segment: " + e.message()};
}

constexpr std::string_view k_claim_label = "zv/v1/rekey-claim";
constexpr std::string_view k_claim_head = "zv-rekey-claim/1";
constexpr std::string_view k_no_key = "-";

constexpr std::string_view k_from_label = "zv/v1/rekey-from";
constexpr std::string_view k_from_head = "zv-rekey-from/1";

// The blank-separated fields of a record's text.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto blank = text.find(' ', start);
        parts.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return parts;
}

crypto::Bytes from_input(const proto::ids::VaultId& new_root, const From& from) {
    return proto::frame::frame(k_from_label, {new_root.view(), from.old_root.view(), from.sealed_key.view()});
}

crypto::Bytes claim_input(const proto::ids::VaultId& old_vault, const Claim& claim) {
    std::array<std::uint8_t, 8> when{};
    const auto made = static_cast<std::uint64_t>(claim.made_at);
    for (std::size_t i = 0; i < when.size(); ++i) when[i] = static_cast<std::uint8_t>(made >> (56 - 8 * i));
    const crypto::ByteView sealed = claim.sealed_key ? claim.sealed_key->view() : crypto::ByteView{};
    return proto::frame::frame(k_claim_label, {old_vault.view(), claim.new_root.view(), crypto::ByteView(when), sealed});
}

}  // namespace

std::string write_claim(const keys::owner::OwnerKeys& old_root, const Claim& claim) {
    const proto::ids::Sig64 sig = old_root.sign(claim_input(old_root.vault(), claim));
    return std::string(k_claim_head) + " " + claim.new_root.to_hex() + " " + std::to_string(claim.made_at) + " " +
           (claim.sealed_key ? claim.sealed_key->to_base64url() : std::string(k_no_key)) + " " + sig.to_base64url();
}

std::optional<Claim> read_claim(const keys::owner::OwnerKeys& old_root, std::string_view text) {
    const auto parts = fields(text);
    if (parts.size() != 5 || parts[0] != k_claim_head) return std::nullopt;
    Claim claim;
    auto root = proto::ids::VaultId::from_hex(parts[1]);
    if (!root) return std::nullopt;
    claim.new_root = *root;
    const std::string_view made = parts[2];
    const auto [end, ec] = std::from_chars(made.data(), made.data() + made.size(), claim.made_at);
    if (made.empty() || ec != std::errc() || end != made.data() + made.size() || claim.made_at < 0) return std::nullopt;
    if (parts[3] != k_no_key) {
        auto sealed = proto::ids::B64::from_base64url(parts[3]);
        if (!sealed || sealed->empty()) return std::nullopt;
        claim.sealed_key = std::move(*sealed);
    }
    auto sig = proto::ids::Sig64::from_base64url(parts[4]);
    if (!sig) return std::nullopt;
    if (!proto::integrity::verify_ed25519(old_root.sign_pub(), claim_input(old_root.vault(), claim), *sig, "claim"))
        return std::nullopt;
    return claim;
}

std::string write_from(const keys::owner::OwnerKeys& new_root, const From& from) {
    const proto::ids::Sig64 sig = new_root.sign(from_input(new_root.vault(), from));
    return std::string(k_from_head) + " " + from.old_root.to_hex() + " " + from.sealed_key.to_base64url() + " " +
           sig.to_base64url();
}

std::optional<From> read_from(const keys::owner::OwnerKeys& new_root, std::string_view text) {
    const auto parts = fields(text);
    if (parts.size() != 4 || parts[0] != k_from_head) return std::nullopt;
    auto old_root = proto::ids::VaultId::from_hex(parts[1]);
    auto sealed = proto::ids::B64::from_base64url(parts[2]);
    auto sig = proto::ids::Sig64::from_base64url(parts[3]);
    if (!old_root || !sealed || sealed->empty() || !sig) return std::nullopt;
    From from{*old_root, std::move(*sealed)};
    if (!proto::integrity::verify_ed25519(new_root.sign_pub(), from_input(new_root.vault(), from), *sig, "rekey source"))
        return std::nullopt;
    return from;
}

std::expected<std::optional<From>, error::Error> read_standing_from(const vault::Handle& new_root) {
    auto current = new_root.current(k_rekey_from);
    if (!current) return std::unexpected(std::move(current.error()));
    const auto* live = std::get_if<client::api::Pre::Live>(&current->value);
    if (live == nullptr) return std::optional<From>{};
    auto owner = new_root.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto value = new_root.get(k_rekey_from, live->version);
    if (!value && value.error().is<error::Error::Integrity>()) return std::optional<From>{};
    if (!value) return std::unexpected(std::move(value.error()));
    return read_from(owner->get(), value->value.str());
}

std::string_view parent_text(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> derive(const keys::node::NodeKey& root, std::string_view relative) {
    keys::node::NodeKey current = keys::node::NodeKey::from_bytes(root.view());
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        auto segment = Segment::make(part);
        if (!segment) return std::unexpected(not_segment(part, segment.error()));
        current = current.child(*segment);
    }
    return current;
}

[[nodiscard]] std::expected<EnvPath, error::Error> node_path(const EnvPath& root, std::string_view relative) {
    if (relative.empty()) return root;
    const std::string text = root.to_string() + "/" + std::string(relative);
    auto parsed = EnvPath::parse(text);
    if (!parsed)
        return std::unexpected(
            error::Error::Invalid{"invalid_path", text + " is not an environment path: " + parsed.error().message()});
    return std::move(*parsed);
}

[[nodiscard]] std::expected<Segment, error::Error> last_segment(std::string_view relative) {
    const auto slash = relative.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    auto segment = Segment::make(part);
    if (!segment) return std::unexpected(not_segment(part, segment.error()));
    return std::move(*segment);
}

[[nodiscard]] std::expected<std::vector<Segment>, error::Error> direct_children(const std::vector<std::string>& nodes,
                                                                  std::size_t position) {
    std::vector<Segment> out;
    const std::string& self = nodes[position];
    for (const std::string& node : nodes) {
        if (node.empty() || parent_text(node) != self) continue;
        auto segment = last_segment(node);
        if (!segment) return std::unexpected(std::move(segment.error()));
        out.push_back(std::move(*segment));
    }
    return out;
}

bool vault_gone(const error::Error& failure) {
    return failure.is<error::Error::VaultNotFound>() || failure.code() == "unauthorized";
}

[[nodiscard]] std::expected<std::optional<vault::Handle>, error::Error> open_if_exists(const client::api::Api& api,
                                                                         const keys::node::NodeKey& key,
                                                                         std::string label) {
    const keys::owner::OwnerKeys owner = key.owner();
    auto status = api.status(client::api::Auth::owner(owner));
    if (!status && status.error().is(proto::api::ErrorCode::Unauthorized)) return std::optional<vault::Handle>{};
    auto handle = vault::Handle::open_owner(api, key, std::move(label));
    // Deleted between the two requests: as gone as before the first.
    if (!handle && vault_gone(handle.error())) return std::optional<vault::Handle>{};
    if (!handle) return std::unexpected(std::move(handle.error()));
    return std::optional<vault::Handle>(std::move(*handle));
}

std::expected<std::size_t, error::Error> delete_planned(const client::api::Api& api, const keys::node::NodeKey& key,
                                                       const EnvPath& root, const std::vector<std::string>& nodes) {
    std::size_t deleted = 0;
    for (std::size_t i = nodes.size(); i-- > 0;) {
        auto derived = derive(key, nodes[i]);
        if (!derived) return std::unexpected(std::move(derived.error()));
        auto full = node_path(root, nodes[i]);
        if (!full) return std::unexpected(std::move(full.error()));
        auto handle = open_if_exists(api, *derived, full->to_string());
        if (!handle) return std::unexpected(std::move(handle.error()));
        if (!*handle) continue;
        auto gone = (*handle)->delete_vault();
        // Another machine deleted it since it was found: it is removed all the same.
        if (!gone && vault_gone(gone.error())) continue;
        if (!gone) return std::unexpected(std::move(gone.error()));
        ++deleted;
    }
    return deleted;
}

}  // namespace zv::owner::rekey

namespace zv::owner {

using proto::path::EnvPath;
using rekey::PendingRekey;
using rekey::RekeyOutcome;

std::expected<keys::node::NodeKey, error::Error> Owner::rekey_key(const keystore::KeyStore& keys,
                                                                  const keystore::KeyName& name) {
    auto stored = keys.get(name);
    if (!stored) return std::unexpected(state::to_error(stored.error()));
    if (!*stored)
        return std::unexpected(error::Error::Invalid{"no_key", name.entry() + " is missing from the credential store"});
    // The Secret wipes the text on every way out.
    const crypto::Secret text = std::move(**stored);
    auto key = keys::node::decode_node_key(text.str());
    if (!key) return std::unexpected(to_error(OwnerError::EntryDamaged{name.entry()}));
    return std::move(*key);
}

std::expected<PendingRekey, error::Error> Owner::begin_rekey(const EnvPath& path) {
    if (state_.rekey)
        return std::unexpected(
            error::Error::Invalid{"rekey_in_progress", "a rekey of " + state_.rekey->path + " is in progress"});
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const std::string server = (*project)->server;
    auto chained = chain(*api, path);
    if (!chained) return std::unexpected(std::move(chained.error()));
    auto old_key = chain_end(std::move(*chained));
    if (!old_key) return std::unexpected(std::move(old_key.error()));

    std::vector<std::string> nodes;
    std::vector<proto::ids::VaultId> old_ids;
    std::vector<std::string> remint;
    // A rekey lost after its relink left the vault the node had before it standing with its
    // tokens: its rekey won, so its retirement is finished here.
    left_retired_ = 0;
    left_behind_.clear();
    if (const auto parent = path.parent(); parent && (*project)->held_root_for(*parent)) {
        auto up = open_chained(*api, *parent);
        if (!up) return std::unexpected(std::move(up.error()));
        auto left = retire_all_left(*api, path, up->key, *old_key, remint);
        if (!left) return std::unexpected(std::move(left.error()));
        left_retired_ = *left;
    }
    std::optional<rekey::Claim> standing;
    std::deque<std::pair<std::string, keys::node::NodeKey>> queue;
    queue.emplace_back(std::string(), keys::node::NodeKey::from_bytes(old_key->view()));
    while (!queue.empty()) {
        auto [relative, key] = std::move(queue.front());
        queue.pop_front();
        auto full = rekey::node_path(path, relative);
        if (!full) return std::unexpected(std::move(full.error()));
        const std::string label = full->to_string();
        auto handle = vault::Handle::open_owner(*api, key, label);
        if (!handle)
            return std::unexpected(error::Error::context(
                std::move(handle.error()), "every environment below " + path.to_string() +
                                               " must be reachable to rekey it; repair or remove " + label + " first"));
        if (auto status = handle->status(); status && status->tokens)
            for (const auto& token : *status->tokens)
                remint.push_back(label + "  " + token.scope.to_string() + "  " + token.token_id.to_hex());
        if (relative.empty()) {
            auto read = rekey::read_standing_claim(*handle);
            if (!read) return std::unexpected(std::move(read.error()));
            standing = std::move(read->claim);
            // A withdrawn claim written back, or one whose rekey ended, stops nothing.
            if (standing) {
                auto counts = claim_counts(*api, path, *standing, old_key->owner());
                if (!counts) return std::unexpected(std::move(counts.error()));
                if (!*counts) standing.reset();
            }
        }
        auto children = pinned_children(*handle, key);
        if (!children) return std::unexpected(std::move(children.error()));
        for (const auto& entry : children->record.children) {
            std::string child = relative.empty() ? entry.seg.text() : relative + "/" + entry.seg.text();
            if (const proto::ids::B64* sealed = entry.mode.key_ct()) {
                auto owner = handle->owner();
                if (!owner) return std::unexpected(std::move(owner.error()));
                auto opened = keys::bundle::open_child_key(owner->get().box(), sealed->view(), handle->vault_id());
                if (!opened)
                    return std::unexpected(keys::to_error(
                        opened.error(), label + "'s sealed entry for " + entry.seg.text() + " does not open"));
                // A rekey of the child lost after its relink left its old vaults standing: this
                // record links the new one, so they are retired before anything is planned.
                auto child_path = rekey::node_path(path, child);
                if (!child_path) return std::unexpected(std::move(child_path.error()));
                auto left = retire_all_left(*api, *child_path, key, *opened, remint);
                if (!left) return std::unexpected(std::move(left.error()));
                left_retired_ += *left;
                queue.emplace_back(std::move(child), std::move(*opened));
            } else {
                queue.emplace_back(std::move(child), key.child(entry.seg));
            }
        }
        nodes.push_back(std::move(relative));
        old_ids.push_back(handle->vault_id());
    }

    keys::node::NodeKey new_key = keys::node::NodeKey::generate();
    std::vector<proto::ids::VaultId> new_ids;
    for (const std::string& relative : nodes) {
        auto derived = rekey::derive(new_key, relative);
        if (!derived) return std::unexpected(std::move(derived.error()));
        new_ids.push_back(derived->owner().vault());
    }
    const auto kind = path.depth() == 1 ? kit::KitKind::Recovery : kit::KitKind::Delegation;
    kit::Kit made = kit::Kit::make(kind, path, server, new_key.view());
    PendingRekey pending(*this, path, std::move(made), std::move(*old_key), std::move(new_key));
    pending.nodes = std::move(nodes);
    pending.old_ids = std::move(old_ids);
    pending.new_ids = std::move(new_ids);
    pending.remint = std::move(remint);
    pending.standing = std::move(standing);
    return pending;
}

std::expected<state::RekeyPlan, error::Error> Owner::plan_for(const std::optional<EnvPath>& path) const {
    if (!state_.rekey) return std::unexpected(error::Error::Invalid{"no_rekey", "no rekey is in progress here"});
    if (path && path->to_string() != state_.rekey->path)
        return std::unexpected(error::Error::Invalid{
            "no_rekey", "the rekey in progress is for " + state_.rekey->path + ", not " + path->to_string()});
    return *state_.rekey;
}

std::expected<void, error::Error> Owner::rekey_blocks(const EnvPath& path, bool subtree) const {
    if (!state_.rekey) return {};
    auto root = EnvPath::parse(state_.rekey->path);
    // A plan that names no path covers everything: nothing may change until it is dealt with.
    const bool covered = !root || at_or_below(path, *root) || (subtree && at_or_below(*root, path));
    if (!covered) return {};
    // Past its relink a rekey can no longer be aborted: the hint then offers only the resume.
    const bool forward = state_.rekey->linked || state_.rekey->step >= state::RekeyStep::Linked;
    return std::unexpected(error::Error::Invalid{
        forward ? "rekey_forward_only" : "rekey_in_progress",
        "a rekey of " + state_.rekey->path + " is in progress, so " + path.to_string() + " cannot change until it ends"});
}

std::expected<RekeyOutcome, error::Error> Owner::rekey_resume(const std::optional<EnvPath>& path) {
    auto plan = plan_for(path);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::string where = plan->path;
    auto out = run_rekey(std::move(*plan));
    // Only once the run failed at a vault gone: asked first, it would cost a request every resume.
    auto root = EnvPath::parse(where);
    if (out || !rekey::vault_gone(out.error()) || !root || !root->parent()) return out;
    auto api = api_for(*root);
    if (!api) return out;
    auto stranded = rekey_stranded(*api, *root);
    if (!stranded || !*stranded) return out;
    return std::unexpected(error::Error::Invalid{
        "rekey_stranded", root->to_string() + ": " + root->parent()->to_string() +
                              " is gone from the server (another machine rekeyed or removed it), so this rekey "
                              "cannot go on"});
}

namespace {

error::Error forward_only(const EnvPath& root) {
    if (!root.parent())
        return error::Error::Invalid{"rekey_forward_only",
                                     root.to_string() +
                                         ": the rekey of a project root holds the claim on its old vaults and retires "
                                         "them from here, so it can only go forward"};
    return error::Error::Invalid{"rekey_forward_only", root.to_string() +
                                                           ": its parent already points at the new key, so it can "
                                                           "only go forward"};
}

}  // namespace

std::expected<AbortedRekey, error::Error> Owner::rekey_abort(const std::optional<EnvPath>& path) {
    auto plan = plan_for(path);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto root = EnvPath::parse(plan->path);
    if (!root)
        return std::unexpected(to_error(OwnerError::PlanPath{plan->path, std::move(root.error())}));
    auto api = api_for(*root);
    if (!api) return std::unexpected(std::move(api.error()));
    auto new_key = rekey_key(*keys_, keystore::KeyName::RekeyNew{*root});
    if (!new_key) return std::unexpected(std::move(new_key.error()));
    // Nothing can go forward once what held the root is gone: only dropping the plan is left.
    auto stranded = rekey_stranded(*api, *root);
    if (!stranded) return std::unexpected(std::move(stranded.error()));
    if (*stranded) {
        if (auto dropped = drop_rekey(*api, *root, *plan, *new_key); !dropped)
            return std::unexpected(std::move(dropped.error()));
        return AbortedRekey{std::move(*root), plan->kit, {}, true};
    }
    if (plan->linked || plan->step >= state::RekeyStep::Linked) return std::unexpected(forward_only(*root));

    if (const auto parent = root->parent()) {
        auto project = state_.project(*root);
        if (!project) return std::unexpected(std::move(project.error()));
        if ((*project)->held_root_for(*parent)) {
            auto chained = open_chained(*api, *parent);
            if (!chained) return std::unexpected(std::move(chained.error()));
            auto children = chained->handle.children();
            if (!children) return std::unexpected(std::move(children.error()));
            const auto* entry = children->record.get(root->segments().back());
            if (entry != nullptr && entry->mode.key_ct() != nullptr && !plan->new_ids.empty()) {
                auto owner = chained->handle.owner();
                if (!owner) return std::unexpected(std::move(owner.error()));
                auto opened = keys::bundle::open_child_key(owner->get().box(), entry->mode.key_ct()->view(),
                                                           owner->get().vault());
                if (opened && opened->owner().vault() == plan->new_ids.front())
                    return std::unexpected(forward_only(*root));
            }
        }
    }

    // The tokens its run revoked stay revoked: the owner's list in each old vault names them, and
    // the server no longer lists them (a run cut between the two left the token live).
    std::vector<std::string> revoked;
    auto old = old_keys(*keys_, *api, *root, *plan);
    if (old) {
        for (std::size_t i = 0; i < old->size(); ++i) {
            if (!(*old)[i]) continue;
            auto full = rekey::node_path(*root, plan->nodes[i]);
            if (!full) continue;
            auto opened = rekey::open_if_exists(*api, *(*old)[i], full->to_string());
            if (!opened || !*opened) continue;
            auto listed = (*opened)->revoked_list();
            auto status = (*opened)->refresh_status();
            if (!listed || !status || !status->tokens) continue;
            const auto names = [&](const std::string& line, const proto::ids::TokenId& id) {
                return line.ends_with("  " + id.to_hex());
            };
            for (const std::string& line : plan->remint)
                if (line.starts_with(full->to_string() + "  ") &&
                    std::ranges::any_of(listed->revoked, [&](const auto& id) { return names(line, id); }) &&
                    std::ranges::none_of(*status->tokens, [&](const auto& token) { return names(line, token.token_id); }))
                    revoked.push_back(line);
        }
    }
    if (auto dropped = drop_rekey(*api, *root, *plan, *new_key); !dropped)
        return std::unexpected(std::move(dropped.error()));
    return AbortedRekey{std::move(*root), plan->kit, std::move(revoked)};
}

std::expected<bool, error::Error> Owner::rekey_stranded(const client::api::Api& api, const EnvPath& root) {
    const auto parent = root.parent();
    if (!parent) return false;
    auto project = state_.project(root);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) return false;
    auto chained = open_chained(api, *parent);
    if (chained) return false;
    if (rekey::vault_gone(chained.error())) return true;
    return std::unexpected(std::move(chained.error()));
}

std::expected<bool, error::Error> Owner::drop_stranded_rekey() {
    if (!state_.rekey) return false;
    const state::RekeyPlan plan = *state_.rekey;
    auto root = EnvPath::parse(plan.path);
    if (!root) return std::unexpected(to_error(OwnerError::PlanPath{plan.path, std::move(root.error())}));
    auto api = api_for(*root);
    if (!api) return std::unexpected(std::move(api.error()));
    auto stranded = rekey_stranded(*api, *root);
    if (!stranded || !*stranded) return stranded;
    auto new_key = rekey_key(*keys_, keystore::KeyName::RekeyNew{*root});
    if (!new_key) return std::unexpected(std::move(new_key.error()));
    if (auto dropped = drop_rekey(*api, *root, plan, *new_key); !dropped) return std::unexpected(std::move(dropped.error()));
    return true;
}

std::expected<void, error::Error> Owner::drop_rekey(const client::api::Api& api, const EnvPath& root,
                                                    const state::RekeyPlan& plan, const keys::node::NodeKey& new_key) {
    // Withdrawn first: a claim left standing would stop every later rekey of the node.
    if (auto released = release_old_root(api, root, plan); !released) return released;
    if (auto deleted = rekey::delete_planned(api, new_key, root, plan.nodes); !deleted)
        return std::unexpected(std::move(deleted.error()));

    state_.rekey.reset();
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    for (const keystore::KeyName& name : {keystore::KeyName(keystore::KeyName::RekeyOld{root}),
                                       keystore::KeyName(keystore::KeyName::RekeyNew{root})})
        if (auto removed = keys_->remove(name); !removed) return std::unexpected(state::to_error(removed.error()));
    return {};
}

}  // namespace zv::owner
