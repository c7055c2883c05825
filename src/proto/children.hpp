#pragma once
// A node's child list: the opened record, its edits, and the sealed, signed blob that travels.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proto/api_fields.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"
#include "proto/path.hpp"

namespace zv::proto::children {

struct ChildrenErrorCases {
    struct UnsupportedVersion {
        std::uint32_t v = 0;
        friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
    };
    struct Duplicate {
        std::string segment;
        friend bool operator==(const Duplicate&, const Duplicate&) = default;
    };
    struct AlreadyChild {
        std::string segment;
        friend bool operator==(const AlreadyChild&, const AlreadyChild&) = default;
    };
    struct NotChild {
        std::string segment;
        friend bool operator==(const NotChild&, const NotChild&) = default;
    };
    struct InvalidJson {
        std::string message;
        friend bool operator==(const InvalidJson&, const InvalidJson&) = default;
    };
    using Variant = std::variant<UnsupportedVersion, Duplicate, AlreadyChild, NotChild, InvalidJson>;
};

class ChildrenError : public base::OneOf<ChildrenErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

// How a child's node key is obtained: derived from the parent's key, or its own key sealed here.
struct ChildMode {
    struct Derived {
        friend bool operator==(const Derived&, const Derived&) = default;
    };
    struct Sealed {
        ids::B64 key_ct;
        friend bool operator==(const Sealed&, const Sealed&) = default;
    };
    std::variant<Derived, Sealed> v;

    static ChildMode derived() { return ChildMode{Derived{}}; }
    static ChildMode sealed(ids::B64 key_ct) { return ChildMode{Sealed{std::move(key_ct)}}; }
    bool is_derived() const noexcept { return std::holds_alternative<Derived>(v); }
    // {"kind":"derived"} or {"kind":"sealed","key_ct":...}.
    static json::Result<ChildMode> read_json(const json::Value& value, const std::string& name);
    void write_json(json::Writer& w) const;
    // The sealed key, when the mode is sealed.
    const ids::B64* key_ct() const noexcept {
        const auto* s = std::get_if<Sealed>(&v);
        return s ? &s->key_ct : nullptr;
    }
    friend bool operator==(const ChildMode&, const ChildMode&) = default;
};

// A segment as a JSON string, read by the segment rule.
struct SegmentCodec {
    static json::Result<path::Segment> read(const json::Value& v, const std::string& name);
    static void write(json::Writer& w, const path::Segment& seg) { w.value(seg.text()); }
};

struct ChildEntry {
    // A placeholder until read or set: a segment has no empty value.
    path::Segment seg = path::Segment::make("x").value();
    std::int64_t created_at = 0;
    ChildMode mode;
    friend bool operator==(const ChildEntry&, const ChildEntry&) = default;

    static constexpr api::fields::Keys k_keys = api::fields::Keys::Refuse;
    static void fields(auto& self, auto& f) {
        f("seg", self.seg, api::fields::Required, SegmentCodec{});
        f("created_at", self.created_at);
        f("mode", self.mode);
    }
};

struct ChildrenRecord {
    std::uint32_t v = 1;
    // Sorted by segment text, each segment once.
    std::vector<ChildEntry> children;

    friend bool operator==(const ChildrenRecord&, const ChildrenRecord&) = default;

    static constexpr api::fields::Keys k_keys = api::fields::Keys::Refuse;
    static void fields(auto& self, auto& f) {
        f("v", self.v);
        f("children", self.children);
    }

    static ChildrenRecord empty() { return ChildrenRecord{}; }
    // Reads the opened plaintext; sorts the children and refuses a segment listed twice.
    [[nodiscard]] static std::expected<ChildrenRecord, ChildrenError> parse(crypto::ByteView bytes);
    // The plaintext, compact JSON in the record's order. Secret: it may carry sealed keys.
    [[nodiscard]] std::expected<crypto::Secret, ChildrenError> to_bytes() const;

    const ChildEntry* get(const path::Segment& seg) const;
    [[nodiscard]] std::expected<void, ChildrenError> insert(ChildEntry entry);
    [[nodiscard]] std::expected<ChildEntry, ChildrenError> remove(const path::Segment& seg);
    [[nodiscard]] std::expected<void, ChildrenError> set_mode(const path::Segment& seg, ChildMode mode);
};

inline constexpr std::string_view k_children_label = "zv/v1/children";
inline constexpr std::size_t k_children_signing_input_len = 71;

crypto::Bytes children_signing_input(const ids::VaultId& vault_id, std::uint64_t version, crypto::ByteView ct);

// The sealed and signed list as the server keeps it.
struct ChildrenBlob {
    std::uint64_t version = 0;
    ids::B64 ct;
    ids::Sig64 sig{};

    friend bool operator==(const ChildrenBlob&, const ChildrenBlob&) = default;

    static void fields(auto& self, auto& f) {
        f("version", self.version);
        f("ct", self.ct);
        f("sig", self.sig);
    }

    [[nodiscard]] std::expected<void, integrity::IntegrityError> verify(const ids::VaultId& vault_id,
                                                          const ids::Key32& owner_sign_pub) const;
};

}  // namespace zv::proto::children
