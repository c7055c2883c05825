#pragma once
// The command line of zv-server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/api_capabilities.hpp"
#include "http/loop.hpp"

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
    std::uint32_t max_connections = 4096;
    std::uint32_t max_per_address = 64;
    std::uint32_t idle_timeout_secs = 30;
    std::uint32_t header_timeout_secs = 10;
    std::uint32_t body_memory_mib = 256;
    // Rate limits; 0 turns one off.
    std::uint32_t requests_per_address = 1000;    // a second, from one client address
    std::uint32_t requests_per_credential = 100;  // a second, signed by one owner or token
    std::uint32_t vaults_per_address = 1000;      // vault creations an hour, from one client address
    // Audit rows a day, of one owner or token: 100 a second, so a credential's audited requests
    // at its full request rate never run out.
    std::uint32_t audit_rows_per_credential = 8640000;
    bool full_sync = true;
    std::uint32_t max_wal_mib = 32;  // the database's log is emptied once it holds this much
    bool test_controls = false;
};

inline constexpr std::uint8_t k_max_difficulty = 40;

// The HTTP front's settings from the options, for `threads` event loops.
http::Settings http_settings(const Options& options, unsigned threads);

// The options, or a message for standard error. `help` is set for --help.
[[nodiscard]] std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, bool& help);
std::string usage();

}  // namespace zv::server
