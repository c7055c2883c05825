/*
 * Turns the command line into an Options, and an Options into the HTTP server's limits. Parsing
 * walks the arguments once and looks up flags that take a value in a table of setters, which check
 * the value and write it straight into the result; the first error ends the walk. Requirements on
 * the final result, such as a data directory, are checked afterwards, so they do not depend on the
 * order of flags. The HTTP memory shares are fractions of one configured total and move with it.
 */
#include "server/options.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace zv::server {

namespace {

// Parses into 64 bits and compares before narrowing, so a value too big for T is refused and not
// wrapped: 300 in 8 bits would turn into 44. max must not be negative, since it is cast to
// unsigned for the comparison.
template <typename T>
[[nodiscard]] std::expected<T, std::string> number(const std::string& flag, const std::string& text, T max) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars accepts no sign, space or suffix here: "-1" fails, and "12k" stops before the end
    // of the text. A number beyond 64 bits sets ec.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > static_cast<std::uint64_t>(max))
        return std::unexpected(flag + " takes a whole number from 0 to " + std::to_string(max) + ", not \"" + text +
                               "\"");
    return static_cast<T>(v);
}

}  // namespace

// The thread count comes from the caller and not from o.threads, where 0 is allowed and main picks
// a number instead.
http::Settings http_settings(const Options& o, unsigned threads) {
    http::Settings s;
    s.threads = threads;
    // A 0 from the command line becomes 1 for these two counts and the two timeouts below. The
    // template argument is spelled out because the literal 1 is an int and deduction would fail.
    s.max_connections = std::max<std::uint32_t>(1, o.max_connections);
    s.max_per_address = std::max<std::uint32_t>(1, o.max_per_address);
    s.idle_timeout = std::chrono::seconds(std::max<std::uint32_t>(1, o.idle_timeout_secs));
    s.header_timeout = std::chrono::seconds(std::max<std::uint32_t>(1, o.header_timeout_secs));
    // Widened before multiplying: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits. Even
    // the largest 32-bit setting fits in 64. Unlike the counts above, 0 stays 0, and so do the
    // shares taken from it.
    s.body_memory = std::uint64_t{o.body_memory_mib} * 1024 * 1024;
    // No client address takes more than a quarter of it, and no credential more than an eighth.
    s.body_memory_per_address = s.body_memory / 4;
    // With 256 MiB in all, an address may hold 64 MiB and a credential 32 MiB.
    s.body_memory_per_credential = s.body_memory / 8;
    // Bodies from senders not known at their address, but small ones, take at most half: the
    // rest is kept for the others, and for the writes of secrets, all small.
    s.body_memory_unknown = s.body_memory / 2;
    // A client that does not read its reply holds a send buffer's worth in the kernel and the
    // rest here, at most a quarter of the body memory in all and a sixteenth from one address.
    s.send_buffer = 32 * 1024;
    // With 256 MiB of body memory, replies get 64 MiB in all and 16 MiB for one address.
    s.reply_memory = s.body_memory / 4;
    s.reply_memory_per_address = s.body_memory / 16;
    return s;
}

std::string usage() {
    // Default-built limits supply the numbers printed for them, so those follow a change of the
    // defaults. The other defaults and bounds in the text, such as 40 for the proof of work, are
    // typed out and have to be changed by hand along with the code.
    proto::api::Limits d;
    return "usage: zv-server --data DIR [options]\n"
           "\n"
           "The zemlar-vault storage server: it keeps sealed, signed records, key bundles, token\n"
           "registrations and a hash-chained audit log for each vault. It speaks plain HTTP; put it\n"
           "behind a TLS proxy for anything but loopback.\n"
           "\n"
           "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787; port 0 picks a free\n"
           "                            port); the address is printed once the server listens\n"
           "  --data DIR                directory of the database (created if missing)\n"
           "  --idle-expiry-days N      delete vaults nobody used for N days (default 0: never)\n"
           "  --pow-difficulty N        proof of work (leading zero bits, at most 40) to create a vault\n"
           "                            (default 0: none)\n"
           "  --freshness-secs N        how far a request's signing time may be from the server's clock\n"
           "                            (default 300)\n"
           "  --max-token-ttl-days N    longest token lifetime accepted (default 365)\n"
           "  --max-names N             secret names per vault (default " + std::to_string(d.max_names) + ")\n"
           "  --max-value-bytes N       bytes in one secret value (default " + std::to_string(d.max_value_bytes) + ")\n"
           "  --max-versions N          versions kept per secret (default " + std::to_string(d.max_versions) + ")\n"
           "  --max-vault-bytes N       bytes stored per vault (default " + std::to_string(d.max_vault_bytes) + ")\n"
           "  --max-tokens N            live tokens per vault (default " + std::to_string(d.max_tokens) + ")\n"
           "  --max-configs N           config documents per vault (default " + std::to_string(d.max_configs) + ")\n"
           "  --max-config-bytes N      bytes in one config document (default " + std::to_string(d.max_config_bytes) + ")\n"
           "  --max-config-versions N   versions kept per config (default " + std::to_string(d.max_config_versions) + ")\n"
           "  --threads N               HTTP worker threads (default: twice the processors)\n"
           "  --max-connections N       open connections in all (default 4096)\n"
           "  --max-connections-per-address N\n"
           "                            open connections from one client address (default 64)\n"
           "  --idle-timeout-secs N     a kept connection may wait this long for its next request\n"
           "                            (default 30)\n"
           "  --header-timeout-secs N   a request's head must arrive within this time (default 10); a\n"
           "                            reply must be taken at 4 KiB/s from its start, 30 s behind at\n"
           "                            most, however long it is\n"
           "  --body-memory-mib N       memory for all request bodies in flight (default 256); one address\n"
           "                            takes at most a quarter of it and one credential an eighth, unless\n"
           "                            its body is the only one it sends; replies waiting for slow\n"
           "                            clients take at most a quarter of it in all, and when short, the\n"
           "                            address or credential holding most of that loses its slowest\n"
           "                            reply first\n"
           "  --max-wal-mib N           the database log is emptied when it grows past this (default 32)\n"
           "  --sync normal|full        database sync on commit (default full: survives power loss)\n"
           "  --test-controls           serve the test-only clock and expiry controls (never in production)\n"
           "  --help                    show this help\n"
           "\n"
           "Rate limits (0 turns one off); a request past one is refused with rate_limited and\n"
           "retry-after before anything is done:\n"
           "  --requests-per-address N  requests a second from one client address (default 1000, ten\n"
           "                            seconds' worth at once): keeps one address from flooding the\n"
           "                            server before any signature is checked; a request whose\n"
           "                            signature verifies is charged to its credential instead;\n"
           "                            behind a proxy every client shares its address\n"
           "  --requests-per-credential N\n"
           "                            signed requests a second by one owner or token (default 100,\n"
           "                            thirty seconds' worth at once: at the default, some fourteen\n"
           "                            whole reads of a vault at the default name cap, one request a\n"
           "                            name): keeps one credential from taking the server's time\n"
           "                            from the others\n"
           "  --vaults-per-address N    vaults created an hour from one client address (default 1000):\n"
           "                            keeps one address from filling the disk with vaults\n"
           "  --audit-rows-per-credential N\n"
           "                            audit rows a day written by one owner or token, refusals\n"
           "                            included (default 8640000, 100 a second: what the default\n"
           "                            requests a credential sends a second, so those never run out;\n"
           "                            a tenth of it at once): bounds how fast a vault's log, which is\n"
           "                            never pruned, grows; lower it for a slower log and a lower\n"
           "                            sustained rate; each owner and token has its own allowance, so\n"
           "                            no token's requests use up the owner's\n";
}

// When help comes back true the result may be incomplete, even without a data directory, so the
// caller has to look at help before using it. A flag given twice keeps its last value.
[[nodiscard]] std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, bool& help) {
    Options o;
    help = false;
    bool have_data = false;
    using Setter = std::function<std::expected<void, std::string>(const std::string&, const std::string&)>;
    // Builds a setter that holds a reference to one field of o. That works because o is declared
    // before the table and outlives it; a setter must not be kept beyond this call.
    auto u32 = [](std::uint32_t& field) -> Setter {
        return [&field](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
            auto n = number<std::uint32_t>(f, v, std::numeric_limits<std::uint32_t>::max());
            if (!n) return std::unexpected(n.error());
            field = *n;
            return {};
        };
    };
    // Options that take a value. A new one needs an entry here and a line in usage(); one without
    // a value is handled in the loop below.
    std::map<std::string, Setter> valued = {
        {"--listen",
         [&](const std::string&, const std::string& v) -> std::expected<void, std::string> {
             auto l = http::parse_listen(v);
             if (!l) return std::unexpected(l.error().message());
             o.listen = *l;
             return {};
         }},
        {"--data",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             // An empty value can come from "--data=" or from an empty argument, and must not
             // count as a directory given.
             if (v.empty()) return std::unexpected(f + " needs a directory");
             o.data = v;
             have_data = true;
             return {};
         }},
        {"--idle-expiry-days", u32(o.idle_expiry_days)},
        {"--pow-difficulty",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             auto n = number<std::uint8_t>(f, v, k_max_difficulty);
             if (!n) return std::unexpected(n.error());
             o.pow_difficulty = *n;
             return {};
         }},
        {"--freshness-secs",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             // 86400 seconds is one day, the widest gap between signing time and clock that can be
             // set.
             auto n = number<std::int64_t>(f, v, 86400);
             if (!n) return std::unexpected(n.error());
             o.freshness_secs = *n;
             return {};
         }},
        {"--max-token-ttl-days", u32(o.max_token_ttl_days)},
        {"--max-names", u32(o.limits.max_names)},
        {"--max-value-bytes", u32(o.limits.max_value_bytes)},
        {"--max-versions", u32(o.limits.max_versions)},
        {"--max-vault-bytes",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             auto n = number<std::uint64_t>(f, v, std::numeric_limits<std::uint64_t>::max());
             if (!n) return std::unexpected(n.error());
             o.limits.max_vault_bytes = *n;
             return {};
         }},
        {"--max-tokens", u32(o.limits.max_tokens)},
        {"--max-configs", u32(o.limits.max_configs)},
        {"--max-config-bytes", u32(o.limits.max_config_bytes)},
        {"--max-config-versions", u32(o.limits.max_config_versions)},
        {"--threads",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             // 0 is accepted and leaves the count to main, which takes twice the processors but at
             // least 4. Anything above 1024 is refused, not lowered.
             auto n = number<unsigned>(f, v, 1024);
             if (!n) return std::unexpected(n.error());
             o.threads = *n;
             return {};
         }},
        {"--max-wal-mib", u32(o.max_wal_mib)},
        {"--max-connections", u32(o.max_connections)},
        {"--max-connections-per-address", u32(o.max_per_address)},
        {"--idle-timeout-secs", u32(o.idle_timeout_secs)},
        {"--header-timeout-secs", u32(o.header_timeout_secs)},
        {"--body-memory-mib", u32(o.body_memory_mib)},
        {"--requests-per-address", u32(o.requests_per_address)},
        {"--requests-per-credential", u32(o.requests_per_credential)},
        {"--vaults-per-address", u32(o.vaults_per_address)},
        {"--audit-rows-per-credential", u32(o.audit_rows_per_credential)},
        {"--sync",
         [&](const std::string& f, const std::string& v) -> std::expected<void, std::string> {
             // Compared exactly, so "Full" is refused rather than read as normal.
             if (v != "full" && v != "normal") return std::unexpected(f + " takes full or normal");
             o.full_sync = v == "full";
             return {};
         }},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Returns before the remaining arguments are read and before --data is required, so --help
        // works alone. An error in an earlier argument still comes first.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return o;
        }
        // Matched whole, before the split at '=', because it takes no value; "--test-controls=1"
        // goes on to the table and is refused as unknown.
        if (arg == "--test-controls") {
            o.test_controls = true;
            continue;
        }
        std::string value;
        // Kept apart from value so that "--data=" counts as an empty value given and does not take
        // the next argument instead.
        bool inline_value = false;
        // Splits at the first '=', so "--data=a=b" gives --data and "a=b". The value is cut out
        // before arg is shortened, which would lose it.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        auto it = valued.find(arg);
        if (it == valued.end()) return std::unexpected("unknown option " + arg + " (see --help)");
        if (!inline_value) {
            if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
            // Moves i onto the value so the loop does not read it as a flag: for "--threads 8" i
            // goes from 0 to 1 and the next round starts at 2. The value is taken even when it
            // begins with dashes.
            value = args[++i];
        }
        if (auto r = it->second(arg, value); !r) return std::unexpected(r.error());
    }
    if (!have_data) return std::unexpected("--data DIR is required (see --help)");
    // The setters accept 0 for these, so it is refused on the final values: "--max-versions 0
    // --max-versions 5" passes with 5.
    if (o.limits.max_versions == 0 || o.limits.max_config_versions == 0)
        return std::unexpected("--max-versions and --max-config-versions must be at least 1");
    return o;
}

}  // namespace zv::server
