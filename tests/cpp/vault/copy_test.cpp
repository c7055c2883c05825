// Copying record histories from one vault into another.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

struct Copy : ::testing::Test {
    Bench source;
    Bench target;

    // (version, value or none, write time) of each version the target holds for a name.
    std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::int64_t>> target_history(RecordKind kind,
                                                                                                    std::string_view name) {
        auto h = target.owner();
        using zv::vault::HandleSteps;
        std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::int64_t>> out;
        const auto history = h.versions(kind, name).value();
        for (const auto& meta : history) {
            auto record = HandleSteps::fetch(h, kind, name, meta.version).value();
            auto opened = HandleSteps::open_record(h, kind, record).value();
            std::optional<std::string> value;
            if (opened.value) value = std::string(opened.value->str());
            out.emplace_back(opened.version, value, static_cast<std::int64_t>(opened.written_at));
        }
        return out;
    }
};

TEST_F(Copy, HistoriesKeepOrderContentsAndTimes) {
    source.put(RecordKind::Secret, "db", "one");
    source.put(RecordKind::Secret, "db", std::nullopt);
    source.put(RecordKind::Secret, "db", "three");
    source.put(RecordKind::Config, "app", "a = 1");
    source.put(RecordKind::Secret, "zv:meta", "m");
    auto into = target.owner();
    auto from = source.owner();
    auto count = into.copy_from(from);
    ASSERT_TRUE(count.has_value()) << count.error().message();
    EXPECT_EQ(count->versions, 5u);
    using H = std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::int64_t>>;
    EXPECT_EQ(target_history(RecordKind::Secret, "db"),
              (H{{1, "one", 1'700'000'001}, {2, std::nullopt, 1'700'000'002}, {3, "three", 1'700'000'003}}));
    EXPECT_EQ(target_history(RecordKind::Config, "app"), (H{{1, "a = 1", 1'700'000'001}}));
    EXPECT_EQ(target_history(RecordKind::Secret, "zv:meta"), (H{{1, "m", 1'700'000'001}}));
    // A second run finds everything there.
    EXPECT_EQ(into.copy_from(from)->versions, 0u);
}

// What a rekey keeps of its own in a vault stays there; a config of the same name is copied.
TEST_F(Copy, SecretsUnderTheSkippedPrefixStay) {
    for (const char* name : {"zv:rekey-claim", "zv:rekey-from", "zv:rekey-"})
        source.put(RecordKind::Secret, name, "mine");
    source.put(RecordKind::Secret, "zv:rekey", "copied");
    source.put(RecordKind::Config, "zv:rekey-from", "copied");
    auto into = target.owner();
    EXPECT_EQ(into.copy_from(source.owner(), "zv:rekey-")->versions, 2u);
    for (const char* name : {"zv:rekey-claim", "zv:rekey-from", "zv:rekey-"})
        EXPECT_TRUE(target_history(RecordKind::Secret, name).empty()) << name;
    EXPECT_EQ(target_history(RecordKind::Secret, "zv:rekey").size(), 1u);
    EXPECT_EQ(target_history(RecordKind::Config, "zv:rekey-from").size(), 1u);
}

TEST_F(Copy, LeadingTombstonesAreLeftOut) {
    source.put(RecordKind::Secret, "db", std::nullopt);
    source.put(RecordKind::Secret, "db", "two");
    source.put(RecordKind::Secret, "only-deleted", std::nullopt);
    auto into = target.owner();
    EXPECT_EQ(into.copy_from(source.owner())->versions, 1u);
    using H = std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::int64_t>>;
    EXPECT_EQ(target_history(RecordKind::Secret, "db"), (H{{1, "two", 1'700'000'002}}));
    EXPECT_TRUE(target_history(RecordKind::Secret, "only-deleted").empty());
}

TEST_F(Copy, ResumesAfterAnInterruption) {
    for (int i = 1; i <= 5; ++i) source.put(RecordKind::Secret, "db", "v" + std::to_string(i));
    auto into = target.owner();
    auto from = source.owner();
    // The third write fails: two versions made it.
    auto writes = std::make_shared<int>(0);
    target.server.intercept = [writes](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.method == Method::Put && ++*writes == 3) return std::unexpected(TransportError{"t", "connection reset", nullptr});
        return std::nullopt;
    };
    auto broken = into.copy_from(from);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code(), "unreachable");
    target.server.intercept = nullptr;
    const std::size_t before = target.server.sent().size();
    EXPECT_EQ(into.copy_from(from)->versions, 3u);
    // The resumed copy starts with the third version, expecting the target's second.
    const auto sent = target.server.sent();
    const auto first_put = std::find_if(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                                        [](const Sent& s) { return s.method == Method::Put; });
    ASSERT_NE(first_put, sent.end());
    EXPECT_EQ(first_put->if_match, "2");
    EXPECT_EQ(std::get<1>(target_history(RecordKind::Secret, "db")[2]), "v3");
    EXPECT_EQ(target_history(RecordKind::Secret, "db").size(), 5u);
}

TEST_F(Copy, NeedsEveryKeyOnBothSides) {
    source.put(RecordKind::Secret, "db", "x");
    EXPECT_EQ(target.owner().copy_from(source.token(Scope::Admin))->versions, 1u);

    // Handles are opened first; the copies themselves send nothing.
    auto reader = source.token(Scope::Read);
    auto appender = target.token(Scope::Append);
    auto into = target.owner();
    auto from = source.owner();
    const std::size_t before = source.server.sent().size() + target.server.sent().size();
    auto narrow_source = into.copy_from(reader);
    EXPECT_EQ(narrow_source.error().code(), "forbidden");
    EXPECT_EQ(narrow_source.error().message(),
              "the token's vault: this needs every key of the vault (the owner, or an admin token)");
    auto narrow_target = appender.copy_from(from);
    EXPECT_EQ(narrow_target.error().message(),
              "the token's vault: this needs every key of the vault (the owner, or an admin token)");
    EXPECT_EQ(source.server.sent().size() + target.server.sent().size(), before);
}

}  // namespace

// After a first copy, the source (a vault being replaced) and the target (the live vault) are
// written on; a second copy carrying only the owner's writes brings the source's over. Write
// times are explicit: the order of the rows' writes is their times'.
enum class Where { Source, Target };
enum class Who { Owner, Token };
struct Write {
    Where where;
    Who who;
    const char* name;
    std::optional<std::string> value;  // none deletes
    std::int64_t at;
};
struct MergeRow {
    const char* what;
    std::size_t cap;                  // the server's version cap; 0 keeps all
    std::vector<Write> before;        // into the source, before the first copy
    std::vector<Write> after;         // after it
    std::map<std::string, std::optional<std::string>> current;  // what the target reads; none: nothing
    std::vector<std::string> left;    // the names left behind
};

// `count` owner writes of K into the source, "v1" to "v<count>", at times 1 to count.
std::vector<Write> history_of(int count) {
    std::vector<Write> out;
    for (int i = 1; i <= count; ++i) out.push_back({Where::Source, Who::Owner, "K", "v" + std::to_string(i), i});
    return out;
}

std::vector<Write> plus(std::vector<Write> a, std::initializer_list<Write> b) {
    a.insert(a.end(), b);
    return a;
}

struct Merge : Copy, ::testing::WithParamInterface<MergeRow> {
    // A well-made version appended to the bench's history of the name, as its server would store it.
    void write(const Write& w) {
        Bench& bench = w.where == Where::Source ? source : target;
        auto& versions = bench.server.records[{RecordKind::Secret, bench.world.index(RecordKind::Secret, w.name)}];
        const std::uint64_t version = versions.empty() ? 1 : versions.back().version + 1;
        auto record = bench.world.record(RecordKind::Secret, w.name, w.value, version,
                                         static_cast<std::uint64_t>(1'700'000'000 + w.at));
        if (w.who == Who::Token)
            record.written_by = zv::proto::api::TolerantActor::known(
                zv::proto::audit::Actor::token(zv::proto::ids::TokenId(std::array<std::uint8_t, 16>{7})));
        bench.server.store(RecordKind::Secret, record);
    }
};

TEST_P(Merge, CarriesTheOwnersVersionsByIdentity) {
    const MergeRow& row = GetParam();
    source.server.max_versions = target.server.max_versions = row.cap;
    for (const auto& w : row.before) write(w);
    auto into = target.owner();
    ASSERT_TRUE(into.copy_from(source.owner()).has_value());
    for (const auto& w : row.after) write(w);

    auto merged = target.owner().copy_from(source.owner(), {}, zv::vault::Carry::OwnerWrites);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    std::vector<std::string> left;
    for (const auto& [kind, name] : merged->left_behind) left.push_back(name);
    EXPECT_EQ(left, row.left);
    for (const auto& [name, value] : row.current) {
        auto read = target.owner().get(name, std::nullopt);
        std::optional<std::string> got;
        if (read) got = std::string(read->value.str());
        EXPECT_EQ(got, value) << name;
    }
    // Nothing is left to carry, however often it runs.
    auto again = target.owner().copy_from(source.owner(), {}, zv::vault::Carry::OwnerWrites);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->versions, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Merge,
    ::testing::Values(
        MergeRow{"a token's write after the copy stays behind",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Source, Who::Token, "K", "evil-2", 5}},
                 {{"K", "one"}},
                 {"K"}},
        MergeRow{"a token's writes never land over the owner's newer value",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Target, Who::Owner, "K", "new", 3},
                  {Where::Source, Who::Token, "K", "evil-1", 4},
                  {Where::Source, Who::Token, "K", "evil-2", 5}},
                 {{"K", "new"}},
                 {"K"}},
        MergeRow{"a name a token made",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Source, Who::Token, "PLANTED", "x", 5}},
                 {{"K", "one"}, {"PLANTED", std::nullopt}},
                 {"PLANTED"}},
        MergeRow{"a token's delete",
                 0,
                 {{Where::Source, Who::Owner, "K2", "two", 1}},
                 {{Where::Source, Who::Token, "K2", std::nullopt, 5}},
                 {{"K2", "two"}},
                 {"K2"}},
        MergeRow{"the owner's write after a token's",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Source, Who::Token, "K", "evil", 5}, {Where::Source, Who::Owner, "K", "mine", 6}},
                 {{"K", "mine"}},
                 {"K"}},
        MergeRow{"the owner's delete, and a name the owner made",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Source, Who::Owner, "K", std::nullopt, 5}, {Where::Source, Who::Owner, "N", "new", 6}},
                 {{"K", std::nullopt}, {"N", "new"}},
                 {}},
        MergeRow{"what a token wrote before the copy was copied",
                 0,
                 {{Where::Source, Who::Token, "K", "ci", 1}},
                 {},
                 {{"K", "ci"}},
                 {}},
        MergeRow{"the live vault's newer value stands over the owner's older one",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Source, Who::Owner, "K", "older", 5}, {Where::Target, Who::Owner, "K", "newer", 6}},
                 {{"K", "newer"}},
                 {}},
        MergeRow{"the owner's newer value goes over the live vault's older one",
                 0,
                 {{Where::Source, Who::Owner, "K", "one", 1}},
                 {{Where::Target, Who::Owner, "K", "older", 5}, {Where::Source, Who::Owner, "K", "newer", 6}},
                 {{"K", "newer"}},
                 {}},
        MergeRow{"the owner's write at a cap of 3", 3, history_of(5),
                 {{Where::Source, Who::Owner, "K", "mine", 10}}, {{"K", "mine"}}, {}},
        MergeRow{"the owner's write at a cap of 20", 20, history_of(22),
                 {{Where::Source, Who::Owner, "K", "mine", 30}}, {{"K", "mine"}}, {}},
        MergeRow{"the owner's writes past a cap of 3", 3, history_of(3),
                 {{Where::Source, Who::Owner, "K", "a", 10},
                  {Where::Source, Who::Owner, "K", "b", 11},
                  {Where::Source, Who::Owner, "K", "c", 12},
                  {Where::Source, Who::Owner, "K", "d", 13}},
                 {{"K", "d"}}, {}},
        MergeRow{"a token's write at a cap of 3", 3, history_of(5),
                 {{Where::Source, Who::Token, "K", "evil", 10}}, {{"K", "v5"}}, {"K"}},
        MergeRow{"a token's write hides no owner's write before it", 20, history_of(20),
                 {{Where::Source, Who::Owner, "K", "mine", 30}, {Where::Source, Who::Token, "K", "v20", 20}},
                 {{"K", "mine"}}, {}}),
    [](const auto& info) {
        std::string name;
        for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });
