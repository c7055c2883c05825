#pragma once
// The command line of zv-server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/api_capabilities.hpp"
#include "server/http.hpp"

namespace zv::server {

struct Options {
    http::Listen listen{"127.0.0.1", 8787};
    std::filesystem::path data;
    std::uint32_t idle_expiry_days = 0;  // 0: vaults never expire
    std::uint8_t pow_difficulty = 0;     // 0: creating a vault needs no proof of work
    proto::api::Limits limits;
    std::uint32_t max_token_ttl_days = 365;
    std::int64_t freshness_secs = 300;
    unsigned threads = 0;  // 0: twice the processor count
    bool full_sync = true;
    bool test_controls = false;
};

inline constexpr std::uint8_t k_max_difficulty = 40;

// The options, or a message for standard error. `help` is set for --help.
[[nodiscard]] std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, bool& help);
std::string usage();

}  // namespace zv::server
