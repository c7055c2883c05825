/*
 * Packs a generation's keys into a fixed binary layout, seals that to a recipient's box key, and
 * unpacks it again under checks. Sealing runs from a FullBundle, narrowed by for_scope when a
 * token is the recipient, through encode and plaintext to seal_to; owner and token bundles are
 * then signed over the ciphertext. Opening unseals, compares the header with what the caller
 * expects, then the exact length, and only then builds keys. Both directions depend on the same
 * byte offsets, the order of Bundle::keys and the counts of key_count, so these must change
 * together.
 */
#include "keys/bundle.hpp"

#include <algorithm>
#include <array>

#include "base/overload.hpp"
#include "crypto/sodium.hpp"
#include "keys/random.hpp"

namespace zv::keys::bundle {

namespace {

// Reads a big-endian integer, the inverse of the shift loop in plaintext: bytes 00 00 01 02 give
// 258. Widening before the shift keeps a high first byte out of the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

crypto::Key32 raw(const proto::ids::Key32& k) { return k.bytes(); }

[[nodiscard]] std::expected<crypto::Bytes, KeyError> seal_to(const proto::ids::Key32& recipient, const crypto::Secret& plain) {
    auto sealed = crypto::box_seal_checked(raw(recipient), plain.view());
    if (!sealed) return std::unexpected(KeyError::Encrypt{std::string(k_sealed_box)});
    return std::move(*sealed);
}

// The opened plaintext, wiped on every exit.
[[nodiscard]] std::expected<crypto::Secret, KeyError> unseal(const crypto::Secret& box, crypto::ByteView sealed) {
    auto plain = crypto::box_seal_open(crypto::x25519_base(box), box, sealed);
    if (!plain) return std::unexpected(KeyError::Unseal{});
    return std::move(*plain);
}

// The checks shared by bundles and child keys: something, the format version, the header.
std::optional<KeyError> check_header(const crypto::Secret& p) {
    // The order matters: the version byte may be read only once the text is known not to be empty,
    // and it is judged before the length, so another version is reported as such even when its
    // header is shorter.
    if (p.empty()) return KeyError::ShortHeader{};
    if (p[0] != k_format_version) return KeyError::VersionNotKnown{p[0]};
    if (p.size() < k_header_len) return KeyError::ShortHeader{};
    return std::nullopt;
}

// The caller must ensure that `at` plus the expected length lies inside `p`. The ids compared at 2
// and 18 end by byte 34, within the 38 that check_header guarantees.
bool equal_at(const crypto::Secret& p, std::size_t at, crypto::ByteView expected) {
    return std::equal(expected.begin(), expected.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
}

// Key 2, for example, covers bytes 102 to 133. The view borrows from `p`, and the range is not
// checked here, so callers compare the size with plaintext_len first.
crypto::ByteView key_at(const crypto::Secret& p, std::size_t i) {
    return p.view().subspan(k_header_len + i * k_key_len, k_key_len);
}

}  // namespace

std::string_view kind_name(BundleKind kind) noexcept {
    switch (kind) {
        case BundleKind::Names: return "names";
        case BundleKind::Append: return "append";
        case BundleKind::Config: return "config";
        case BundleKind::ConfigWrite: return "config-write";
        case BundleKind::Read: return "read";
        case BundleKind::Full: return "full";
        case BundleKind::Child: return "child";
    }
    // Reached only by a value outside the enumerators, which a cast from a byte can produce.
    return "unknown";
}

// These counts fix the one length open_bundle accepts for each kind: names is 38 + 32 = 70 bytes,
// full is 38 + 5 * 32 = 198. They must equal the number of views Bundle::keys returns for the same
// kind.
std::size_t key_count(BundleKind kind) noexcept {
    switch (kind) {
        case BundleKind::Names: return 1;
        case BundleKind::Append: return 3;
        case BundleKind::Config: return 2;
        case BundleKind::ConfigWrite: return 3;
        case BundleKind::Read: return 3;
        case BundleKind::Full: return 5;
        case BundleKind::Child: return 1;
    }
    return 0;
}

BundleKind kind_for_scope(proto::api::Scope scope) noexcept {
    switch (scope.value()) {
        case proto::api::Scope::Meta: return BundleKind::Names;
        case proto::api::Scope::Append: return BundleKind::Append;
        case proto::api::Scope::Read: return BundleKind::Read;
        case proto::api::Scope::Admin: return BundleKind::Full;
        case proto::api::Scope::Config: return BundleKind::Config;
        case proto::api::Scope::ConfigWrite: return BundleKind::ConfigWrite;
    }
    // The fallback is the kind with the fewest secrets, the name key alone.
    return BundleKind::Names;
}

// Only the generation number comes from the caller; every key is drawn fresh, so two calls with
// the same number give unrelated bundles.
FullBundle FullBundle::generate(std::uint32_t generation) {
    auto name = name_key::NameKey::from_bytes(random::random_bytes<32>().view());
    crypto::Secret secret_key = random::random_bytes<32>();
    crypto::Secret config_key = random::random_bytes<32>();
    auto secret_writer = writer::WriterKey::generate();
    auto config_writer = writer::WriterKey::generate();
    return FullBundle{std::move(name), std::move(secret_key), std::move(config_key), std::move(secret_writer),
                      std::move(config_writer), generation};
}

// Only the public halves of the four key pairs enter the descriptor; the name key has no
// counterpart in it. The result satisfies matches() on this same bundle.
proto::descriptor::Descriptor FullBundle::descriptor(const proto::ids::VaultId& vault,
                                                     const proto::ids::Hash32& prev_hash,
                                                     std::uint64_t created_at) const {
    proto::descriptor::Descriptor d;
    d.vault_id = vault;
    d.generation = generation;
    d.vault_pub = x25519_public(secret_key);
    d.config_pub = x25519_public(config_key);
    d.secret_writer_pub = secret_writer.public_key();
    d.config_writer_pub = config_writer.public_key();
    d.prev_hash = prev_hash;
    d.created_at = created_at;
    return d;
}

// The vault id, previous hash and creation time are not compared, so a match says nothing about
// them.
bool FullBundle::matches(const proto::descriptor::Descriptor& d) const {
    return generation == d.generation && x25519_public(secret_key) == d.vault_pub &&
           x25519_public(config_key) == d.config_pub && secret_writer.public_key() == d.secret_writer_pub &&
           config_writer.public_key() == d.config_writer_pub;
}

// Copies the chosen keys, so the result stays usable after this bundle is gone.
Bundle FullBundle::for_scope(proto::api::Scope scope) const {
    switch (kind_for_scope(scope)) {
        case BundleKind::Names: return Bundle::Names{name_key, generation};
        case BundleKind::Append: return Bundle::Append{name_key, secret_writer, config_writer, generation};
        case BundleKind::Config: return Bundle::Config{name_key, config_key, generation};
        case BundleKind::ConfigWrite: return Bundle::ConfigWrite{name_key, config_key, config_writer, generation};
        case BundleKind::Read: return Bundle::Read{name_key, secret_key, config_key, generation};
        // Only the admin scope gets here, since kind_for_scope never returns Child.
        default: return FullBundle(*this);
    }
}

// Child has no branch because it is not an alternative of the variant: a lone node key is never
// held as a Bundle.
BundleKind Bundle::kind() const noexcept {
    return std::visit(base::Overload{
                          [](const Names&) { return BundleKind::Names; },
                          [](const Append&) { return BundleKind::Append; },
                          [](const Config&) { return BundleKind::Config; },
                          [](const ConfigWrite&) { return BundleKind::ConfigWrite; },
                          [](const Read&) { return BundleKind::Read; },
                          [](const Full&) { return BundleKind::Full; },
                      },
                      v_);
}

std::uint32_t Bundle::generation() const noexcept {
    return std::visit([](const auto& b) { return b.generation; }, v_);
}

// The spelled-out return type is needed: a plain lambda would return a copy, and the reference
// handed out would dangle.
const name_key::NameKey& Bundle::name_key() const noexcept {
    return std::visit([](const auto& b) -> const name_key::NameKey& { return b.name_key; }, v_);
}

// The pointer refers into this bundle and must not outlive it. Null means the kind lacks the key,
// which keys() and matches() use to skip it.
const crypto::Secret* Bundle::secret_key() const noexcept {
    if (const auto* r = get_if<Read>()) return &r->secret_key;
    if (const auto* f = get_if<Full>()) return &f->secret_key;
    return nullptr;
}

const crypto::Secret* Bundle::config_key() const noexcept {
    if (const auto* c = get_if<Config>()) return &c->config_key;
    if (const auto* c = get_if<ConfigWrite>()) return &c->config_key;
    if (const auto* r = get_if<Read>()) return &r->config_key;
    if (const auto* f = get_if<Full>()) return &f->config_key;
    return nullptr;
}

const writer::WriterKey* Bundle::secret_writer() const noexcept {
    if (const auto* a = get_if<Append>()) return &a->secret_writer;
    if (const auto* f = get_if<Full>()) return &f->secret_writer;
    return nullptr;
}

const writer::WriterKey* Bundle::config_writer() const noexcept {
    if (const auto* a = get_if<Append>()) return &a->config_writer;
    if (const auto* c = get_if<ConfigWrite>()) return &c->config_writer;
    if (const auto* f = get_if<Full>()) return &f->config_writer;
    return nullptr;
}

// Skipping absent keys closes the gaps, so a key's index depends on the kind: the config key is at
// 1 in a config bundle but at 2 in a read bundle. open_bundle relies on these positions. The views
// own nothing, so the bundle must outlive the list.
std::vector<crypto::ByteView> Bundle::keys() const {
    std::vector<crypto::ByteView> out{name_key().bytes().view()};
    // Plaintext order: name key, secret key, config key, secret writer, config writer.
    if (const auto* k = secret_key()) out.push_back(k->view());
    if (const auto* k = config_key()) out.push_back(k->view());
    // A writer travels as its seed, from which open_bundle rebuilds it with from_seed.
    if (const auto* w = secret_writer()) out.push_back(w->seed().view());
    if (const auto* w = config_writer()) out.push_back(w->seed().view());
    return out;
}

// An absent key is passed over rather than counted as a mismatch, so a subset can match the
// descriptor of its full bundle.
bool Bundle::matches(const proto::descriptor::Descriptor& d) const {
    if (generation() != d.generation) return false;
    if (const auto* k = secret_key(); k && x25519_public(*k) != d.vault_pub) return false;
    if (const auto* k = config_key(); k && x25519_public(*k) != d.config_pub) return false;
    if (const auto* w = secret_writer(); w && w->public_key() != d.secret_writer_pub) return false;
    if (const auto* w = config_writer(); w && w->public_key() != d.config_writer_pub) return false;
    return true;
}

// Moves the secrets out, hence the call on an expiring bundle. On any other kind std::get throws
// std::bad_variant_access.
FullBundle Bundle::take_full() && { return std::move(std::get<Full>(v_)); }

// The layout is version at 0, kind at 1, vault id at 2, token id at 18, generation at 34 and keys
// from 38. Each view must be exactly 32 bytes, because the buffer is sized from the number of keys
// while the copy advances by each view's own length.
crypto::Secret plaintext(std::uint8_t kind_code, const proto::ids::VaultId& vault, const proto::ids::TokenId& token,
                         std::uint32_t generation, std::span<const crypto::ByteView> keys) {
    crypto::Secret p(k_header_len + k_key_len * keys.size());
    p[0] = k_format_version;
    p[1] = kind_code;
    std::copy(vault.bytes().begin(), vault.bytes().end(), p.data() + 2);
    std::copy(token.bytes().begin(), token.bytes().end(), p.data() + 18);
    // The shifts run 24, 16, 8, 0, so the high byte comes first: generation 258 is stored as 00 00
    // 01 02.
    for (int i = 0; i < 4; ++i) p[34 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(generation >> (24 - 8 * i));
    std::size_t at = k_header_len;
    for (crypto::ByteView k : keys) {
        std::copy(k.begin(), k.end(), p.data() + at);
        at += k.size();
    }
    return p;
}

// Kind, generation and keys all come from the same bundle, which keeps the code and the length in
// agreement.
crypto::Secret encode(const Bundle& bundle, const proto::ids::VaultId& vault, const proto::ids::TokenId& token) {
    std::vector<crypto::ByteView> keys = bundle.keys();
    return plaintext(static_cast<std::uint8_t>(bundle.kind()), vault, token, bundle.generation(), keys);
}

[[nodiscard]] std::expected<proto::api::SignedBundle, KeyError> seal_owner_bundle(const owner::OwnerKeys& owner,
                                                                    const FullBundle& full) {
    const proto::ids::TokenId zero_token;
    auto sealed = seal_to(owner.box_pub(), encode(Bundle(full), owner.vault(), zero_token));
    if (!sealed) return std::unexpected(sealed.error());
    // Signing must precede the return, which moves the ciphertext away. The generation signed is
    // the one encoded inside.
    proto::ids::Sig64 sig = owner.sign_bundle(zero_token, proto::api::k_owner_bundle_code, full.generation, *sealed);
    return proto::api::SignedBundle{proto::ids::B64(std::move(*sealed)), sig};
}

[[nodiscard]] std::expected<proto::api::SignedBundle, KeyError> seal_for_scope(const owner::OwnerKeys& owner,
                                                                 const proto::ids::Key32& token_box_pub,
                                                                 const proto::ids::TokenId& token,
                                                                 proto::api::Scope scope, const FullBundle& full) {
    // The subset is taken before encryption, so the token's ciphertext holds no key outside its
    // scope. The token id goes into both the plaintext and the signature.
    auto sealed = seal_to(token_box_pub, encode(full.for_scope(scope), owner.vault(), token));
    if (!sealed) return std::unexpected(sealed.error());
    proto::ids::Sig64 sig = owner.sign_bundle(token, scope.bundle_code(), full.generation, *sealed);
    return proto::api::SignedBundle{proto::ids::B64(std::move(*sealed)), sig};
}

// Shares the bundle layout, but returns the bare ciphertext without a signature. The zero token id
// and generation are exactly what open_child_key insists on.
[[nodiscard]] std::expected<crypto::Bytes, KeyError> seal_child_key(const proto::ids::Key32& recipient,
                                                      const proto::ids::VaultId& vault, const node::NodeKey& child) {
    std::array<crypto::ByteView, 1> keys{child.view()};
    return seal_to(recipient, plaintext(static_cast<std::uint8_t>(BundleKind::Child), vault, proto::ids::TokenId(),
                                        0, keys));
}

// `vault`, `token` and `generation` are what the caller expects, not hints: a plaintext naming
// others is refused. For an owner bundle the token id must be the zero one.
[[nodiscard]] std::expected<Bundle, KeyError> open_bundle(const crypto::Secret& box, crypto::ByteView sealed,
                                            const proto::ids::VaultId& vault, const proto::ids::TokenId& token,
                                            std::uint32_t generation) {
    auto opened = unseal(box, sealed);
    if (!opened) return std::unexpected(opened.error());
    const crypto::Secret& p = *opened;
    if (auto e = check_header(p)) return std::unexpected(*e);
    std::uint8_t code = p[1];
    // A child key is never a bundle, whatever else it names.
    if (code == static_cast<std::uint8_t>(BundleKind::Child))
        return std::unexpected(KeyError::WrongKind{"token or owner", "child"});
    if (!equal_at(p, 2, vault.view())) return std::unexpected(KeyError::Mismatch{BundleField::VaultId});
    if (!equal_at(p, 18, token.view())) return std::unexpected(KeyError::Mismatch{BundleField::TokenId});
    if (be32(p.data() + 34) != generation) return std::unexpected(KeyError::Mismatch{BundleField::Generation});
    // Must come before the cast and the length check. Child was refused above, so this catches 0
    // and anything from 8 up.
    if (code < 1 || code > 6) return std::unexpected(KeyError::KindNotKnown{code});
    auto kind = static_cast<BundleKind>(code);
    // The length must be exact, so trailing bytes are refused too. The error counts key bytes
    // only: a config text of 134 bytes instead of 102 reports 96. The subtraction cannot wrap, as
    // check_header ensured at least 38 bytes.
    if (p.size() != plaintext_len(kind))
        return std::unexpected(KeyError::BadLength{std::string(kind_name(kind)), p.size() - k_header_len});

    auto name = [&] { return name_key::NameKey::from_bytes(key_at(p, 0)); };
    auto box_key = [&](std::size_t i) { return crypto::Secret(key_at(p, i)); };
    auto writer = [&](std::size_t i) { return writer::WriterKey::from_seed(key_at(p, i)); };
    // The indexes follow the order of Bundle::keys for each kind; a swap here would still compile
    // wherever two neighbours have the same type.
    switch (kind) {
        case BundleKind::Names: return Bundle::Names{name(), generation};
        case BundleKind::Append: return Bundle::Append{name(), writer(1), writer(2), generation};
        case BundleKind::Config: return Bundle::Config{name(), box_key(1), generation};
        case BundleKind::ConfigWrite: return Bundle::ConfigWrite{name(), box_key(1), writer(2), generation};
        case BundleKind::Read: return Bundle::Read{name(), box_key(1), box_key(2), generation};
        // Only Full is left, given the range check above.
        default: return FullBundle{name(), box_key(1), box_key(2), writer(3), writer(4), generation};
    }
}

[[nodiscard]] std::expected<node::NodeKey, KeyError> open_child_key(const crypto::Secret& box, crypto::ByteView sealed,
                                                      const proto::ids::VaultId& vault) {
    auto opened = unseal(box, sealed);
    if (!opened) return std::unexpected(opened.error());
    const crypto::Secret& p = *opened;
    if (auto e = check_header(p)) return std::unexpected(*e);
    std::uint8_t code = p[1];
    // A real bundle kind is named in the error, while 0 or a code above 7 falls to the next check
    // as "unknown".
    if (code >= 1 && code <= 6)
        return std::unexpected(KeyError::WrongKind{"child", std::string(kind_name(static_cast<BundleKind>(code)))});
    if (code != static_cast<std::uint8_t>(BundleKind::Child)) return std::unexpected(KeyError::WrongKind{"child", "unknown"});
    if (!equal_at(p, 2, vault.view())) return std::unexpected(KeyError::Mismatch{BundleField::VaultId});
    // Bytes 18 to 33 are the token id, which a child key leaves at zero.
    if (!std::all_of(p.begin() + 18, p.begin() + 34, [](std::uint8_t b) { return b == 0; }))
        return std::unexpected(KeyError::Mismatch{BundleField::TokenId});
    if (be32(p.data() + 34) != 0) return std::unexpected(KeyError::Mismatch{BundleField::Generation});
    // Exactly one key, so 70 bytes in all.
    if (p.size() != plaintext_len(BundleKind::Child))
        return std::unexpected(KeyError::BadLength{"child", p.size() - k_header_len});
    return node::NodeKey::from_bytes(key_at(p, 0));
}

}  // namespace zv::keys::bundle
