// The owner's signed list of revoked tokens: kept, never shortened, and handed back to the owner,
// whose every machine leaves those tokens out of a rotation whatever the token list says.
#include <algorithm>

#include "server/endpoints.hpp"
#include "server/wire.hpp"

namespace zv::server {

namespace {

// Stored ids lie end to end with no separator or count, so this width is what ids_of uses to cut
// the bytes apart again.
constexpr std::size_t k_id_bytes = 16;

// Undoes bytes_of. A tail shorter than one id is left out: 40 bytes give two ids and the last 8
// bytes are ignored. Empty input gives an empty list.
std::vector<proto::ids::TokenId> ids_of(const store::Bytes& bytes) {
    std::vector<proto::ids::TokenId> out;
    for (std::size_t at = 0; at + k_id_bytes <= bytes.size(); at += k_id_bytes)
        out.push_back(*proto::ids::TokenId::from_bytes(crypto::ByteView(bytes.data() + at, k_id_bytes)));
    return out;
}

// Keeps the order it is given, so revoked_get hands the ids back in the order the owner sent them.
store::Bytes bytes_of(const std::vector<proto::ids::TokenId>& ids) {
    store::Bytes out;
    for (const auto& id : ids) out.insert(out.end(), id.view().begin(), id.view().end());
    return out;
}

}  // namespace

http::Response revoked_get(Env& env, const Caller& caller) {
    if (!may(caller, Right::Owner))
        return refuse(ErrorCode::Forbidden, "only the owner may read the revoked-token list, not " + describe(caller));
    std::optional<store::RevokedList> stored;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) { stored = tx.revoked_list(caller.vault.id); })) return refuse(*r);
    if (!stored) return refuse(ErrorCode::NotFound, "this vault has no revoked-token list yet");
    proto::revoked::RevokedTokens list;
    list.version = stored->version;
    list.revoked = ids_of(stored->ids);
    if (auto s = proto::ids::Sig64::from_bytes(stored->sig)) list.sig = *s;
    return reply(wire::write(list));
}

http::Response revoked_put(Env& env, const Caller& caller, const http::Request& req) {
    if (!may(caller, Right::Owner))
        return refuse(ErrorCode::Forbidden, "only the owner may write the revoked-token list, not " + describe(caller));
    auto pre = precondition(req);
    if (!pre) return refuse(pre.error());
    auto list = wire::revoked_list(req.body);
    if (!list) return refuse(ErrorCode::InvalidRequest, "the revoked-token list is not valid: " + list.error());
    // The check takes the id and the owner key of the caller's own vault, not values from the
    // body, and it comes before the write transaction is opened.
    if (auto ok = list->verify(caller.vault_id(), proto::ids::Key32(caller.vault.owner_sign_pub)); !ok)
        return refuse(ErrorCode::InvalidRequest, "the revoked-token list does not check: " + ok.error().message());

    // The stored list is read and replaced inside one write transaction, so the version and growth
    // checks apply to the very list being replaced.
    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        auto current = tx.revoked_list(v.id);
        if (auto no = next_version_refused("the revoked-token list",
                                           current ? std::optional(current->version) : std::nullopt, *pre,
                                           list->version))
            return no;
        // With A and B stored, a new list of A and C is refused and names B, while A, B and C
        // passes. A first list has nothing to keep.
        if (current) {
            for (const auto& id : ids_of(current->ids))
                if (!list->lists(id))
                    return Refusal{ErrorCode::InvalidRequest,
                                   "the revoked-token list only grows: it no longer names token " + id.to_hex()};
        }
        // The signature is stored beside the ids it came with because revoked_get rebuilds the
        // signed list from these columns.
        tx.put_revoked_list(v.id, {list->version, bytes_of(list->revoked),
                                   store::Bytes(list->sig.bytes().begin(), list->sig.bytes().end())});
        return std::nullopt;
    });
    if (r) return refuse(*r);
    return reply("{\"version\":" + std::to_string(list->version) + "}");
}

}  // namespace zv::server
