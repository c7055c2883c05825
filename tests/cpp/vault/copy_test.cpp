// Copying record histories from one vault into another.
#include <gtest/gtest.h>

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
    EXPECT_EQ(*count, 5u);
    using H = std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::int64_t>>;
    EXPECT_EQ(target_history(RecordKind::Secret, "db"),
              (H{{1, "one", 1'700'000'001}, {2, std::nullopt, 1'700'000'002}, {3, "three", 1'700'000'003}}));
    EXPECT_EQ(target_history(RecordKind::Config, "app"), (H{{1, "a = 1", 1'700'000'001}}));
    EXPECT_EQ(target_history(RecordKind::Secret, "zv:meta"), (H{{1, "m", 1'700'000'001}}));
    // A second run finds everything there.
    EXPECT_EQ(into.copy_from(from), 0u);
}

// What a rekey keeps of its own in a vault stays there; a config of the same name is copied.
TEST_F(Copy, SecretsUnderTheSkippedPrefixStay) {
    for (const char* name : {"zv:rekey-claim", "zv:rekey-from", "zv:rekey-"})
        source.put(RecordKind::Secret, name, "mine");
    source.put(RecordKind::Secret, "zv:rekey", "copied");
    source.put(RecordKind::Config, "zv:rekey-from", "copied");
    auto into = target.owner();
    EXPECT_EQ(into.copy_from(source.owner(), "zv:rekey-"), 2u);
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
    EXPECT_EQ(into.copy_from(source.owner()), 1u);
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
    EXPECT_EQ(into.copy_from(from), 3u);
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
    EXPECT_EQ(target.owner().copy_from(source.token(Scope::Admin)), 1u);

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
