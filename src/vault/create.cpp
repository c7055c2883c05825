// Creating a vault from a node key (after a proof of work when the server asks for one), and
// deleting one.
#include "keys/bundle.hpp"
#include "platform/interrupt.hpp"
#include "proto/pow.hpp"
#include "vault/detail.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;

// Above this many leading zero bits the solve takes long enough to be worth announcing.
constexpr std::uint8_t k_announced_difficulty = 16;

}  // namespace

std::expected<bool, error::Error> Handle::create(const client::api::Api& api, const keys::node::NodeKey& node,
                                                 std::string_view label,
                                                 const proto::children::ChildrenRecord& children) {
    const std::string name(label);
    const keys::bundle::FullBundle full = keys::bundle::FullBundle::generate(1);
    const keys::owner::OwnerKeys owner = node.owner();

    auto capabilities = api.capabilities();
    if (!capabilities) return std::unexpected(client::api::to_error(capabilities.error(), std::nullopt));
    // A server without a capabilities document is taken to want the proof.
    const bool needs_work = !*capabilities || (*capabilities)->proof_of_work.has_value();
    if (auto ok = api.require_protocol(); !ok) return std::unexpected(client::api::to_error(ok.error(), name));

    proto::api::CreateVaultRequest request;
    if (needs_work) {
        auto challenge = api.challenge();
        if (!challenge) return std::unexpected(client::api::to_error(challenge.error(), std::nullopt));
        const std::uint8_t difficulty = challenge->value.difficulty;
        if (difficulty > k_announced_difficulty)
            api.events->progress(client::events::Progress{client::events::Progress::ProofOfWork{name, difficulty}});
        // A long search gives way to Ctrl-C like a server call does.
        auto nonce = proto::pow::solve(challenge->value.challenge, difficulty,
                                       [](std::uint64_t) { return !platform::interrupt::requested(); });
        if (!nonce)
            return std::unexpected(error::Error::Other{name + ": the server's proof-of-work challenge (difficulty " +
                                                       std::to_string(difficulty) + "): " + nonce.error().to_string()});
        if (!*nonce) return std::unexpected(error::Error::Other{name + ": interrupted"});
        request.challenge = challenge->value.challenge;
        request.nonce = **nonce;
    }

    const auto descriptor = full.descriptor(owner.vault(), proto::ids::Hash32{}, now_secs());
    auto owner_bundle = keys::bundle::seal_owner_bundle(owner, full);
    if (!owner_bundle) return std::unexpected(keys::to_error(owner_bundle.error(), name + ": the owner bundle"));
    auto signed_descriptor = owner.sign_descriptor(descriptor);
    if (!signed_descriptor) return std::unexpected(keys::to_error(signed_descriptor.error(), name + ": the descriptor"));
    request.vault_id = owner.vault();
    request.owner_sign_pub = owner.sign_pub();
    request.owner_box_pub = owner.box_pub();
    request.descriptor = std::move(*signed_descriptor);
    request.owner_bundle = std::move(*owner_bundle);

    bool made = true;
    if (auto created = api.create_vault_as(client::api::Auth::owner(owner), request); !created) {
        if (created.error().is(ErrorCode::Forbidden) && detail::owner_deleted(created.error()))
            return std::unexpected(detail::deleted_vault(name));
        if (!created.error().is(ErrorCode::Conflict))
            return std::unexpected(
                error::Error::context(client::api::to_error(created.error(), std::nullopt), "creating the vault for " + name));
        made = false;
    }

    auto handle = open_owner(api, node, name);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // A list already there counts as written. A vault that exists already may be this one's from a
    // creation cut short before its list: the list is written now.
    if (auto written = handle->put_children(children, Pre::absent());
        !written && !written.error().is<error::Error::Conflict>())
        return std::unexpected(error::Error::context(std::move(written.error()), name + ": the children record"));
    return made;
}

std::expected<void, error::Error> Handle::delete_vault(std::optional<std::uint64_t> revision) const {
    if (auto keys = owner(); !keys) return std::unexpected(std::move(keys.error()));
    auto reply = api_.delete_vault(auth(), revision);
    if (!reply) {
        if (revision && reply.error().is(ErrorCode::PreconditionFailed))
            return std::unexpected(client::api::conflict_error(label_, Pre::live(*revision), std::nullopt, true));
        return std::unexpected(api_error(reply.error()));
    }
    notice(*reply);
    return {};
}

}  // namespace zv::vault
