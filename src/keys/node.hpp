#pragma once
// The 32-byte key of one node of a project's environment tree.
#include <expected>
#include <span>

#include "crypto/secret.hpp"
#include "keys/owner.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"

namespace zv::keys::node {

class NodeKey {
public:
    // A new project's root key, or the new key of a node a rekey re-roots.
    static NodeKey generate();
    // `bytes` must be 32 bytes.
    static NodeKey from_bytes(crypto::ByteView bytes);
    // The node-key text of kits and the key store.
    [[nodiscard]] static std::expected<NodeKey, proto::codec::FormatError> from_text(std::string_view text);
    crypto::Secret to_text() const;

    const crypto::Secret& bytes() const noexcept { return key_; }
    crypto::ByteView view() const noexcept { return key_.view(); }

    // "zv/v1/child" with the segment's text.
    NodeKey child(const proto::path::Segment& segment) const;
    // `child` along each segment in order; no segments give a copy of this key.
    NodeKey descend(std::span<const proto::path::Segment> segments) const;
    owner::OwnerKeys owner() const;

    friend bool operator==(const NodeKey& a, const NodeKey& b) noexcept { return a.key_ == b.key_; }

private:
    explicit NodeKey(crypto::Secret key) : key_(std::move(key)) {}
    crypto::Secret key_;
};

// The node key of a node-key text, trimmed of white space at both ends first.
[[nodiscard]] std::expected<NodeKey, proto::codec::FormatError> decode_node_key(std::string_view text);

}  // namespace zv::keys::node
