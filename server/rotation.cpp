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
using proto::api::RotationRequest;

// A stored version on its way to the new generation. The record already has its new index; the old
// one stays beside it because commit needs it to find the row being replaced.
struct Carried {
    store::Record record;
    store::Id32 old_name_hmac{};
};

// What the store holds of the vault, read in one snapshot.
struct Held {
    store::Vault vault;
    store::Descriptor current;
    // validate pairs keys[0] with the request's secrets and keys[1] with its configs, so gather
    // must fill them in this order.
    std::vector<store::VersionKey> keys[2];  // secrets, configs
    std::vector<store::Token> tokens;
};

// What the rotation writes once every part of it checked.
struct Plan {
    // Set before carry and reseal run: both check signatures against it.
    std::uint32_t generation = 0;
    std::vector<Carried> carried;
    // A set, so an id named twice in the request is revoked and audited once.
    std::set<store::Id16> revoking;
    std::map<store::Id16, store::Signed> bundles;
    std::map<store::Id16, std::vector<store::Id32>> allow_lists;
};

// Everything is checked against one snapshot; the write then only proceeds while the vault's
// revision is unchanged, so the snapshot still holds. A refusal here is not audited.
[[nodiscard]] std::expected<Held, Refusal> gather(Env& env, const Caller& caller) {
    // The vault row is read again here instead of using the one in caller, so that the generation,
    // keys and tokens all come from the same moment.
    Held h;
    std::optional<store::Descriptor> current;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            auto fresh = tx.vault(caller.vault.id);
            // Leaves current empty, which turns into the refusal after the snapshot. A vault
            // without a descriptor for its generation ends there too.
            if (!fresh) return;
            h.vault = *fresh;
            current = tx.descriptor(h.vault.id, h.vault.generation);
            h.keys[0] = tx.version_keys(h.vault.id, store::Kind::Secret);
            h.keys[1] = tx.version_keys(h.vault.id, store::Kind::Config);
            h.tokens = tx.tokens(h.vault.id);
        }))
        return std::unexpected(*r);
    if (!current) return refusal(ErrorCode::Unauthorized, "the server does not know this vault");
    h.current = std::move(*current);
    return h;
}

// The new descriptor and owner bundle: the next generation, chained to the current one.
[[nodiscard]] std::expected<proto::descriptor::Descriptor, Refusal> check_descriptor(const Caller& caller,
                                                                                     const RotationRequest& b,
                                                                                     const Held& held) {
    const auto& v = held.vault;
    const auto owner = proto::ids::Key32(caller.vault.owner_sign_pub);
    // Generation goes before revision, so a client that missed a rotation hears that its
    // generation is stale and not merely that something changed.
    if (b.from_generation != v.generation)
        return refusal(ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(v.generation));
    if (b.from_revision != v.revision)
        return refusal(ErrorCode::Conflict, "the vault changed since revision " + std::to_string(b.from_revision) +
                                                "; read its status and try again");
    // Decoded for its hash, which the new descriptor must name as its predecessor.
    auto old_desc = proto::descriptor::Descriptor::decode(held.current.descriptor.bytes);
    if (!old_desc) return refusal(ErrorCode::Internal, "the stored descriptor is damaged");
    auto desc = b.descriptor.verify_for(caller.vault_id(), owner);
    if (!desc)
        return refusal(ErrorCode::InvalidRequest, "the new descriptor does not check: " + desc.error().message());
    // With the vault at generation 4, the new descriptor must say 5 and its prev_hash must equal
    // the hash of descriptor 4. Skipping to 6 is refused even when properly signed.
    std::uint32_t gen = v.generation + 1;
    if (desc->generation != gen || !(desc->prev_hash == old_desc->hash()))
        return refusal(ErrorCode::InvalidRequest, "the new descriptor must be generation " + std::to_string(gen) +
                                                      " and chain to the current one");
    // This bundle belongs to the owner and to no token, hence the default token id and a bundle
    // code of its own.
    if (auto ok = b.owner_bundle.verify(owner, caller.vault_id(), proto::ids::TokenId{},
                                        proto::api::k_owner_bundle_code, gen);
        !ok)
        return refusal(ErrorCode::InvalidRequest, "the owner bundle does not check: " + ok.error().message());
    return std::move(*desc);
}

// Records of one kind: every stored version exactly once, each signed under the new keys.
[[nodiscard]] std::expected<void, Refusal> carry(const Caller& caller, const proto::descriptor::Descriptor& desc,
                                                 const std::vector<proto::api::RotatedVersion>& list,
                                                 const std::vector<store::VersionKey>& keys, store::Kind kind,
                                                 Plan& plan) {
    bool secret = kind == store::Kind::Secret;
    auto rkind = secret ? proto::record::RecordKind::Secret : proto::record::RecordKind::Config;
    const char* word = secret ? "secret" : "config";
    // One entry per stored version, not per name: a name with three versions must appear three
    // times in the request.
    std::map<std::pair<store::Id32, std::uint64_t>, bool> stored;  // -> tombstone
    for (const auto& key : keys) stored.emplace(std::make_pair(key.name_hmac, key.version), key.tombstone);
    // This map and the set below together keep the renaming one to one: the map holds every
    // version of a name to the same new index, the set stops two names from sharing one.
    std::map<store::Id32, store::Id32> renamed;  // old index -> new index
    std::set<store::Id32> taken;
    std::set<std::pair<store::Id32, std::uint64_t>> seen;
    // Taken from the new descriptor, so a record still signed under the old writer key fails
    // unless the key stayed the same.
    const auto& writer = secret ? desc.secret_writer_pub : desc.config_writer_pub;
    for (const auto& rv : list) {
        auto key = std::make_pair(rv.old_name_hmac.bytes(), rv.version);
        auto it = stored.find(key);
        if (it == stored.end())
            return refusal(ErrorCode::InvalidRequest,
                           std::string("the rotation carries a ") + word + " version the vault does not hold");
        // Counting distinct keys is also what lets the size comparison after the loop prove that
        // nothing was left out.
        if (!seen.insert(key).second)
            return refusal(ErrorCode::IncompleteRotation,
                           std::string("the rotation carries a ") + word + " version twice");
        // A tombstone must come without a value and a live version with one. For a tombstone sent
        // with a value this compares true with false and refuses.
        if (it->second != !rv.value_ct.has_value())
            return refusal(ErrorCode::InvalidRequest,
                           std::string("the rotation turns a ") + word + " deletion into a value or back");
        // fresh is true the first time an old index turns up. If versions 1 and 2 of A both go to
        // X, the first claims X and the second matches it. A later version of A going to Y is
        // refused, and so is B going to X.
        auto [r, fresh] = renamed.emplace(rv.old_name_hmac.bytes(), rv.name_hmac.bytes());
        if (fresh ? !taken.insert(rv.name_hmac.bytes()).second : !(r->second == rv.name_hmac.bytes()))
            return refusal(ErrorCode::InvalidRequest,
                           std::string("the rotation does not map each ") + word + " to one new index");
        // The signed context is rebuilt with this vault's id and the new generation, so a
        // signature made for another vault or an earlier generation does not verify here.
        auto ctx = proto::record::RecordContext::make(
            caller.vault_id(), plan.generation, rkind, rv.name_hmac, rv.version, rv.written_at, rv.name_ct.view(),
            rv.value_ct ? std::optional<crypto::ByteView>(rv.value_ct->view()) : std::nullopt);
        if (!ctx.verify(writer, rv.sig))
            return refusal(ErrorCode::InvalidRequest,
                           std::string("a carried ") + word + " version's signature does not verify");
        // written_by is not filled in from the request; commit copies it from the stored row.
        Carried c;
        c.old_name_hmac = rv.old_name_hmac.bytes();
        c.record.kind = kind;
        c.record.name_hmac = rv.name_hmac.bytes();
        c.record.version = rv.version;
        c.record.name_ct = rv.name_ct.bytes();
        if (rv.value_ct) c.record.value_ct = rv.value_ct->bytes();
        c.record.generation = plan.generation;
        c.record.written_at = rv.written_at;
        c.record.sig = store::Bytes(rv.sig.bytes().begin(), rv.sig.bytes().end());
        plan.carried.push_back(std::move(c));
    }
    // Each key in seen was found in stored, so equal sizes mean equal sets and the subtraction
    // cannot wrap. With 5 stored and 3 carried, the message says 2 are left out.
    if (seen.size() != stored.size())
        return refusal(ErrorCode::IncompleteRotation, "the rotation leaves out " +
                                                          std::to_string(stored.size() - seen.size()) + " " + word +
                                                          " version(s)");
    return {};
}

// Tokens: each one kept gets exactly one bundle for the new generation.
[[nodiscard]] std::expected<void, Refusal> reseal(const Caller& caller, const RotationRequest& b,
                                                  const std::vector<store::Token>& tokens, Plan& plan) {
    const auto owner = proto::ids::Key32(caller.vault.owner_sign_pub);
    // Points into the caller's token vector, which must outlive this map and stay unchanged while
    // it is used.
    std::map<store::Id16, const store::Token*> live;
    for (const auto& t : tokens) live.emplace(t.id, &t);
    // Revocations are collected before the bundles are looked at, so a token that is both revoked
    // and resealed is caught below.
    for (const auto& id : b.revoke) {
        if (!live.contains(id.bytes()))
            return refusal(ErrorCode::InvalidRequest,
                           "the rotation revokes token " + id.to_hex() + ", which this vault does not hold");
        plan.revoking.insert(id.bytes());
    }
    for (const auto& rb : b.tokens) {
        auto it = live.find(rb.token_id.bytes());
        if (it == live.end() || plan.revoking.contains(rb.token_id.bytes()))
            return refusal(ErrorCode::InvalidRequest, "the rotation reseals token " + rb.token_id.to_hex() +
                                                          ", which does not stay in this vault");
        auto scope = proto::api::Scope::from_position(it->second->scope);
        if (auto ok = rb.bundle.verify(owner, caller.vault_id(), rb.token_id, scope->bundle_code(), plan.generation);
            !ok)
            return refusal(ErrorCode::InvalidRequest,
                           "the bundle of token " + rb.token_id.to_hex() + " does not check: " + ok.error().message());
        // The bundle is kept as sent, signature included, once it has verified. emplace does not
        // overwrite, so a second bundle for one token shows up as a failed insert.
        if (!plan.bundles.emplace(rb.token_id.bytes(), stored(rb.bundle)).second)
            return refusal(ErrorCode::IncompleteRotation,
                           "the rotation reseals token " + rb.token_id.to_hex() + " twice");
        // A token limited to names gets its list under the new name key; one without a list stays so.
        if (rb.allow_list) {
            if (!it->second->allow_list)
                return refusal(ErrorCode::InvalidRequest,
                               "the rotation limits token " + rb.token_id.to_hex() + ", which is not limited to names");
            // The new entries are hashes under another key and cannot be matched with the old ones
            // here, so the length is what gets compared: a list of 3 must come back with 3
            // entries.
            if (rb.allow_list->size() != it->second->allow_list->size())
                return refusal(ErrorCode::InvalidRequest, "the rotation changes the length of token " +
                                                              rb.token_id.to_hex() + "'s allow-list");
            // Indexing creates the entry even when the list is empty, so commit writes an empty
            // list too.
            auto& list = plan.allow_lists[rb.token_id.bytes()];
            for (const auto& h : *rb.allow_list) list.push_back(h.bytes());
        }
    }
    // The loop above proved that every bundle belongs to a kept token; this proves the reverse,
    // that no kept token goes without one and is stranded on the old generation.
    for (const auto& [id, t] : live)
        if (!plan.revoking.contains(id) && !plan.bundles.contains(id))
            return refusal(ErrorCode::IncompleteRotation,
                           "the rotation has no bundle for token " + proto::ids::TokenId(id).to_hex());
    return {};
}

// The whole rotation checked against what the store holds: what to write, or why not.
[[nodiscard]] std::expected<Plan, Refusal> validate(const Caller& caller, const RotationRequest& b, const Held& held) {
    // Comes first because the records are checked with the writer keys this descriptor carries.
    auto desc = check_descriptor(caller, b, held);
    if (!desc) return std::unexpected(desc.error());
    Plan plan;
    // The same number check_descriptor required of the new descriptor.
    plan.generation = held.vault.generation + 1;
    // Secrets and configs are checked in separate calls with separate rename maps, so a secret and
    // a config may have the same index without clashing. Both append to plan.carried.
    if (auto ok = carry(caller, *desc, b.secrets, held.keys[0], store::Kind::Secret, plan); !ok)
        return std::unexpected(ok.error());
    if (auto ok = carry(caller, *desc, b.configs, held.keys[1], store::Kind::Config, plan); !ok)
        return std::unexpected(ok.error());
    if (auto ok = reseal(caller, b, held.tokens, plan); !ok) return std::unexpected(ok.error());
    return plan;
}

// Writes the rotation in one transaction, if the vault is still as it was checked.
std::optional<Refusal> commit(Env& env, const Caller& caller, const RotationRequest& b, const AuditEntry& e,
                              Plan& plan) {
    // now_v is the vault as this transaction sees it, which may be newer than the snapshot that
    // validate used.
    return in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& now_v) -> std::optional<Refusal> {
        std::int64_t now = env.now();
        // gather and validate ran outside this transaction, so another request may have rotated
        // the vault since. The comparison is with the request's numbers, which check_descriptor
        // found equal to the snapshot's.
        if (now_v.generation != b.from_generation) {
            if (auto ok = append_audit(tx, now_v.id, now, e.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(now_v.generation)};
        }
        // A token added or a secret written since the snapshot would be missing from the plan, and
        // deleting the records below would lose such a secret. A changed revision therefore stops
        // the rotation before anything is replaced.
        if (now_v.revision != b.from_revision) {
            if (auto ok = append_audit(tx, now_v.id, now, e.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::Conflict, "the vault changed while the rotation was checked; try again"};
        }
        // Versions keep who wrote them.
        for (auto& c : plan.carried) {
            // Must run before delete_records, while the old rows can still be found under their
            // old index.
            auto old = tx.version(now_v.id, c.record.kind, c.old_name_hmac, c.record.version);
            if (old) c.record.written_by = old->written_by;
        }
        // Old rows go before new ones are inserted, so no version is left under an old index and a
        // new index cannot collide with one.
        tx.delete_records(now_v.id);
        for (const auto& c : plan.carried) tx.insert_record(now_v.id, c.record);
        store::Descriptor d;
        d.generation = plan.generation;
        // The descriptor is stored as the bytes the owner signed, not encoded again, so its
        // signature and the hash the next rotation chains to still match.
        d.descriptor = {b.descriptor.descriptor.bytes(),
                        store::Bytes(b.descriptor.sig.bytes().begin(), b.descriptor.sig.bytes().end())};
        d.owner_bundle = stored(b.owner_bundle);
        tx.add_descriptor(now_v.id, d);
        tx.set_generation(now_v.id, plan.generation);
        for (const auto& [id, bundle] : plan.bundles) tx.set_token_bundle(now_v.id, id, plan.generation, bundle);
        for (const auto& [id, list] : plan.allow_lists) tx.set_token_allow_list(now_v.id, id, list);
        // Each revoked token gets an audit row of its own, with the same time and actor as the
        // rotation.
        for (const auto& id : plan.revoking) {
            tx.revoke_token(now_v.id, id);
            AuditEntry rev;
            rev.actor = caller.actor();
            rev.action = AuditAction::TokenRevoke;
            rev.subject = proto::ids::TokenId(id);
            if (auto ok = append_audit(tx, now_v.id, now, rev); !ok) return ok.error();
        }
        changed(tx, now_v);
        // The rotation's own row follows those of the revoked tokens. If it cannot be appended,
        // the caller gets that error and no success reply.
        if (auto ok = append_audit(tx, now_v.id, now, e); !ok) return ok.error();
        return std::nullopt;
    });
}

}  // namespace

http::Response rotate(Env& env, const Caller& caller, const http::Request& req) {
    // Holds the audit row for this request: refusals made through op use it, and commit appends it
    // in the same transaction as the rotation itself.
    Audited op(env, caller, AuditAction::VaultRotate);
    if (auto no = op.owner_only("rotate a vault")) return *no;
    auto body = wire::rotation_request(req.body);
    if (!body) return op.refused({ErrorCode::InvalidRequest, "the rotation request is not valid: " + body.error()});

    auto held = gather(env, caller);
    if (!held) return refuse(held.error());
    auto plan = validate(caller, *body, *held);
    // This refusal goes through op and is audited, unlike the one from gather. commit's refusals
    // use plain refuse because it appends its refused rows itself.
    if (!plan) return op.refused(plan.error());
    if (auto r = commit(env, caller, *body, op.row, *plan)) return refuse(*r);
    proto::api::RotationResponse out;
    out.generation = plan->generation;
    return reply(wire::write(out));
}

}  // namespace zv::server
