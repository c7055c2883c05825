/*
 * Converts an unfinished rekey between a RekeyPlan and the body of its section in state.toml.
 * Reading runs the value through a table of field functions, which fill the plan's members one by
 * one; writing turns the members into TOML text first and joins them once they have all succeeded.
 * The step crosses as a word: reading finds it by its position in k_steps, and writing asks word()
 * in state.cpp, so both must agree with the order of RekeyStep. The caller owns the section header
 * and the reader.
 */
#include "state/rekey.hpp"

#include "util/text.hpp"

namespace zv::state {

namespace {

using F = Reader::Field<RekeyPlan>;
using Result = std::expected<void, Fault>;

// The position is the enum value: "migrated" is at index 2 and RekeyStep::Migrated is 2. A word
// inserted in the middle without the same change to the enum would shift the steps after it.
constexpr std::string_view k_steps[] = {"planned", "created", "migrated", "linked", "retired"};

// A non-null key means the word came from a table key, and the fault then points at that key;
// otherwise it points at the node. The match is exact, so "Created" is refused.
[[nodiscard]] std::expected<RekeyStep, Fault> step_from_word(const Reader& r, const toml::key* key, const toml::node& at,
                                               std::string_view w) {
    for (std::size_t i = 0; i < std::size(k_steps); ++i)
        if (k_steps[i] == w) return static_cast<RekeyStep>(i);
    std::string message = "unknown variant `" + std::string(w) + "`, expected " + one_of(k_steps);
    return std::unexpected(key ? r.fault(*key, std::move(message)) : r.fault(at, std::move(message)));
}

// A step is its word, or a table whose one key is the word over an empty table or array.
[[nodiscard]] std::expected<RekeyStep, Fault> read_step(const Reader& r, const toml::node& v) {
    // value_exact does no conversion, so a number or boolean yields nothing here and falls through
    // to the table test.
    if (auto w = v.value_exact<std::string>()) return step_from_word(r, nullptr, v, *w);
    const auto* table = v.as_table();
    if (!table) return std::unexpected(r.fault(v, "wanted string or table"));
    // Zero and several entries are refused before begin() is dereferenced, so the entry taken
    // below exists and is the only one.
    if (table->empty()) return std::unexpected(r.fault(v, "wanted exactly 1 element, found 0 elements"));
    if (table->size() > 1) return std::unexpected(r.fault(v, "wanted exactly 1 element, more than 1 element"));
    const auto entry = table->begin();
    const toml::key& key = entry->first;
    const toml::node& inner = entry->second;
    // The word is checked before its content, so a table { other = 5 } is reported as an unknown
    // variant and not for the 5.
    auto step = step_from_word(r, &key, v, key.str());
    if (!step) return step;
    // Both { created = {} } and { created = [] } give Created, as the plain string does, while {
    // created = 1 } is refused.
    const bool empty = (inner.is_table() && inner.as_table()->empty()) || (inner.is_array() && inner.as_array()->empty());
    if (!empty) return std::unexpected(r.invalid_type(inner, "unit variant"));
    return step;
}

// Out is a std::string for path and an optional string for takeover; assigning to the optional
// also marks it as set.
template <class Out>
Result text(Reader& r, const toml::node& v, Out& out) {
    auto s = r.string(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

Result string_list(Reader& r, const toml::node& v, std::vector<std::string>& out) {
    out.clear();
    return r.seq(v, [&](const toml::node& e) -> Result {
        auto s = r.string(e);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
        return {};
    });
}

// Ids keep the order of the file, which matters because old_ids and new_ids are matched with nodes
// by index.
Result id_list(Reader& r, const toml::node& v, std::vector<proto::ids::VaultId>& out) {
    out.clear();
    return r.seq(v, [&](const toml::node& e) -> Result {
        auto id = r.hex<proto::ids::VaultId>(e);
        if (!id) return std::unexpected(id.error());
        out.push_back(*id);
        return {};
    });
}

// The rows flagged false are remint, linked, takeover and left_behind, whose members start out
// empty or false in a new plan.
const F k_fields[] = {
    {"path", true, [](Reader& r, const toml::node& v, RekeyPlan& p) { return text(r, v, p.path); }},
    {"kit", true,
     [](Reader& r, const toml::node& v, RekeyPlan& p) -> Result {
         auto s = r.string(v, "path string");
         if (!s) return std::unexpected(s.error());
         p.kit = std::move(*s);
         return {};
     }},
    {"nodes", true, [](Reader& r, const toml::node& v, RekeyPlan& p) { return string_list(r, v, p.nodes); }},
    {"old_ids", true, [](Reader& r, const toml::node& v, RekeyPlan& p) { return id_list(r, v, p.old_ids); }},
    {"new_ids", true, [](Reader& r, const toml::node& v, RekeyPlan& p) { return id_list(r, v, p.new_ids); }},
    {"remint", false, [](Reader& r, const toml::node& v, RekeyPlan& p) { return string_list(r, v, p.remint); }},
    {"step", true,
     [](Reader& r, const toml::node& v, RekeyPlan& p) -> Result {
         auto s = read_step(r, v);
         if (!s) return std::unexpected(s.error());
         p.step = *s;
         return {};
     }},
    {"linked", false,
     [](Reader& r, const toml::node& v, RekeyPlan& p) -> Result {
         auto b = r.boolean(v);
         if (!b) return std::unexpected(b.error());
         p.linked = *b;
         return {};
     }},
    {"takeover", false, [](Reader& r, const toml::node& v, RekeyPlan& p) { return text(r, v, p.takeover); }},
    {"left_behind", false,
     [](Reader& r, const toml::node& v, RekeyPlan& p) { return string_list(r, v, p.left_behind); }},
};

[[nodiscard]] std::expected<std::string, WriteError> id_array(const std::vector<proto::ids::VaultId>& ids) {
    std::vector<std::string> texts;
    for (const auto& id : ids) texts.push_back(id.to_hex());
    return toml_string_array(texts);
}

}  // namespace

[[nodiscard]] std::expected<RekeyPlan, Fault> read_rekey(Reader& reader, const toml::node& value) {
    RekeyPlan plan;
    if (auto ok = reader.record<RekeyPlan>(value, "RekeyPlan", k_fields, plan); !ok) return std::unexpected(ok.error());
    return plan;
}

[[nodiscard]] std::expected<std::string, WriteError> write_rekey_body(const RekeyPlan& plan) {
    const std::string kit_text = plan.kit.string();
    // Tested before any member is rendered, so a bad kit path gives this message even when another
    // text would fail too.
    if (!util::text::is_utf8(kit_text)) return std::unexpected(WriteError{std::string(k_kit_not_utf8)});
    auto path = toml_string(plan.path);
    auto kit = toml_string(kit_text);
    auto nodes = toml_string_array(plan.nodes);
    auto old_ids = id_array(plan.old_ids);
    auto new_ids = id_array(plan.new_ids);
    auto remint = toml_string_array(plan.remint);
    // The results are dereferenced in the final expression, so they must all be checked first. The
    // list's order decides which error is returned when several fail.
    for (const auto* part : {&path, &kit, &nodes, &old_ids, &new_ids, &remint})
        if (!*part) return std::unexpected(part->error());
    // Written only when set, so a plan without them reads as before.
    std::string extra;
    if (plan.takeover) {
        auto text = toml_string(*plan.takeover);
        if (!text) return std::unexpected(text.error());
        extra = "takeover = " + *text + "\n";
    }
    // Appending keeps a takeover line already in extra. A plan with both has ten lines, one with
    // neither has eight.
    if (!plan.left_behind.empty()) {
        auto lines = toml_string_array(plan.left_behind);
        if (!lines) return std::unexpected(lines.error());
        extra += "left_behind = " + *lines + "\n";
    }
    return "path = " + *path + "\nkit = " + *kit + "\nnodes = " + *nodes + "\nold_ids = " + *old_ids +
           "\nnew_ids = " + *new_ids + "\nremint = " + *remint + "\nstep = \"" + std::string(word(plan.step)) +
           "\"\nlinked = " + (plan.linked ? "true" : "false") + "\n" + extra;
}

}  // namespace zv::state
