/*
 * Keeps a node's child list as a JSON record and checks the signature on the blob that carries it.
 * parse gives a record sorted by segment without repeats, and the edits keep it so; to_bytes
 * writes the list in whatever order it holds. insert relies on that order for its binary search,
 * while get, remove and set_mode scan from the front. verify builds its input through
 * children_signing_input, so a signer must sign exactly those bytes.
 */
#include "proto/children.hpp"

#include <algorithm>

#include "base/overload.hpp"
#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::children {

namespace {

// Segments never hold a character that needs escaping.
std::string quoted(const std::string& segment) { return "\"" + segment + "\""; }

}  // namespace

std::string ChildrenError::message() const {
    return std::visit(
        base::Overload{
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

json::Result<path::Segment> SegmentCodec::read(const json::Value& v, const std::string& name) {
    if (!v.is_string()) return api::fields::bad(name, "expected a string");
    auto seg = path::Segment::make(v.get_ref<const std::string&>());
    if (!seg) return api::fields::bad(name, seg.error().message());
    return std::move(*seg);
}

json::Result<ChildMode> ChildMode::read_json(const json::Value& value, const std::string& name) {
    namespace fl = api::fields;
    if (!value.is_object()) return fl::bad(name, "expected a mode object");
    const auto& members = value.get_ref<const json::Value::object_t&>();
    // Full field paths for error text: name "mode" and key "kind" give "mode.kind".
    const auto path = [&](std::string_view key) { return name + "." + std::string(key); };
    const auto kind = members.find("kind");
    if (kind == members.end()) return json::fail(json::Code::missing, "missing field \"" + path("kind") + "\"");
    if (!kind->second.is_string()) return fl::bad(path("kind"), "expected a string");
    const std::string& word = kind->second.get_ref<const std::string&>();
    // Other keys beside a derived kind are ignored; a sealed mode carries its key and nothing else.
    if (word == "derived") return derived();
    if (word != "sealed") return fl::bad(path("kind"), "unknown variant `" + word + "`, expected `derived` or `sealed`");
    // Runs before the key_ct lookup, so {"kind":"sealed","key":1} is reported as an unknown field,
    // not as a missing key_ct.
    for (const auto& [key, _] : members) {
        if (key != "kind" && key != "key_ct")
            return json::fail(json::Code::unknown_field,
                              "unknown field \"" + path(key) + "\", expected `kind` or `key_ct`");
    }
    const auto key_ct = members.find("key_ct");
    if (key_ct == members.end()) return json::fail(json::Code::missing, "missing field \"" + path("key_ct") + "\"");
    auto ct = fl::read_value<ids::B64>(key_ct->second, path("key_ct"));
    if (!ct) return std::unexpected(std::move(ct.error()));
    return sealed(std::move(*ct));
}

void ChildMode::write_json(json::Writer& w) const {
    w.begin_object();
    // key_ct() is null for a derived mode, so this one call both picks the branch and fetches the
    // key.
    if (const auto* ct = key_ct()) {
        w.key("kind").value("sealed");
        w.key("key_ct").value(ct->to_base64url());
    } else {
        w.key("kind").value("derived");
    }
    w.end_object();
}

std::expected<ChildrenRecord, ChildrenError> ChildrenRecord::parse(crypto::ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto record = api::fields::read_body<ChildrenRecord>(text);
    // A body that cannot be read is reported before its version is looked at, so InvalidJson wins
    // over UnsupportedVersion.
    if (!record) return std::unexpected(ChildrenError::InvalidJson{std::move(record.error().message)});
    if (record->v != 1) return std::unexpected(ChildrenError::UnsupportedVersion{record->v});
    auto& c = record->children;
    std::stable_sort(c.begin(), c.end(), [](const ChildEntry& a, const ChildEntry& b) { return a.seg < b.seg; });
    // Sorting has put equal segments side by side, so comparing neighbours finds a repeat: b, a, b
    // becomes a, b, b and fails at i = 2. Starting at 1 lets empty and one-entry lists pass.
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i - 1].seg == c[i].seg) return std::unexpected(ChildrenError::Duplicate{c[i].seg.text()});
    }
    return std::move(*record);
}

std::expected<crypto::Secret, ChildrenError> ChildrenRecord::to_bytes() const {
    auto text = api::fields::write_body(*this);
    if (!text) return std::unexpected(ChildrenError::InvalidJson{std::move(text.error().message)});
    return crypto::Secret::take(*text);
}

// The pointer aims into children, so a later insert or remove can leave it dangling.
const ChildEntry* ChildrenRecord::get(const path::Segment& seg) const {
    for (const auto& c : children) {
        if (c.seg == seg) return &c;
    }
    return nullptr;
}

std::expected<void, ChildrenError> ChildrenRecord::insert(ChildEntry entry) {
    // Finds the first entry not below the new segment, which is both the only place an equal one
    // can be and the place to insert: b goes before c in a, c. Needs the list sorted.
    const auto at = std::lower_bound(children.begin(), children.end(), entry.seg,
                                     [](const ChildEntry& c, const path::Segment& s) { return c.seg < s; });
    if (at != children.end() && at->seg == entry.seg) return std::unexpected(ChildrenError::AlreadyChild{entry.seg.text()});
    children.insert(at, std::move(entry));
    return {};
}

std::expected<ChildEntry, ChildrenError> ChildrenRecord::remove(const path::Segment& seg) {
    const auto at = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.seg == seg; });
    if (at == children.end()) return std::unexpected(ChildrenError::NotChild{seg.text()});
    // Moved out first, since erase overwrites or destroys the element. The later entries shift
    // down and keep their order.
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
    // Highest byte first, whatever the host's byte order: version 258 becomes six zero bytes, then
    // 1 and 2.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(version >> (56 - 8 * i));
    // The digest stands in for the ciphertext, so the framed input does not grow with the list.
    const auto digest = crypto::sha256(ct);
    return frame::frame(k_children_label, {vault_id.view(), crypto::ByteView(be, 8), crypto::ByteView(digest)});
}

std::expected<void, integrity::IntegrityError> ChildrenBlob::verify(const ids::VaultId& vault_id,
                                                                    const ids::Key32& owner_sign_pub) const {
    // Rebuilt from the blob's own version and ct, so changing either, or checking under another
    // vault id, makes the signature fail.
    const auto input = children_signing_input(vault_id, version, ct.view());
    return integrity::verify_ed25519(owner_sign_pub, input, sig, "children record");
}

}  // namespace zv::proto::children
