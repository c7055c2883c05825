// Where the configuration lives: the first set variable of the brand's, XDG's and HOME's.
#include <gtest/gtest.h>

#include <filesystem>

#include "home/brand.hpp"
#include "home/home.hpp"
#include "tests/cpp/support/env_var.hpp"

using namespace zv;
using zv::testing::EnvVar;
namespace fs = std::filesystem;

// The brand's variable is used as it stands, even when relative. The others are only bases: XDG's
// "/x" becomes "/x/zv" and HOME's "/h" becomes "/h/.config/zv". An empty variable counts as unset
// and the search moves on.
TEST(Home, FirstNonEmptyVariableWins) {
    struct Case {
        const char* zv_home;
        const char* xdg;
        const char* home;
        std::string expected;  // the path, or "err" and the message
    } cases[] = {
        {"/z/home", "/x", "/h", "/z/home"},
        {"rel/dir", nullptr, nullptr, "rel/dir"},
        {"", "/x", "/h", "/x/zv"},
        {nullptr, "/x/", "/h", "/x/zv"},
        {nullptr, "", "/h", "/h/.config/zv"},
        {"", "", "/h", "/h/.config/zv"},
        {nullptr, nullptr, nullptr, "err cannot find a configuration directory: set ZV_HOME or HOME"},
        {"", "", "", "err cannot find a configuration directory: set ZV_HOME or HOME"},
    };
    for (const auto& c : cases) {
        // All three are set for each row, so the developer's own environment cannot decide the
        // outcome.
        EnvVar a("ZV_HOME", c.zv_home), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        auto r = home::Home::locate(home::k_brand);
        // Paths are normalised on both sides before comparing, while an error is compared word for
        // word.
        EXPECT_EQ(r ? fs::path(r->path).lexically_normal().string() : "err " + r.error().text(),
                  r ? fs::path(c.expected).lexically_normal().string() : c.expected)
            << (c.zv_home ? c.zv_home : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

TEST(Home, HomeVariableComesFromTheBrand) {
    home::Brand other = home::k_brand;
    other.home_var = "XV_HOME";
    other.name = "xv";
    // ZV_HOME is set on purpose: a lookup with a fixed variable name would return "/ignored".
    EnvVar a("XV_HOME", nullptr), z("ZV_HOME", "/ignored"), b("XDG_CONFIG_HOME", "/x"), h("HOME", "/h");
    EXPECT_EQ(home::Home::locate(other)->path, fs::path("/x/xv"));
    // With both fallbacks gone, the message must name the brand's variable too.
    EnvVar x("XDG_CONFIG_HOME", nullptr), hh("HOME", nullptr);
    EXPECT_EQ(home::Home::locate(other).error().text(),
              "cannot find a configuration directory: set XV_HOME or HOME");
}
