#include "proto/children.hpp"

#include <algorithm>

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::children {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Segments never hold a character that needs escaping.
std::string quoted(const std::string& segment) { return "\"" + segment + "\""; }

}  // namespace

std::string ChildrenError::message() const {
    return std::visit(
        Overload{
            [](const UnsupportedVersion& e) {
                return "children record version " + std::to_string(e.v) + " is not supported";
            },
            [](const Duplicate& e) { return "children record lists " + quoted(e.segment) + " more than once"; },
            [](const AlreadyChild& e) { return quoted(e.segment) + " is already a child of this node"; },
            [](const NotChild& e) { return quoted(e.segment) + " is not a child of this node"; },
            [](const InvalidJson& e) { return "children record is not valid JSON: " + e.message; },
        },
        v_);
}

const ChildEntry* ChildrenRecord::get(const path::Segment& seg) const {
    for (const auto& c : children) {
        if (c.seg == seg) return &c;
    }
    return nullptr;
}

std::expected<void, ChildrenError> ChildrenRecord::insert(ChildEntry entry) {
    const auto at = std::lower_bound(children.begin(), children.end(), entry.seg,
                                     [](const ChildEntry& c, const path::Segment& s) { return c.seg < s; });
    if (at != children.end() && at->seg == entry.seg) return std::unexpected(ChildrenError::AlreadyChild{entry.seg.text()});
    children.insert(at, std::move(entry));
    return {};
}

std::expected<ChildEntry, ChildrenError> ChildrenRecord::remove(const path::Segment& seg) {
    const auto at = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.seg == seg; });
    if (at == children.end()) return std::unexpected(ChildrenError::NotChild{seg.text()});
    ChildEntry out = std::move(*at);
    children.erase(at);
    return out;
}

std::expected<void, ChildrenError> ChildrenRecord::set_mode(const path::Segment& seg, ChildMode mode) {
    const auto at = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.seg == seg; });
    if (at == children.end()) return std::unexpected(ChildrenError::NotChild{seg.text()});
    at->mode = std::move(mode);
    return {};
}

crypto::Bytes children_signing_input(const ids::VaultId& vault_id, std::uint64_t version, crypto::ByteView ct) {
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(version >> (56 - 8 * i));
    const auto digest = crypto::sha256(ct);
    return frame::frame(k_children_label, {vault_id.view(), crypto::ByteView(be, 8), crypto::ByteView(digest)});
}

std::expected<void, integrity::IntegrityError> ChildrenBlob::verify(const ids::VaultId& vault_id,
                                                                    const ids::Key32& owner_sign_pub) const {
    const auto input = children_signing_input(vault_id, version, ct.view());
    return integrity::verify_ed25519(owner_sign_pub, input, sig, "children record");
}

}  // namespace zv::proto::children
