/*
 * Derives a tree of node keys from a single root: a child key comes from its parent's key and the
 * segment's text, so any node below can be recomputed from a key above it. A node key is then the
 * one input from which owner() makes that vault's keys.
 */
#include "keys/node.hpp"

#include "keys/kdf.hpp"
#include "keys/random.hpp"

namespace zv::keys::node {

NodeKey NodeKey::generate() { return NodeKey(random::random_bytes<32>()); }

NodeKey NodeKey::from_bytes(crypto::ByteView bytes) { return NodeKey(crypto::Secret(bytes)); }

std::expected<NodeKey, proto::codec::FormatError> NodeKey::from_text(std::string_view text) {
    return decode_node_key(text);
}

crypto::Secret NodeKey::to_text() const { return proto::codec::encode_checked(proto::codec::k_key_prefix, view()); }

NodeKey NodeKey::child(const proto::path::Segment& segment) const {
    return NodeKey(kdf::derive_labelled(view(), kdf::k_child, {crypto::as_bytes(segment.text())}));
}

NodeKey NodeKey::descend(std::span<const proto::path::Segment> segments) const {
    NodeKey key = *this;
    // Order matters: segments a, b give child(a).child(b), which is a different key from b, a.
    for (const auto& s : segments) key = key.child(s);  // each replaced key wipes itself
    return key;
}

owner::OwnerKeys NodeKey::owner() const {
    // Separate labels keep the signing seed, box secret and grant key distinct although all three
    // start from the same node key.
    SigningKey sign = SigningKey::from_seed(kdf::derive_labelled(view(), kdf::k_owner_sign).view());
    return owner::OwnerKeys(std::move(sign), kdf::derive_labelled(view(), kdf::k_owner_box),
                            kdf::derive_labelled(view(), kdf::k_owner_grant));
}

std::expected<NodeKey, proto::codec::FormatError> decode_node_key(std::string_view text) {
    auto bytes = proto::codec::decode_node_key_bytes(text);
    if (!bytes) return std::unexpected(bytes.error());
    return NodeKey::from_bytes(bytes->view());
}

}  // namespace zv::keys::node
