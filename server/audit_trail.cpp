/*
 * Chains each new audit row to the one before it by hash, and converts rows between the store's
 * plain bytes and numbers and the protocol's typed values. append_audit reads the chain's head,
 * builds a protocol row, hashes it and copies it into a store row, all on the caller's
 * transaction. to_proto goes the other way and carries the stored hashes over without recomputing
 * them.
 */
#include "server/audit_trail.hpp"

namespace zv::server {

namespace {

constexpr const char* k_unhashable = "an audit row could not be hashed";

template <class Id>
std::optional<typename Id::Array> raw(const std::optional<Id>& v) {
    if (!v) return std::nullopt;
    return v->bytes();
}

template <class Id, std::size_t N>
std::optional<Id> wrap(const std::optional<std::array<std::uint8_t, N>>& v) {
    if (!v) return std::nullopt;
    return Id(*v);
}

}  // namespace

std::expected<void, Refusal> append_audit(store::WriteTx& tx, const store::Id16& vault, std::int64_t ts,
                                          const AuditEntry& e) {
    auto head = tx.audit_head(vault);
    proto::audit::AuditRow row;
    // An empty log gives seq 1 and a default prev; a head with seq 7 gives seq 8 and that head's
    // hash as prev.
    row.seq = head ? head->seq + 1 : 1;
    row.ts = ts;
    row.actor = e.actor;
    row.action = e.action;
    row.name_hmac = e.name_hmac;
    row.subject = e.subject;
    row.result = e.result;
    row.version = e.version;
    row.ct_hash = e.ct_hash;
    row.prev = head ? proto::ids::Hash32(head->hash) : proto::ids::Hash32{};
    auto hash = row.expected_hash();
    // Returns before tx.append_audit, so a row without a hash never enters the chain.
    if (!hash) return refusal(ErrorCode::Internal, k_unhashable);

    store::AuditRow s;
    s.seq = row.seq;
    s.ts = ts;
    // The owner is stored as a missing actor, and to_proto reads that absence back as the owner.
    if (!e.actor.is_owner()) s.actor = e.actor.token_id().bytes();
    s.action = static_cast<std::uint8_t>(static_cast<proto::audit::AuditAction::Value>(e.action));
    s.name_hmac = raw(e.name_hmac);
    s.subject = raw(e.subject);
    s.result = e.result.code();
    s.version = e.version;
    s.ct_hash = raw(e.ct_hash);
    s.prev = row.prev.bytes();
    s.hash = hash->bytes();
    tx.append_audit(vault, s);
    return {};
}

proto::audit::AuditRow to_proto(const store::AuditRow& s) {
    proto::audit::AuditRow row;
    row.seq = s.seq;
    row.ts = s.ts;
    row.actor = s.actor ? proto::audit::Actor::token(proto::ids::TokenId(*s.actor)) : proto::audit::Actor::owner();
    row.action = static_cast<proto::audit::AuditAction::Value>(s.action);
    row.name_hmac = wrap<proto::ids::NameHmac>(s.name_hmac);
    row.subject = wrap<proto::ids::TokenId>(s.subject);
    row.result = static_cast<proto::audit::AuditResult::Value>(s.result);
    row.version = s.version;
    row.ct_hash = wrap<proto::ids::Hash32>(s.ct_hash);
    row.prev = proto::ids::Hash32(s.prev);
    row.hash = proto::ids::Hash32(s.hash);
    return row;
}

}  // namespace zv::server
