// Rotation: the vault moves to its next generation in one step, with every stored version
// re-sealed and every kept token given a new bundle, or not at all.
#include <map>
#include <set>

#include "proto/record.hpp"
#include "server/endpoints.hpp"
#include "server/wire.hpp"

namespace zv::server {

namespace {

using proto::audit::AuditAction;

struct Carried {
    store::Record record;
    store::Id32 old_name_hmac{};
};

}  // namespace

http::Response rotate(Env& env, const Caller& caller, const http::Request& req) {
    AuditEntry e;
    e.actor = caller.actor();
    e.action = AuditAction::VaultRotate;
    auto refused = [&](Refusal r) {
        if (auto s = audit_only(env, caller, e.refused())) return refuse(*s);
        return refuse(r);
    };
    if (!may(caller, Right::Owner))
        return refused({ErrorCode::Forbidden, "only the owner may rotate a vault, not " + describe(caller)});
    auto body = wire::rotation_request(req.body);
    if (!body) return refused({ErrorCode::InvalidRequest, "the rotation request is not valid: " + body.error()});
    const auto& b = *body;
    const auto owner = proto::ids::Key32(caller.vault.owner_sign_pub);
    const auto vault_id = caller.vault_id();

    // Everything is checked against one snapshot; the write then only proceeds while the vault's
    // revision is unchanged, so the snapshot still holds.
    store::Vault v;
    std::optional<store::Descriptor> current;
    std::vector<store::VersionKey> keys[2];
    std::vector<store::Token> tokens;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            auto fresh = tx.vault(caller.vault.id);
            if (!fresh) return;
            v = *fresh;
            current = tx.descriptor(v.id, v.generation);
            keys[0] = tx.version_keys(v.id, store::Kind::Secret);
            keys[1] = tx.version_keys(v.id, store::Kind::Config);
            tokens = tx.tokens(v.id);
        }))
        return refuse(*r);
    if (!current) return refuse(ErrorCode::Unauthorized, "the server does not know this vault");
    if (b.from_generation != v.generation)
        return refused({ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(v.generation)});
    if (b.from_revision != v.revision)
        return refused({ErrorCode::Conflict, "the vault changed since revision " + std::to_string(b.from_revision) +
                                                 "; read its status and try again"});

    auto old_desc = proto::descriptor::Descriptor::decode(current->descriptor.bytes);
    if (!old_desc) return refused({ErrorCode::Internal, "the stored descriptor is damaged"});
    auto desc = b.descriptor.verify_for(vault_id, owner);
    if (!desc) return refused({ErrorCode::InvalidRequest, "the new descriptor does not check: " + desc.error().message()});
    std::uint32_t gen = v.generation + 1;
    if (desc->generation != gen || !(desc->prev_hash == old_desc->hash()))
        return refused({ErrorCode::InvalidRequest, "the new descriptor must be generation " + std::to_string(gen) +
                                                       " and chain to the current one"});
    if (auto ok = b.owner_bundle.verify(owner, vault_id, proto::ids::TokenId{}, proto::api::k_owner_bundle_code, gen); !ok)
        return refused({ErrorCode::InvalidRequest, "the owner bundle does not check: " + ok.error().message()});

    // Records: every stored version exactly once, each signed under the new keys.
    std::vector<Carried> carried;
    const std::vector<proto::api::RotatedVersion>* lists[2] = {&b.secrets, &b.configs};
    for (int k = 0; k < 2; ++k) {
        auto kind = k == 0 ? store::Kind::Secret : store::Kind::Config;
        auto rkind = k == 0 ? proto::record::RecordKind::Secret : proto::record::RecordKind::Config;
        const char* word = k == 0 ? "secret" : "config";
        std::map<std::pair<store::Id32, std::uint64_t>, bool> stored;  // -> tombstone
        for (const auto& key : keys[k]) stored.emplace(std::make_pair(key.name_hmac, key.version), key.tombstone);
        std::map<store::Id32, store::Id32> renamed;  // old index -> new index
        std::set<store::Id32> taken;
        std::set<std::pair<store::Id32, std::uint64_t>> seen;
        const auto& writer = k == 0 ? desc->secret_writer_pub : desc->config_writer_pub;
        for (const auto& rv : *lists[k]) {
            auto key = std::make_pair(rv.old_name_hmac.bytes(), rv.version);
            auto it = stored.find(key);
            if (it == stored.end())
                return refused({ErrorCode::InvalidRequest, std::string("the rotation carries a ") + word +
                                                               " version the vault does not hold"});
            if (!seen.insert(key).second)
                return refused({ErrorCode::IncompleteRotation,
                                std::string("the rotation carries a ") + word + " version twice"});
            if (it->second != !rv.value_ct.has_value())
                return refused({ErrorCode::InvalidRequest,
                                std::string("the rotation turns a ") + word + " deletion into a value or back"});
            auto [r, fresh] = renamed.emplace(rv.old_name_hmac.bytes(), rv.name_hmac.bytes());
            if (fresh ? !taken.insert(rv.name_hmac.bytes()).second : !(r->second == rv.name_hmac.bytes()))
                return refused({ErrorCode::InvalidRequest,
                                std::string("the rotation does not map each ") + word + " to one new index"});
            auto ctx = proto::record::RecordContext::make(
                vault_id, gen, rkind, rv.name_hmac, rv.version, rv.written_at, rv.name_ct.view(),
                rv.value_ct ? std::optional<crypto::ByteView>(rv.value_ct->view()) : std::nullopt);
            if (!ctx.verify(writer, rv.sig))
                return refused({ErrorCode::InvalidRequest,
                                std::string("a carried ") + word + " version's signature does not verify"});
            Carried c;
            c.old_name_hmac = rv.old_name_hmac.bytes();
            c.record.kind = kind;
            c.record.name_hmac = rv.name_hmac.bytes();
            c.record.version = rv.version;
            c.record.name_ct = rv.name_ct.bytes();
            if (rv.value_ct) c.record.value_ct = rv.value_ct->bytes();
            c.record.generation = gen;
            c.record.written_at = rv.written_at;
            c.record.sig = store::Bytes(rv.sig.bytes().begin(), rv.sig.bytes().end());
            carried.push_back(std::move(c));
        }
        if (seen.size() != stored.size())
            return refused({ErrorCode::IncompleteRotation,
                            "the rotation leaves out " + std::to_string(stored.size() - seen.size()) + " " + word +
                                " version(s)"});
    }

    // Tokens: each one kept gets exactly one bundle for the new generation.
    std::map<store::Id16, const store::Token*> live;
    for (const auto& t : tokens) live.emplace(t.id, &t);
    std::set<store::Id16> revoking;
    for (const auto& id : b.revoke) {
        if (!live.contains(id.bytes()))
            return refused({ErrorCode::InvalidRequest, "the rotation revokes token " + id.to_hex() +
                                                           ", which this vault does not hold"});
        revoking.insert(id.bytes());
    }
    std::map<store::Id16, store::Signed> bundles;
    std::map<store::Id16, std::vector<store::Id32>> allow_lists;
    for (const auto& rb : b.tokens) {
        auto it = live.find(rb.token_id.bytes());
        if (it == live.end() || revoking.contains(rb.token_id.bytes()))
            return refused({ErrorCode::InvalidRequest, "the rotation reseals token " + rb.token_id.to_hex() +
                                                           ", which does not stay in this vault"});
        auto scope = proto::api::Scope::from_position(it->second->scope);
        if (auto ok = rb.bundle.verify(owner, vault_id, rb.token_id, scope->bundle_code(), gen); !ok)
            return refused({ErrorCode::InvalidRequest,
                            "the bundle of token " + rb.token_id.to_hex() + " does not check: " + ok.error().message()});
        if (!bundles.emplace(rb.token_id.bytes(), stored(rb.bundle)).second)
            return refused({ErrorCode::IncompleteRotation, "the rotation reseals token " + rb.token_id.to_hex() + " twice"});
        // A token limited to names gets its list under the new name key; one without a list stays so.
        if (rb.allow_list) {
            if (!it->second->allow_list)
                return refused({ErrorCode::InvalidRequest, "the rotation limits token " + rb.token_id.to_hex() +
                                                               ", which is not limited to names"});
            if (rb.allow_list->size() != it->second->allow_list->size())
                return refused({ErrorCode::InvalidRequest, "the rotation changes the length of token " +
                                                               rb.token_id.to_hex() + "'s allow-list"});
            auto& list = allow_lists[rb.token_id.bytes()];
            for (const auto& h : *rb.allow_list) list.push_back(h.bytes());
        }
    }
    for (const auto& [id, t] : live)
        if (!revoking.contains(id) && !bundles.contains(id))
            return refused({ErrorCode::IncompleteRotation,
                            "the rotation has no bundle for token " + proto::ids::TokenId(id).to_hex()});

    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& now_v) -> std::optional<Refusal> {
        std::int64_t now = env.now();
        if (now_v.generation != b.from_generation) {
            append_audit(tx, now_v.id, now, e.refused());
            return Refusal{ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(now_v.generation)};
        }
        if (now_v.revision != b.from_revision) {
            append_audit(tx, now_v.id, now, e.refused());
            return Refusal{ErrorCode::Conflict, "the vault changed while the rotation was checked; try again"};
        }
        // Versions keep who wrote them.
        for (auto& c : carried) {
            auto old = tx.version(now_v.id, c.record.kind, c.old_name_hmac, c.record.version);
            if (old) c.record.written_by = old->written_by;
        }
        tx.delete_records(now_v.id);
        for (const auto& c : carried) tx.insert_record(now_v.id, c.record);
        store::Descriptor d;
        d.generation = gen;
        d.descriptor = {b.descriptor.descriptor.bytes(),
                        store::Bytes(b.descriptor.sig.bytes().begin(), b.descriptor.sig.bytes().end())};
        d.owner_bundle = stored(b.owner_bundle);
        tx.add_descriptor(now_v.id, d);
        tx.set_generation(now_v.id, gen);
        for (const auto& [id, bundle] : bundles) tx.set_token_bundle(now_v.id, id, gen, bundle);
        for (const auto& [id, list] : allow_lists) tx.set_token_allow_list(now_v.id, id, list);
        for (const auto& id : revoking) {
            tx.revoke_token(now_v.id, id);
            AuditEntry rev;
            rev.actor = caller.actor();
            rev.action = AuditAction::TokenRevoke;
            rev.subject = proto::ids::TokenId(id);
            append_audit(tx, now_v.id, now, rev);
        }
        changed(tx, now_v);
        append_audit(tx, now_v.id, now, e);
        return std::nullopt;
    });
    if (r) return refuse(*r);
    proto::api::RotationResponse out;
    out.generation = gen;
    return reply(wire::write(out));
}

}  // namespace zv::server
