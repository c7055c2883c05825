// state.toml: touched times, audit heads, vaults without expiry, pins and an unfinished rekey.
#include "state/state.hpp"
#include "state/rekey.hpp"
#include "state/toml.hpp"

namespace zv::state {

namespace {

using Result = std::expected<void, Fault>;

const Reader::Field<proto::audit::ChainHead> k_head_fields[] = {
    {"seq", true,
     [](Reader& r, const toml::node& v, proto::audit::ChainHead& h) -> Result {
         auto n = r.u64(v);
         if (!n) return std::unexpected(n.error());
         h.seq = *n;
         return {};
     }},
    {"hash", true,
     [](Reader& r, const toml::node& v, proto::audit::ChainHead& h) -> Result {
         auto hash = r.hex<proto::ids::Hash32>(v);
         if (!hash) return std::unexpected(hash.error());
         h.hash = *hash;
         return {};
     }},
};

const Reader::Field<vault::DescriptorPin> k_descriptor_fields[] = {
    {"generation", true,
     [](Reader& r, const toml::node& v, vault::DescriptorPin& d) -> Result {
         // The generation is 32 bits wide, so its largest value, 4294967295, fits a signed TOML
         // integer and write can use std::to_string without a range check.
         auto n = r.u32(v);
         if (!n) return std::unexpected(n.error());
         d.generation = *n;
         return {};
     }},
    {"hash", true,
     [](Reader& r, const toml::node& v, vault::DescriptorPin& d) -> Result {
         auto hash = r.hex<proto::ids::Hash32>(v);
         if (!hash) return std::unexpected(hash.error());
         d.hash = *hash;
         return {};
     }},
};

// The highest version seen per name index; a bad index is refused at its key.
Result versions(Reader& r, const toml::node& v, std::map<proto::ids::NameHmac, std::uint64_t>& out) {
    out.clear();
    return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
        // The key is decoded before the value is read, so an entry with both a bad index and a bad
        // number reports the index.
        auto index = proto::ids::NameHmac::from_hex(k.str());
        if (!index) return std::unexpected(r.fault(k, index.error().message()));
        auto n = r.u64(e);
        if (!n) return std::unexpected(n.error());
        out[*index] = *n;
        return {};
    });
}

// Unlike in versions, the key here is plain text and the value is the hexadecimal id, so a bad id
// is reported at the value.
const Reader::Field<vault::ChildrenPin> k_children_fields[] = {
    {"version", true,
     [](Reader& r, const toml::node& v, vault::ChildrenPin& c) -> Result {
         auto n = r.u64(v);
         if (!n) return std::unexpected(n.error());
         c.version = *n;
         return {};
     }},
    {"ids", false,
     [](Reader& r, const toml::node& v, vault::ChildrenPin& c) -> Result {
         c.ids.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
             auto id = r.hex<proto::ids::VaultId>(e);
             if (!id) return std::unexpected(id.error());
             c.ids[std::string(k.str())] = *id;
             return {};
         });
     }},
};

// Both rows are flagged false, so a token table that gives neither key keeps the defaults of
// TokenPin.
const Reader::Field<vault::TokenPin> k_token_fields[] = {
    {"expires_at", false,
     [](Reader& r, const toml::node& v, vault::TokenPin& t) -> Result {
         auto n = r.i64(v);
         if (!n) return std::unexpected(n.error());
         t.expires_at = *n;
         return {};
     }},
    {"revoked", false,
     [](Reader& r, const toml::node& v, vault::TokenPin& t) -> Result {
         auto b = r.boolean(v);
         if (!b) return std::unexpected(b.error());
         t.revoked = *b;
         return {};
     }},
};

const Reader::Field<vault::RevokedPin> k_revoked_fields[] = {
    {"version", true,
     [](Reader& r, const toml::node& v, vault::RevokedPin& p) -> Result {
         auto n = r.u64(v);
         if (!n) return std::unexpected(n.error());
         p.version = *n;
         return {};
     }},
    {"hash", true,
     [](Reader& r, const toml::node& v, vault::RevokedPin& p) -> Result {
         auto hash = r.hex<proto::ids::Hash32>(v);
         if (!hash) return std::unexpected(hash.error());
         p.hash = *hash;
         return {};
     }},
};

// The descriptor, children and revoked pins are set only after their whole record has been read. A
// key that is absent leaves its pin unset, which write later tests before it emits a section.
const Reader::Field<vault::Pins> k_pins_fields[] = {
    {"descriptor", false,
     [](Reader& r, const toml::node& v, vault::Pins& p) -> Result {
         vault::DescriptorPin d;
         if (auto ok = r.record<vault::DescriptorPin>(v, "DescriptorPin", k_descriptor_fields, d, true); !ok)
             return ok;
         p.descriptor = d;
         // Secrets and configs share one form, a table from name index to version, so both rows
         // hand their own map to versions.
         return {};
     }},
    {"secrets", false, [](Reader& r, const toml::node& v, vault::Pins& p) { return versions(r, v, p.secrets); }},
    {"configs", false, [](Reader& r, const toml::node& v, vault::Pins& p) { return versions(r, v, p.configs); }},
    {"children", false,
     [](Reader& r, const toml::node& v, vault::Pins& p) -> Result {
         vault::ChildrenPin c;
         if (auto ok = r.record<vault::ChildrenPin>(v, "ChildrenPin", k_children_fields, c, true); !ok) return ok;
         p.children = std::move(c);
         return {};
     }},
    {"revoked", false,
     [](Reader& r, const toml::node& v, vault::Pins& p) -> Result {
         vault::RevokedPin pin;
         if (auto ok = r.record<vault::RevokedPin>(v, "RevokedPin", k_revoked_fields, pin, true); !ok) return ok;
         p.revoked = pin;
         return {};
     }},
    {"tokens", false,
     [](Reader& r, const toml::node& v, vault::Pins& p) -> Result {
         p.tokens.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
             // Token ids are table keys, so a bad one is reported at the key, before its record is
             // read.
             auto id = proto::ids::TokenId::from_hex(k.str());
             if (!id) return std::unexpected(r.fault(k, id.error().message()));
             vault::TokenPin t;
             if (auto ok = r.record<vault::TokenPin>(e, "TokenPin", k_token_fields, t, true); !ok) return ok;
             p.tokens[*id] = t;
             return {};
         });
     }},
};

// No row is flagged true, so a section that is absent leaves its member empty. That is how a state
// without a rekey comes back with rekey unset.
const Reader::Field<StateFile> k_state_fields[] = {
    {"touched", false,
     [](Reader& r, const toml::node& v, StateFile& s) -> Result {
         s.touched.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
             auto t = r.i64(e);
             if (!t) return std::unexpected(t.error());
             // The vault key stays text here, as in audit and pins below; of the table keys in
             // this format only name indexes and token ids are decoded.
             s.touched[std::string(k.str())] = *t;
             return {};
         });
     }},
    {"audit", false,
     [](Reader& r, const toml::node& v, StateFile& s) -> Result {
         s.audit.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
             proto::audit::ChainHead head;
             if (auto ok = r.record<proto::audit::ChainHead>(e, "ChainHead", k_head_fields, head, true); !ok)
                 return ok;
             s.audit[std::string(k.str())] = head;
             return {};
         });
     }},
    {"no_expiry", false,
     [](Reader& r, const toml::node& v, StateFile& s) -> Result {
         s.no_expiry.clear();
         return r.seq(v, [&](const toml::node& e) -> Result {
             auto text = r.string(e);
             if (!text) return std::unexpected(text.error());
             // Duplicates collapse in the set, so a list of a, b, a is held as two entries and
             // written back as a, b.
             s.no_expiry.insert(std::move(*text));
             return {};
         });
     }},
    {"pins", false,
     [](Reader& r, const toml::node& v, StateFile& s) -> Result {
         s.pins.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> Result {
             vault::Pins pins;
             if (auto ok = r.record<vault::Pins>(e, "Pins", k_pins_fields, pins, true); !ok) return ok;
             s.pins[std::string(k.str())] = std::move(pins);
             return {};
         });
     }},
    {"rekey", false,
     [](Reader& r, const toml::node& v, StateFile& s) -> Result {
         // The plan is read with the same reader, and rekey is set only once read_rekey has
         // returned a complete plan.
         auto plan = read_rekey(r, v);
         if (!plan) return std::unexpected(plan.error());
         s.rekey = std::move(*plan);
         return {};
     }},
};

// The blank line is unconditional, unlike in config.toml, because write puts the no_expiry line
// into the text before its first section.
void section(std::string& out, const std::string& header, const std::string& body) {
    out += "\n";
    out += header;
    out += body;
}

// Builds the body lines only; the caller adds the header. The argument where does not reach the
// text: it names the place of a version that toml_integer refuses.
[[nodiscard]] std::expected<std::string, WriteError> version_lines(const std::map<proto::ids::NameHmac, std::uint64_t>& versions,
                                                     const std::string& where) {
    std::string body;
    for (const auto& [index, version] : versions) {
        // A hexadecimal key is a valid bare TOML key, so it is written without toml_key.
        const std::string key = index.to_hex();
        // Versions are unsigned 64-bit while TOML integers are signed, so 2^63 - 1 is still
        // written and 2^63 is an error.
        auto n = toml_integer(version, where + "." + key);
        if (!n) return n;
        body += key + " = " + *n + "\n";
    }
    return body;
}

// Builds the whole text in memory and returns at the first error, so a caller gets no partial
// file. The failed results have the function's own return type and are returned as they are.
[[nodiscard]] std::expected<std::string, WriteError> write(const StateFile& state) {
    // The copy keeps the set's byte order, so the same set gives the same line whatever order its
    // ids were added in.
    std::vector<std::string> expiring(state.no_expiry.begin(), state.no_expiry.end());
    auto no_expiry = toml_string_array(expiring);
    if (!no_expiry) return no_expiry;
    // This top-level key has to come before all sections; after a header such as [touched] TOML
    // would read it as an entry of that table.
    std::string out = "no_expiry = " + *no_expiry + "\n";

    std::string touched;
    for (const auto& [vault, time] : state.touched) {
        // Vault ids are held as plain text in the state, so they go through toml_key, which can
        // fail, and not straight into the line.
        auto key = toml_key(vault);
        if (!key) return key;
        // Times are signed 64-bit, the same range as a TOML integer, so std::to_string is enough
        // here.
        touched += *key + " = " + std::to_string(time) + "\n";
    }
    // Written even when there are no times, leaving an empty table.
    section(out, "[touched]\n", touched);

    // With at least one head the headers below imply the audit table, so the bare header is needed
    // only for an empty map.
    if (state.audit.empty()) section(out, "[audit]\n", "");
    for (const auto& [vault, head] : state.audit) {
        auto header = toml_header({"audit", vault});
        if (!header) return header;
        // The joined text, such as "audit." with the vault and ".seq", only labels the number in
        // an error.
        auto seq = toml_integer(head.seq, "audit." + vault + ".seq");
        if (!seq) return seq;
        section(out, *header, "seq = " + *seq + "\nhash = \"" + head.hash.to_hex() + "\"\n");
    }

    if (state.pins.empty()) section(out, "[pins]\n", "");
    for (const auto& [vault, pins] : state.pins) {
        // An unset pin gets no section, which keeps it apart from a pin whose generation is 0 when
        // the file is read again.
        if (pins.descriptor) {
            auto header = toml_header({"pins", vault, "descriptor"});
            if (!header) return header;
            section(out, *header,
                    "generation = " + std::to_string(pins.descriptor->generation) + "\nhash = \"" +
                        pins.descriptor->hash.to_hex() + "\"\n");
        }
        // Both sections are written even when their maps are empty. This also keeps a vault whose
        // pins are otherwise all unset: with no header naming it, the vault would be gone from
        // pins after the next read. The pairs hold pointers, so the maps are not copied.
        for (const auto& [name, map] : {std::pair{"secrets", &pins.secrets}, std::pair{"configs", &pins.configs}}) {
            auto header = toml_header({"pins", vault, name});
            if (!header) return header;
            auto body = version_lines(*map, "pins." + vault + "." + name);
            if (!body) return body;
            section(out, *header, *body);
        }
        if (pins.children) {
            auto header = toml_header({"pins", vault, "children"});
            if (!header) return header;
            auto version = toml_integer(pins.children->version, "pins." + vault + ".children.version");
            if (!version) return version;
            // The version line has to go out before the ids header, since any key after that
            // header belongs to the ids table.
            section(out, *header, "version = " + *version + "\n");
            std::string ids;
            for (const auto& [segment, id] : pins.children->ids) {
                // Segments are free text and need toml_key, while the ids beside them are
                // hexadecimal and are quoted by hand.
                auto key = toml_key(segment);
                if (!key) return key;
                ids += *key + " = \"" + id.to_hex() + "\"\n";
            }
            auto ids_header = toml_header({"pins", vault, "children", "ids"});
            if (!ids_header) return ids_header;
            // An empty ids map still gets its header, so a pin with no children is written as a
            // version and an empty table.
            section(out, *ids_header, ids);
        }
        if (pins.revoked) {
            auto header = toml_header({"pins", vault, "revoked"});
            if (!header) return header;
            auto version = toml_integer(pins.revoked->version, "pins." + vault + ".revoked.version");
            if (!version) return version;
            section(out, *header, "version = " + *version + "\nhash = \"" + pins.revoked->hash.to_hex() + "\"\n");
        }
        // No header is written for an empty token map. Its absence reads back as an empty map, and
        // the vault itself is already named by the sections above.
        for (const auto& [id, token] : pins.tokens) {
            auto header = toml_header({"pins", vault, "tokens", id.to_hex()});
            if (!header) return header;
            section(out, *header,
                    "expires_at = " + std::to_string(token.expires_at) + "\nrevoked = " +
                        (token.revoked ? "true" : "false") + "\n");
        }
    }

    // A state without a plan gets no section at all, because an empty one would fail on the rows
    // that rekey.cpp flags true. An error in the body, such as a kit path that is not UTF-8, fails
    // the whole write.
    if (state.rekey) {
        auto body = write_rekey_body(*state.rekey);
        if (!body) return body;
        section(out, "[rekey]\n", *body);
    }
    return out;
}

}  // namespace

// The state starts out empty and the reader fills in the sections it finds. On a fault the partly
// filled state is dropped and only the fault is returned.
[[nodiscard]] std::expected<StateFile, Fault> read_state(std::string_view text) {
    auto root = parse_document(text);
    if (!root) return std::unexpected(std::move(root.error()));
    Reader reader;
    StateFile state;
    auto ok = reader.record<StateFile>(*root, "StateFile", k_state_fields, state);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return state;
}

[[nodiscard]] std::expected<std::string, WriteError> write_state(const StateFile& state) { return write(state); }

}  // namespace zv::state
