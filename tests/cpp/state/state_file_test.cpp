/*
 * Covers the TOML form of the local state file: timestamps, audit heads, pins and an optional
 * rekey plan. Models are written with write_state, compared with exact text, and read back with
 * read_state to show that nothing is lost or reordered. Other tests feed the reader looser forms
 * that it must normalise, or documents that it must refuse at a given place. The writer has
 * refusals of its own, for integers and paths that TOML cannot hold.
 */
#include <gtest/gtest.h>

#include "state/state.hpp"
#include "state/toml.hpp"
#include "tests/cpp/support/toml_refusal.hpp"

using namespace zv;
using state::RekeyPlan;
using state::RekeyStep;
using state::StateFile;

namespace {

// The order of these texts matters to the golden output: A sorts before B, and N2 before N1,
// although the tests often add them the other way round. They are in lower case because the writer
// emits lower case. Vault ids have 32 digits; H, N1 and N2 have 64.
const std::string A = "00112233445566778899aabbccddeeff";
const std::string B = "ffeeddccbbaa99887766554433221100";
const std::string H = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string N1 = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";
const std::string N2 = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";

// These three helpers dereference the parse result unchecked, so they take only well-formed texts.
// Bad ids are tested through documents instead.
proto::ids::VaultId vid(const std::string& hex) { return *proto::ids::VaultId::from_hex(hex); }
proto::ids::Hash32 hash(const std::string& hex) { return *proto::ids::Hash32::from_hex(hex); }
proto::ids::NameHmac index(const std::string& hex) { return *proto::ids::NameHmac::from_hex(hex); }

// The old and new ids are the same two in opposite order, so exchanging the lists would show in
// the text. The last two members are left unset, and the golden text accordingly has no takeover
// or left_behind line.
RekeyPlan sample_plan() {
    return RekeyPlan{"acme/dev", "/home/u/acme-dev.kit", {"", "eu"}, {vid(A), vid(B)}, {vid(B), vid(A)},
                     {"acme/dev  read  " + A}, RekeyStep::Migrated, true, std::nullopt, {}};
}

void expect_refusal(const std::string& doc, int line, int column, const std::string& message) {
    test::expect_toml_refusal([](const std::string& d) { return test::rendered(d, state::read_state(d)); }, doc, line, column, message);
}

}  // namespace

TEST(StateToml, EmptyStateIsSevenLines) {
    // The list has to come before the first header, or TOML would count it as part of that table.
    // The three headers are written even when empty, but a missing rekey plan leaves no trace.
    EXPECT_EQ(*state::write_state(StateFile{}), "no_expiry = []\n\n[touched]\n\n[audit]\n\n[pins]\n");
    for (const char* empty : {"", "# nothing here\n\n", "touched = {}\n"})
        EXPECT_EQ(*state::read_state(empty), StateFile{}) << empty;
}

TEST(StateToml, GoldenPopulated) {
    StateFile s;
    // Keys here need not be vault ids, and times may be negative. The second key is quoted because
    // it contains spaces.
    s.touched = {{A, 1700000000}, {"not a vault", -5}};
    s.audit[A] = {7, hash(H)};
    // Given as B, A and written as A, B, since the set is sorted.
    s.no_expiry = {B, A};
    vault::Pins pa;
    pa.descriptor = vault::DescriptorPin{3, hash(H)};
    // 9223372036854775807 is 2^63 - 1, the largest integer TOML has to support, so this is the
    // upper limit of what can be written.
    pa.secrets = {{index(N1), 4}, {index(N2), 9223372036854775807ull}};
    s.pins[A] = pa;
    // An entry with nothing in it still gets its secrets and configs headers. Without them the
    // vault would vanish from the file and the comparison after reading back would fail.
    s.pins[B] = vault::Pins{};
    s.rekey = sample_plan();
    const std::string text = *state::write_state(s);
    EXPECT_EQ(text,
              "no_expiry = [\"" + A + "\", \"" + B + "\"]\n"
              "\n[touched]\n" + A + " = 1700000000\n\"not a vault\" = -5\n"
              "\n[audit." + A + "]\nseq = 7\nhash = \"" + H + "\"\n"
              "\n[pins." + A + ".descriptor]\ngeneration = 3\nhash = \"" + H + "\"\n"
              "\n[pins." + A + ".secrets]\n" + N2 + " = 9223372036854775807\n" + N1 + " = 4\n"
              "\n[pins." + A + ".configs]\n"
              "\n[pins." + B + ".secrets]\n"
              "\n[pins." + B + ".configs]\n"
              "\n[rekey]\npath = \"acme/dev\"\nkit = \"/home/u/acme-dev.kit\"\nnodes = [\"\", \"eu\"]\n"
              "old_ids = [\"" + A + "\", \"" + B + "\"]\nnew_ids = [\"" + B + "\", \"" + A + "\"]\n"
              "remint = [\"acme/dev  read  " + A + "\"]\nstep = \"migrated\"\nlinked = true\n");
    auto back = state::read_state(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // Writing the model that was read must give the same bytes, so loading and saving an unchanged
    // state does not alter the file.
    EXPECT_EQ(*state::write_state(*back), text);
}

TEST(StateToml, ReaderAcceptsOtherFormsAndNormalises) {
    const std::string upper = "A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0";
    // Several tolerances at once. The repeated B collapses in the set, and the audit array may
    // have a value beyond the two it needs. Unknown keys inside a pins entry or its descriptor are
    // passed over, whereas unknown keys at the top level or in rekey are refused. An empty pins
    // table still creates an entry.
    auto read = state::read_state(
        "no_expiry = [\"" + B + "\", \"" + A + "\", \"" + B + "\"]\n"
        "audit." + A + " = [5, \"" + H + "\", \"ignored\"]\n"
        "[pins." + A + "]\nversion = \"passed over\"\n"
        "descriptor = { generation = 2, hash = \"" + H + "\", note = [1, 2] }\n"
        "[pins." + A + ".secrets]\n" + upper + " = 3\n"
        "[pins." + B + "]\n"
        "[pins.c]\n"
        "configs = {}\n");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->no_expiry, (std::set<std::string>{A, B}));
    EXPECT_EQ(read->audit[A], (proto::audit::ChainHead{5, hash(H)}));
    EXPECT_EQ(read->pins[A].descriptor, (vault::DescriptorPin{2, hash(H)}));
    // The key was given in upper case and must equal the id built from lower case, because keys
    // are compared as parsed bytes.
    EXPECT_EQ(read->pins[A].secrets, (std::map<proto::ids::NameHmac, std::uint64_t>{{index(N1), 3}}));
    EXPECT_EQ(read->pins[B], vault::Pins{});
    // The array form of pins, shorter than three.
    auto arrays = state::read_state("pins.v = [[1, \"" + H + "\"], { " + N1 + " = 2 }]\npins.w = []\n");
    // Positions stand for descriptor, secrets and configs. The entry v stops after the second and
    // w gives none, and what is left out stays empty.
    ASSERT_TRUE(arrays) << arrays.error().message;
    EXPECT_EQ(arrays->pins["v"].descriptor, (vault::DescriptorPin{1, hash(H)}));
    EXPECT_EQ(arrays->pins["v"].secrets.at(index(N1)), 2u);
    EXPECT_EQ(arrays->pins["w"], vault::Pins{});
    // What was passed over is gone when written; the index is lower case again.
    const std::string written = *state::write_state(*read);
    // Pins and descriptors have no place to keep unknown keys, so saving a file drops them.
    EXPECT_EQ(written.find("passed over"), std::string::npos);
    EXPECT_EQ(written.find("note"), std::string::npos);
    EXPECT_NE(written.find(N1 + " = 3\n"), std::string::npos);
}

TEST(StateToml, RefusalsWithTheirPlaces) {
    const std::string all = "one of `touched`, `audit`, `no_expiry`, `pins`, `rekey`";
    // The first fault met is the one reported. A descriptor with neither field is refused for
    // generation, which is looked for before hash. A generation of 4294967296 (2^32) is refused
    // for its value although hash is missing as well. In the secrets cases the key takes 64
    // characters and " = " three more, so the value is at column 68. An array that is too short is
    // refused, with the length found in the message.
    struct Case { std::string doc; int line, column; std::string message; } cases[] = {
        {"version = 1\n", 1, 1, "unknown field `version`, expected " + all},
        // Keys are taken in byte order: audit comes before version.
        {"version = 1\naudit = 3\n", 2, 9, "invalid type: integer `3`, expected a map"},
        {"touched = []\n", 1, 11, "invalid type: sequence, expected a map"},
        {"touched.v = \"5\"\n", 1, 13, "invalid type: string \"5\", expected i64"},
        {"touched.v = 1.5\n", 1, 13, "invalid type: floating point `1.5`, expected i64"},
        {"no_expiry = \"v\"\n", 1, 13, "invalid type: string \"v\", expected a sequence"},
        {"no_expiry = [\"v\", true]\n", 1, 19, "invalid type: boolean `true`, expected a string"},
        {"pins.v = \"x\"\n", 1, 10, "invalid type: string \"x\", expected struct Pins"},
        {"[pins.v]\nsecrets = []\n", 2, 11, "invalid type: sequence, expected a map"},
        {"[pins.v.descriptor]\n", 1, 1, "missing field `generation`"},
        {"[pins.v.descriptor]\ngeneration = 1\n", 1, 1, "missing field `hash`"},
        {"[pins.v.descriptor]\ngeneration = -1\nhash = \"" + H + "\"\n", 2, 14,
         "invalid value: integer `-1`, expected u32"},
        {"[pins.v.descriptor]\ngeneration = 4294967296\n", 2, 14,
         "invalid value: integer `4294967296`, expected u32"},
        {"[pins.v.descriptor]\ngeneration = 1\nhash = \"" + H.substr(1) + "\"\n", 3, 8,
         "expected 64 hexadecimal characters"},
        {"pins.v.descriptor = 1\n", 1, 21, "invalid type: integer `1`, expected struct DescriptorPin"},
        {"pins.v.descriptor = [1]\n", 1, 21, "invalid length 1, expected struct DescriptorPin with 2 elements"},
        {"[pins.v.secrets]\n" + N1.substr(1) + " = 1\n", 2, 1, "expected 64 hexadecimal characters"},
        {"[pins.v.configs]\ng" + N1.substr(1) + " = 1\n", 2, 1, "expected 64 hexadecimal characters"},
        {"[pins.v.secrets]\n" + N1 + " = -1\n", 2, 68, "invalid value: integer `-1`, expected u64"},
        {"[pins.v.secrets]\n" + N1 + " = \"1\"\n", 2, 68, "invalid type: string \"1\", expected u64"},
        {"[audit.v]\n", 1, 1, "missing field `seq`"},
        {"[audit.v]\nseq = 1\n", 1, 1, "missing field `hash`"},
        {"[audit.v]\nseq = 1\nhash = 1\n", 3, 8, "invalid type: integer `1`, expected a string"},
        {"audit.v = \"x\"\n", 1, 11, "invalid type: string \"x\", expected struct ChainHead"},
        {"audit.v = []\n", 1, 11, "invalid length 0, expected struct ChainHead with 2 elements"},
        {"touched.v = 1\ntouched.v = 2\n", 2, 13, "duplicate key"},
    };
    for (const auto& c : cases) expect_refusal(c.doc, c.line, c.column, c.message);
}

TEST(StateToml, WriterRefusesIntegersTomlCannotHold) {
    StateFile s;
    // 2^63, one more than a TOML integer can hold. The field is unsigned and accepts it, so the
    // limit has to be enforced on writing, and the message names the full key.
    s.audit[A] = {9223372036854775808ull, hash(H)};
    auto w = state::write_state(s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "audit." + A + ".seq: 9223372036854775808 does not fit a TOML integer (at most "
                         "9223372036854775807)");
    StateFile p;
    // All 64 bits set, 18446744073709551615. Only the start of this message is compared.
    p.pins[A].configs[index(N1)] = ~0ull;
    auto wp = state::write_state(p);
    ASSERT_FALSE(wp);
    EXPECT_TRUE(wp.error().message.starts_with("pins." + A + ".configs." + N1 + ": 18446744073709551615 does not fit"))
        << wp.error().message;
}

TEST(RekeyPlan, DefaultsAndAcceptedForms) {
    const std::string ids = "[\"" + A + "\"]";
    // Has the required keys except step, and no final newline, so that each document below can add
    // its own step after a line break.
    const std::string base = "path = \"acme\"\nkit = \"/k\"\nnodes = [\"\"]\nold_ids = " + ids + "\nnew_ids = " + ids;
    auto bare = state::read_state("[rekey]\n" + base + "\nstep = \"planned\"\n");
    ASSERT_TRUE(bare) << bare.error().message;
    // What the short document must become: an empty remint list, linked false, and neither
    // takeover nor left_behind.
    const RekeyPlan want{"acme", "/k", {""}, {vid(A)}, {vid(A)}, {}, RekeyStep::Planned, false, std::nullopt, {}};
    EXPECT_EQ(bare->rekey, want);
    // remint and linked are written with their defaults even though the document read had neither.
    EXPECT_NE(state::write_state(*bare)->find("remint = []\nstep = \"planned\"\nlinked = false\n"), std::string::npos);

    // Lists just the members that differ from the plan above. A step may be a plain string or a
    // table with one key whose value is empty. As an array, the plan gives its values in declared
    // order, so "created" is seventh, false is linked, and "more" is takeover.
    struct Form {
        std::string doc;
        RekeyStep step;
        std::optional<std::string> takeover;
        std::vector<std::string> left_behind = {};
    } forms[] = {
        {"[rekey]\n" + base + "\nstep = { linked = {} }\n", RekeyStep::Linked, {}},
        {"[rekey]\n" + base + "\nstep.retired = []\n", RekeyStep::Retired, {}},
        {"rekey = [\"acme\", \"/k\", [\"\"], " + ids + ", " + ids + ", [], \"created\"]\n", RekeyStep::Created, {}},
        {"rekey = [\"acme\", \"/k\", [\"\"], " + ids + ", " + ids + ", [], \"created\", false, \"more\"]\n",
         RekeyStep::Created, "more"},
        {"[rekey]\n" + base + "\nstep = \"planned\"\ntakeover = \"claim\"\n", RekeyStep::Planned, "claim"},
        {"[rekey]\n" + base + "\nstep = \"linked\"\nleft_behind = [\"acme  secret K\"]\n", RekeyStep::Linked, {},
         {"acme  secret K"}},
    };
    for (const auto& f : forms) {
        auto read = state::read_state(f.doc);
        ASSERT_TRUE(read) << f.doc << "\n" << read.error().message;
        // Starts from a fresh copy for each form, so a value set for one does not carry over to
        // the next.
        auto expected = want;
        expected.step = f.step;
        expected.takeover = f.takeover;
        expected.left_behind = f.left_behind;
        EXPECT_EQ(read->rekey, expected) << f.doc;
        // What is written reads back the same.
        EXPECT_EQ(state::read_state(*state::write_state(*read))->rekey, expected) << f.doc;
    }
    // Upper-case ids read, lower-case written.
    std::string up = A;
    // The inner cast is needed because toupper is undefined for negative values, which a plain
    // char can have.
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto upper = state::read_state("[rekey]\npath = \"acme\"\nkit = \"/k\"\nnodes = [\"\"]\nold_ids = [\"" + up +
                                   "\"]\nnew_ids = " + ids + "\nstep = \"planned\"\n");
    ASSERT_TRUE(upper) << upper.error().message;
    EXPECT_EQ(upper->rekey->old_ids[0], vid(A));
}

TEST(RekeyPlan, Refusals) {
    const std::string ids = "[\"" + A + "\"]";
    const std::string head = "[rekey]\npath = \"acme\"\nkit = \"/k\"\nnodes = [\"\"]\nold_ids = " + ids +
                             "\nnew_ids = " + ids + "\n";
    const std::string keys = "one of `path`, `kit`, `nodes`, `old_ids`, `new_ids`, `remint`, `step`, `linked`, `takeover`, `left_behind`";
    const std::string steps = "one of `planned`, `created`, `migrated`, `linked`, `retired`";
    // The table form of step must have exactly one key: none and two are refused with different
    // messages, and an unknown name is reported at the key inside the braces. The kit is described
    // as a path string, while path itself is a plain string.
    struct Case { std::string doc; int line, column; std::string message; } cases[] = {
        {head + "step = \"planned\"\nextra = 1\n", 8, 1, "unknown field `extra`, expected " + keys},
        {head + "step = \"Planned\"\n", 7, 8, "unknown variant `Planned`, expected " + steps},
        {head + "step = \"done\"\n", 7, 8, "unknown variant `done`, expected " + steps},
        {head + "step = 3\n", 7, 8, "wanted string or table"},
        {head + "step = {}\n", 7, 8, "wanted exactly 1 element, found 0 elements"},
        {head + "step = { planned = {}, created = {} }\n", 7, 8, "wanted exactly 1 element, more than 1 element"},
        {head + "step = { later = {} }\n", 7, 10, "unknown variant `later`, expected " + steps},
        {head, 1, 1, "missing field `step`"},
        {"[rekey]\nkit = \"/k\"\n", 1, 1, "missing field `path`"},
        // A wrong type is met before any missing key is looked for.
        {"[rekey]\nkit = 5\n", 2, 7, "invalid type: integer `5`, expected path string"},
        {"[rekey]\npath = 1\n", 2, 8, "invalid type: integer `1`, expected a string"},
        {"[rekey]\nnodes = \"\"\n", 2, 9, "invalid type: string \"\", expected a sequence"},
        {"[rekey]\nold_ids = [\"abc\"]\n", 2, 12, "expected 32 hexadecimal characters"},
        {"[rekey]\nlinked = \"yes\"\n", 2, 10, "invalid type: string \"yes\", expected a boolean"},
        {"rekey = 5\n", 1, 9, "invalid type: integer `5`, expected struct RekeyPlan"},
        {"rekey = 1979-05-27\n", 1, 9, "invalid type: date, expected struct RekeyPlan"},
        {"rekey = [\"acme\"]\n", 1, 9, "invalid length 1, expected struct RekeyPlan with 10 elements"},
        // With remint left out too, the first required value missing is the step, at position 6.
        {"rekey = [\"acme\", \"/k\", [\"\"], " + ids + ", " + ids + "]\n", 1, 9,
         "invalid length 6, expected struct RekeyPlan with 10 elements"},
    };
    for (const auto& c : cases) expect_refusal(c.doc, c.line, c.column, c.message);
}

TEST(RekeyPlan, KitMustBeUtf8ToBeWritten) {
    StateFile s;
    s.rekey = sample_plan();
    // A file path may contain the byte 0xff on some systems, but UTF-8 may not, so the plan can
    // exist in memory and still not be written.
    s.rekey->kit = "/home/u/\xff.kit";
    auto w = state::write_state(s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "path contains invalid UTF-8 characters");
}

TEST(StateToml, ChildrenPinRoundTrips) {
    StateFile s;
    vault::Pins p;
    // The names are written in byte order in a separate ids table below the version.
    p.children = vault::ChildrenPin{7, {{"dev", vid(B)}, {"prod", vid(A)}}};
    s.pins[A] = p;
    // A children pin with no ids differs from having no pin. Both of its headers are written, so
    // the difference survives reading back.
    s.pins[B].children = vault::ChildrenPin{1, {}};
    const std::string text = *state::write_state(s);
    EXPECT_EQ(text, "no_expiry = []\n\n[touched]\n\n[audit]\n"
                    "\n[pins." + A + ".secrets]\n\n[pins." + A + ".configs]\n"
                    "\n[pins." + A + ".children]\nversion = 7\n"
                    "\n[pins." + A + ".children.ids]\ndev = \"" + B + "\"\nprod = \"" + A + "\"\n"
                    "\n[pins." + B + ".secrets]\n\n[pins." + B + ".configs]\n"
                    "\n[pins." + B + ".children]\nversion = 1\n\n[pins." + B + ".children.ids]\n");
    auto back = state::read_state(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // A pin without its version, or with an id that is no vault id, is refused.
    expect_refusal("[pins." + A + ".children]\nids = {}\n", 1, 1, "missing field `version`");
    // The text before the bad id, "ids = { dev = ", has 14 characters, which puts the fault at
    // column 15.
    expect_refusal("[pins." + A + ".children]\nversion = 1\nids = { dev = \"xyz\" }\n", 3, 15,
                   "expected 32 hexadecimal characters");
}

TEST(StateToml, TokenPinsRoundTrip) {
    StateFile s;
    const std::string t1(32, 'a'), t2(32, 'b');
    // The later id is added first, yet the text lists t1 before t2. Zero and false are written out
    // like other values.
    s.pins[A].tokens[*proto::ids::TokenId::from_hex(t2)] = vault::TokenPin{0, true};
    s.pins[A].tokens[*proto::ids::TokenId::from_hex(t1)] = vault::TokenPin{1700000000, false};
    const std::string text = *state::write_state(s);
    EXPECT_EQ(text, "no_expiry = []\n\n[touched]\n\n[audit]\n"
                    "\n[pins." + A + ".secrets]\n\n[pins." + A + ".configs]\n"
                    "\n[pins." + A + ".tokens." + t1 + "]\nexpires_at = 1700000000\nrevoked = false\n"
                    "\n[pins." + A + ".tokens." + t2 + "]\nexpires_at = 0\nrevoked = true\n");
    auto back = state::read_state(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // The bad id is a key inside a header, so the place reported is within the brackets: "[pins."
    // is 6 characters, the vault id 32 and ".tokens." 8, which makes 46 before it.
    expect_refusal("[pins." + A + ".tokens.xyz]\nrevoked = true\n", 1, 47, "expected 32 hexadecimal characters");
}
