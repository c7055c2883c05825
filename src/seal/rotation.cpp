/*
 * Builds the whole request that moves a vault to its next generation, or returns the first error.
 * The token list is checked before new keys are made; then each record is opened under the old
 * bundle and written under the new one, the kept tokens get new bundles, and the descriptor and
 * owner bundle come last. All stages fill one request, so an early return drops the partial work
 * with it. Names opened during the token checks are stored by position and read again when the
 * tokens are sealed, so both loops must walk the same unchanged list.
 */
#include "seal/rotation.hpp"

#include <algorithm>
#include <optional>

#include "proto/path.hpp"
#include "seal/keys.hpp"
#include "seal/record.hpp"

namespace zv::seal::rotation {

namespace {

using proto::record::RecordKind;

// A linear scan; an empty revoke list matches nothing, so every token is then kept.
bool listed(std::span<const proto::ids::TokenId> ids, const proto::ids::TokenId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Takes the written record by value so that its ciphertexts can be moved out. The old name index
// is copied from the served record because w only carries the one made with the new name key.
proto::api::RotatedVersion rotated(const proto::api::SecretVersion& old, record::WrittenRecord w) {
    proto::api::RotatedVersion r;
    r.old_name_hmac = old.name_hmac;
    r.version = w.version;
    r.name_hmac = w.name_hmac;
    r.name_ct = proto::ids::B64(std::move(w.name_ct));
    // A tombstone has no value ciphertext, and the field then stays unset.
    if (w.value_ct) r.value_ct = proto::ids::B64(std::move(*w.value_ct));
    // The bits are kept: a time of 2^64 - 1 becomes -1, and small values are unchanged.
    r.written_at = static_cast<std::int64_t>(w.written_at);
    r.sig = w.sig;
    return r;
}

}  // namespace

// The old descriptor and bundle serve to open records; whatever is written uses next and
// next_descriptor. Versions and write times are carried over as they were, and created_at goes
// into the new descriptor alone.
[[nodiscard]] std::expected<Rotation, SealError> build_rotation(const ::zv::keys::owner::OwnerKeys& owner,
                                                  const proto::api::VaultStatus& status,
                                                  const proto::descriptor::Descriptor& descriptor,
                                                  const ::zv::keys::bundle::FullBundle& bundle,
                                                  std::span<const proto::api::SecretVersion> secrets,
                                                  std::span<const proto::api::SecretVersion> configs,
                                                  std::span<const proto::ids::TokenId> revoke,
                                                  std::uint64_t created_at) {
    // All three generations must agree before any work starts. With keys at 4 and a status at 5,
    // the result is Generation{4, 5}.
    if (bundle.generation != status.generation || descriptor.generation != status.generation)
        return std::unexpected(SealError::Generation{bundle.generation, status.generation});
    // An absent list is not an empty one: carrying on would give a request without bundles for
    // tokens that do exist.
    if (!status.tokens) return std::unexpected(SealError::NoTokenList{});
    const auto& tokens = *status.tokens;
    // Per token, the names it is limited to, when it was minted with them.
    std::vector<std::optional<std::vector<std::string>>> names(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        // Revoked tokens skip every check below, so one that fails them can still be removed by
        // naming it in revoke.
        if (listed(revoke, t.token_id)) continue;
        // This test must precede every dereference of scope.get(), both here and in the sealing
        // loop further down.
        if (!t.scope.is_known())
            return std::unexpected(SealError::Unsupported{"token " + t.token_id.to_hex() + " has scope " +
                                                          proto::path::quote(*t.scope.unknown_word()) +
                                                          ", which this client does not know, so it cannot reseal "
                                                          "its bundle"});
        // The list is the server's word: keys go only to a token whose box key the owner derived
        // for exactly this id, scope and allow-list, so no invented token and no raised scope.
        const proto::api::Scope scope = *t.scope.get();
        if (t.allow_names) {
            names[i] = owner.open_allow_names(t.allow_names->view());
            // The test of names[i] has to come first, since the last operand dereferences it.
            // Names that do not open are refused just like a token that was not issued.
            if (!names[i] || !t.allow_list || !owner.issued_named(t.token_id, scope.bundle_code(), *names[i], t.box_pub))
                return std::unexpected(SealError::NotIssued{t.token_id, std::string(scope.word())});
        } else if (!owner.issued(t.token_id, scope.bundle_code(), t.allow_list, t.box_pub)) {
            return std::unexpected(SealError::NotIssued{t.token_id, std::string(scope.word())});
        }
    }
    // An id that matches no token stops the rotation, so a mistyped revocation cannot pass
    // unnoticed while the intended token is kept.
    for (const auto& id : revoke) {
        bool found = std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) { return t.token_id == id; });
        if (!found) return std::unexpected(SealError::TokenNotInVault{id});
    }

    // The check at the top makes this the vault's generation plus one: from 4, the new keys are
    // for 5.
    auto next = ::zv::keys::bundle::FullBundle::generate(bundle.generation + 1);
    auto next_descriptor = next.descriptor(owner.vault(), descriptor.hash(), created_at);

    proto::api::RotationRequest request;
    // The plan fits only the state it was computed from, so both numbers come from the same status
    // as the token list.
    request.from_generation = status.generation;
    request.from_revision = status.revision;

    // Each key's identity is made once for all its records; a key that makes none (never a 32-byte
    // bundle key) is passed as bytes so each record fails in the usual order.
    std::optional<std::expected<crypto::age::Identity, SealError>> secret_id, config_id;
    // Opens one version with the old keys, writes it with the new ones and appends it to the list
    // of its kind. Entries therefore keep the order of the input spans.
    auto reseal = [&](RecordKind kind, const proto::api::SecretVersion& v) -> std::expected<void, SealError> {
        bool secret = kind == RecordKind::Secret;
        auto& id = secret ? secret_id : config_id;
        const auto& key = secret ? bundle.secret_key : bundle.config_key;
        // Made at the first record of a kind, so a vault without configs never parses its config
        // key. A failed result is stored too and not tried again.
        if (!id) id = keys::identity_of(key.view());
        // Generic because k is either an identity or raw key bytes, and its type picks the
        // overload.
        auto open = [&](const auto& k) {
            return secret ? record::open_secret(descriptor, bundle.name_key, k, v)
                          : record::open_config_record(descriptor, bundle.name_key, k, v);
        };
        auto opened = *id ? open(**id) : open(key.view());
        if (!opened) return std::unexpected(opened.error());
        // Borrows next_descriptor and the keys in next, so neither may be moved away while records
        // are still being written.
        record::Writer writer{next_descriptor, next.name_key, secret ? next.secret_writer : next.config_writer};
        auto w = [&]() -> std::expected<record::WrittenRecord, SealError> {
            // The format is dereferenced for a config below, so only a config that has one gets
            // that far.
            if (!opened->value || (!secret && !opened->format)) {
                if (auto ok = writer.check_writer(kind); !ok) return std::unexpected(ok.error());
                return writer.finish(kind, opened->name, std::nullopt, opened->version, opened->written_at);
            }
            if (secret) return writer.secret(opened->name, opened->value->view(), opened->version, opened->written_at);
            return writer.config(opened->name, *opened->format, opened->value->view(), opened->version,
                                 opened->written_at);
        }();
        if (!w) return std::unexpected(w.error());
        (secret ? request.secrets : request.configs).push_back(rotated(v, std::move(*w)));
        return {};
    };
    for (const auto& v : secrets)
        if (auto ok = reseal(RecordKind::Secret, v); !ok) return std::unexpected(ok.error());
    for (const auto& v : configs)
        if (auto ok = reseal(RecordKind::Config, v); !ok) return std::unexpected(ok.error());

    // The skip test matches the first pass, so a token reaching the seal has a known scope and a
    // box key the owner recognised.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (listed(revoke, t.token_id)) continue;
        auto sealed = ::zv::keys::bundle::seal_for_scope(owner, t.box_pub, t.token_id, *t.scope.get(), next);
        if (!sealed) return std::unexpected(SealError(sealed.error()));
        // The allow-list follows its names to the new name key, written or not.
        std::optional<std::vector<proto::ids::NameHmac>> allow;
        // An empty list of names still yields a present, empty allow-list, which differs from
        // having none.
        if (names[i]) {
            allow.emplace();
            for (const auto& name : *names[i])
                allow->push_back(next.name_key.index(RecordKind::Secret, crypto::as_bytes(name)));
        }
        request.tokens.push_back({t.token_id, std::move(*sealed), std::move(allow)});
    }

    // Signs the same descriptor the records were written under; changing it after the resealing
    // would part the two.
    auto signed_descriptor = owner.sign_descriptor(next_descriptor);
    if (!signed_descriptor) return std::unexpected(SealError(signed_descriptor.error()));
    request.descriptor = std::move(*signed_descriptor);
    auto owner_bundle = ::zv::keys::bundle::seal_owner_bundle(owner, next);
    if (!owner_bundle) return std::unexpected(SealError(owner_bundle.error()));
    request.owner_bundle = std::move(*owner_bundle);
    // Passed on as given, in the caller's order and with any duplicates.
    request.revoke.assign(revoke.begin(), revoke.end());
    return Rotation{std::move(request), std::move(next), std::move(next_descriptor)};
}

}  // namespace zv::seal::rotation
