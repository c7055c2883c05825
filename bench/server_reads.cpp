// Signed record reads per second against a real zv-server on loopback, next to what one core
// verifies of Ed25519 per second. Starts its own server (data in a temporary directory), fills a
// vault, then runs client processes that each keep one connection and read records with a fresh
// signature per request; prints the throughput, the latency percentiles and the ratio of reads
// to the machine's verification capacity (every read costs the server one verification and an
// audit row committed before the reply). Two modes: clients that sign each request on the clock,
// and clients that signed their requests before it, so that their own signing does not take the
// cores the server shares with them. The server's own CPU time per read is printed next to the
// cost of one verification.
//
// After each mode it prints the server's memory (resident now and at most) and the size of the
// database and its write-ahead log, which must stay bounded however long the load runs; for the
// sustained figures run one mode for minutes, e.g. --mode live --seconds 180.
//
//   bench_server_reads [--clients N] [--seconds S] [--records N] [--server PATH] [--threads N]
//                      [--sync full|normal] [--baseline 1] [--mode live|presigned|both]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"
#include "proto/api.hpp"
#include "proto/descriptor.hpp"
#include "proto/record.hpp"
#include "proto/sig.hpp"

using namespace zv;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_server_reads: %s\n", why.c_str());
    std::exit(1);
}

struct Reply {
    int status = 0;
    std::string body;
};

class Conn {
public:
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Reply request(const std::string& method, const std::string& path, const std::string& auth,
                  const std::string& body = {}, const std::string& extra = {}) {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth + "\r\n" +
                          extra;
        if (!body.empty() || method == "PUT" || method == "POST")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        for (std::size_t sent = 0; sent < req.size();) {
            ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) die("send failed");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        Reply r;
        r.status = std::atoi(head.c_str() + 9);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        auto cl = lower.find("content-length:");
        std::size_t len = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
        while (buf_.size() < len) fill();
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        return r;
    }

private:
    void fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) die("the server closed the connection");
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string buf_;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Owner {
    crypto::Ed25519Pair key = crypto::ed25519_from_seed(crypto::random_secret(32).view());
    proto::ids::VaultId id = proto::ids::VaultId::from_owner_sign_pub(key.public_key);

    std::string sign(const std::string& method, const std::string& path, const std::string& body = {},
                     std::optional<std::string> if_none_match = std::nullopt) const {
        proto::sig::SigParams p;
        p.vault = id;
        p.ts = unix_now();
        p.nonce = crypto::random_array<16>();
        proto::sig::RequestParts parts{method, path, crypto::as_bytes(body), std::nullopt, if_none_match};
        auto text = proto::sig::signing_input(p.actor, id, p.ts, p.nonce, parts);
        p.sig = proto::ids::Sig64(crypto::ed25519_sign(key.secret_key, crypto::as_bytes(text)));
        return p.to_header_value();
    }
};

template <class R>
std::string body_of(const R& record) {
    auto b = proto::api::write(record);
    if (!b) die("cannot write a request body");
    return *b;
}

// A vault with `records` secrets; returns the request paths of the records.
std::vector<std::string> fill(std::uint16_t port, const Owner& owner, int records) {
    Conn c(port);
    auto secret_writer = crypto::ed25519_from_seed(crypto::random_secret(32).view());
    auto config_writer = crypto::ed25519_from_seed(crypto::random_secret(32).view());
    auto box = crypto::random_secret(32);
    proto::descriptor::Descriptor d;
    d.vault_id = owner.id;
    d.generation = 1;
    d.vault_pub = proto::ids::Key32(crypto::x25519_base(box));
    d.config_pub = d.vault_pub;
    d.secret_writer_pub = proto::ids::Key32(secret_writer.public_key);
    d.config_writer_pub = proto::ids::Key32(config_writer.public_key);
    d.created_at = static_cast<std::uint64_t>(unix_now());

    proto::api::CreateVaultRequest create;
    create.vault_id = owner.id;
    create.owner_sign_pub = proto::ids::Key32(owner.key.public_key);
    create.owner_box_pub = d.vault_pub;
    create.descriptor.descriptor = proto::ids::B64(d.encode());
    create.descriptor.sig = proto::ids::Sig64(crypto::ed25519_sign(owner.key.secret_key, d.signing_input()));
    create.owner_bundle.sealed = proto::ids::B64(crypto::box_seal(d.vault_pub.bytes(), crypto::random_secret(96).view()));
    create.owner_bundle.sig = proto::ids::Sig64(crypto::ed25519_sign(
        owner.key.secret_key, proto::api::bundle_signing_input(owner.id, proto::ids::TokenId{}, 0, 1,
                                                               create.owner_bundle.sealed.view())));
    std::string body = body_of(create);
    auto r = c.request("POST", "/v1/vaults", owner.sign("POST", "/v1/vaults", body), body);
    if (r.status != 201) die("creating the vault failed: " + r.body);

    crypto::age::Recipient recipient{d.vault_pub.bytes()};
    std::vector<std::string> paths;
    for (int i = 0; i < records; ++i) {
        proto::ids::NameHmac h(crypto::random_array<32>());
        std::string plain = "value number " + std::to_string(i);
        auto value = crypto::age::encrypt(recipient, crypto::as_bytes(plain));
        if (!value) die("age encryption failed");
        proto::api::PutSecretRequest put;
        put.name_ct = proto::ids::B64(crypto::random_secret(60).view());
        put.value_ct = proto::ids::B64(*value);
        put.generation = 1;
        put.version = 1;
        put.written_at = unix_now();
        auto ctx = proto::record::RecordContext::make(owner.id, 1, proto::record::RecordKind::Secret, h, 1,
                                                      put.written_at, put.name_ct.view(), put.value_ct.view());
        put.sig = proto::ids::Sig64(crypto::ed25519_sign(secret_writer.secret_key, ctx.signing_input()));
        std::string path = "/v1/secrets/" + h.to_hex();
        std::string b = body_of(put);
        auto w = c.request("PUT", path, owner.sign("PUT", path, b, "*"), b, "If-None-Match: *\r\n");
        if (w.status != 200) die("writing a record failed: " + w.body);
        paths.push_back(path);
    }
    return paths;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[4096];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name, which ends at the last ')': utime and stime are 14 and 15.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Verifications per second on one core.
double verify_rate() {
    auto pair = crypto::ed25519_from_seed(crypto::random_secret(32).view());
    std::string msg(300, 'x');
    auto sig = crypto::ed25519_sign(pair.secret_key, crypto::as_bytes(msg));
    std::uint64_t n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < 1.0) {
        for (int i = 0; i < 256; ++i)
            if (!crypto::ed25519_verify(pair.public_key, crypto::as_bytes(msg), sig)) die("verify failed");
        n += 256;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return double(n) / elapsed;
}


enum class Mode { Live, Presigned, Baseline };

// A line of /proc/PID/status in bytes, e.g. "VmRSS".
std::uint64_t proc_status(pid_t pid, const std::string& key) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':')
            kib = std::strtoull(line + key.size() + 1, nullptr, 10);
    std::fclose(f);
    return kib * 1024;
}

std::uint64_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

struct Result {
    std::vector<std::uint32_t> lat;  // microseconds, sorted
    double seconds = 1;
    double server_cpu = 0;
    std::uint64_t signed_late = 0;
    std::uint64_t rss = 0, rss_peak = 0, wal = 0, wal_peak = 0, db = 0;
    double rate() const { return double(lat.size()) / seconds; }
    double pct(double q) const {
        if (lat.empty()) return 0;
        return lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * double(lat.size())))];
    }
};

void stop_server(pid_t srv, const std::filesystem::path& dir) {
    ::kill(srv, SIGTERM);
    ::waitpid(srv, nullptr, 0);
    std::filesystem::remove_all(dir);
}

// Runs `clients` processes, each on one connection, for `seconds`; `stock` is how many requests
// each signs before the clock in Presigned mode.
Result run(std::uint16_t port, const Owner& owner, const std::vector<std::string>& paths, int clients,
           double seconds, pid_t srv, Mode mode, std::size_t stock, const std::filesystem::path& dir) {
    const std::string capabilities = "/v1/capabilities";
    // Each client writes how many requests it signed late, then its latencies, to its own pipe;
    // a byte on the ready pipe says it has its stock and its connection.
    int ready[2];
    if (::pipe(ready) != 0) die("pipe failed");
    int go[2];
    if (::pipe(go) != 0) die("pipe failed");
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    for (int k = 0; k < clients; ++k) {
        int p[2];
        if (::pipe(p) != 0) die("pipe failed");
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            ::close(ready[0]);
            ::close(go[1]);
            crypto::init();
            std::size_t i = static_cast<std::size_t>(k);
            std::vector<std::string> signed_stock;
            if (mode == Mode::Presigned) {
                signed_stock.reserve(stock);
                for (std::size_t j = 0; j < stock; ++j) {
                    const std::string& path = paths[(i + j) % paths.size()];
                    signed_stock.push_back(owner.sign("GET", path));
                }
            }
            Conn c(port);
            char b = 1;
            if (::write(ready[1], &b, 1) != 1) std::_Exit(1);
            // Start together, then read for `seconds`.
            if (::read(go[0], &b, 1) != 0) std::_Exit(1);
            auto until = Clock::now() + std::chrono::duration<double>(seconds);
            std::vector<std::uint32_t> lat;
            lat.reserve(1 << 20);
            std::uint64_t late = 0;
            std::size_t j = 0;
            while (Clock::now() < until) {
                const std::string& path = mode == Mode::Baseline ? capabilities : paths[(i + j) % paths.size()];
                auto t0 = Clock::now();
                std::string auth;
                if (mode == Mode::Baseline) auth = "none";
                else if (mode == Mode::Presigned && j < signed_stock.size()) auth = std::move(signed_stock[j]);
                else {
                    auth = owner.sign("GET", path);
                    if (mode == Mode::Presigned) ++late;
                }
                ++j;
                auto r = c.request("GET", path, auth);
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                if (r.status != 200) die("a read failed: " + r.body);
                lat.push_back(static_cast<std::uint32_t>(us));
            }
            std::string outb(reinterpret_cast<const char*>(&late), sizeof late);
            outb.append(reinterpret_cast<const char*>(lat.data()), lat.size() * sizeof(std::uint32_t));
            for (std::size_t off = 0; off < outb.size();) {
                ssize_t n = ::write(p[1], outb.data() + off, outb.size() - off);
                if (n <= 0) std::_Exit(1);
                off += static_cast<std::size_t>(n);
            }
            std::_Exit(0);
        }
        ::close(p[1]);
        pipes.push_back(p[0]);
        kids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    for (int k = 0; k < clients; ++k) {
        char b;
        if (::read(ready[0], &b, 1) != 1) die("a client failed to start");
    }
    ::close(ready[0]);
    // Closing the go pipe starts every client at once; the server's CPU time is taken over the
    // clients' reading window.
    double cpu_start = cpu_seconds(srv);
    ::close(go[1]);
    Result res;
    // The log is watched while the load runs: it must never grow without end.
    auto wal_path = dir / "zv-server.sqlite3-wal";
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(250), end - Clock::now()));
        res.wal_peak = std::max(res.wal_peak, size_of(wal_path));
    }
    res.seconds = seconds;
    res.server_cpu = cpu_seconds(srv) - cpu_start;
    res.rss = proc_status(srv, "VmRSS");
    res.rss_peak = proc_status(srv, "VmHWM");
    res.wal = size_of(wal_path);
    res.db = size_of(dir / "zv-server.sqlite3");
    for (int fd : pipes) {
        std::vector<char> chunk(1 << 16);
        std::string acc;
        ssize_t n;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) acc.append(chunk.data(), static_cast<std::size_t>(n));
        ::close(fd);
        if (acc.size() < 8) continue;
        std::uint64_t late = 0;
        std::memcpy(&late, acc.data(), 8);
        res.signed_late += late;
        for (std::size_t off = 8; off + 4 <= acc.size(); off += 4) {
            std::uint32_t v;
            std::memcpy(&v, acc.data() + off, 4);
            res.lat.push_back(v);
        }
    }
    int failed = 0;
    for (pid_t pid : kids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
    }
    if (failed) die(std::to_string(failed) + " client(s) failed");
    if (res.lat.empty()) die("no reads completed");
    std::sort(res.lat.begin(), res.lat.end());
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int clients = opt.contains("--clients") ? std::atoi(opt["--clients"].c_str()) : static_cast<int>(2 * cores);
    double seconds = opt.contains("--seconds") ? std::atof(opt["--seconds"].c_str()) : 5.0;
    int records = opt.contains("--records") ? std::atoi(opt["--records"].c_str()) : 64;
    std::string server = opt.contains("--server")
                             ? opt["--server"]
                             : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "zv-server")
                                   .string();
    crypto::init();

    double per_core = verify_rate();

    auto dir = std::filesystem::temp_directory_path() / ("zv-bench-" + std::to_string(::getpid()));
    int out[2];
    if (::pipe(out) != 0) die("pipe failed");
    pid_t srv = ::fork();
    if (srv == 0) {
        ::dup2(out[1], 1);
        // One owner on one address is the whole load here: the per-client rate limits are off.
        std::vector<std::string> args = {server, "--listen", "127.0.0.1:0", "--data", dir.string(),
                                         "--requests-per-credential", "0", "--requests-per-address", "0",
                                         "--audit-rows-per-credential", "0"};
        for (const char* k : {"--threads", "--sync"})
            if (opt.contains(k)) args.insert(args.end(), {k, opt[k]});
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        ::execv(server.c_str(), cargs.data());
        std::perror("exec zv-server");
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    auto colon = line.rfind(':');
    if (line.find("http://") == std::string::npos || colon == std::string::npos) die("zv-server did not start");
    auto port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));

    Owner owner;
    auto paths = fill(port, owner, records);
    // --baseline: the same clients fetch the unsigned capabilities, which touch neither the
    // database nor a signature: what the HTTP front and the machine give at best.
    bool baseline = opt.contains("--baseline");
    double capacity = per_core * cores;
    if (baseline) {
        auto r = run(port, owner, paths, clients, seconds, srv, Mode::Baseline, 0, dir);
        std::printf("unsigned capabilities    %.0f /s  (%d clients, %.1f s)\n", r.rate(), clients, seconds);
        std::printf("latency                  p50 %.3f ms   p99 %.3f ms\n", r.pct(0.50) / 1000.0, r.pct(0.99) / 1000.0);
        stop_server(srv, dir);
        return 0;
    }
    // Signed live: each client signs every request on the clock, sharing the cores with the
    // server. Presigned: each client signs its requests before the clock starts (fresh nonces,
    // times well inside the freshness window), so the cores left to the server are what a
    // deployment with remote clients would give it. The server cannot answer more reads than it
    // can verify, so the machine's verify capacity bounds what a client needs in stock.
    std::string mode = opt.contains("--mode") ? opt["--mode"] : "both";
    std::vector<std::pair<const char*, Result>> results;
    if (mode == "live" || mode == "both")
        results.emplace_back("-- clients sign each request on the clock",
                             run(port, owner, paths, clients, seconds, srv, Mode::Live, 0, dir));
    if (mode == "presigned" || mode == "both") {
        // Signatures held in stock take memory: a long run signs the rest on the clock.
        auto stock = std::min<std::size_t>(static_cast<std::size_t>(capacity * seconds / clients) + 1000, 200000);
        results.emplace_back("-- clients signed before the clock",
                             run(port, owner, paths, clients, seconds, srv, Mode::Presigned, stock, dir));
    }
    stop_server(srv, dir);

    std::printf("ed25519 verify           %.0f /s per core (%.1f us each), %u cores: %.0f /s\n", per_core,
                1e6 / per_core, cores, capacity);
    std::printf("(%d clients, %.1f s per mode, %d records, sync %s, server threads %s)\n", clients, seconds, records,
                opt.contains("--sync") ? opt["--sync"].c_str() : "full",
                opt.contains("--threads") ? opt["--threads"].c_str() : "default");
    for (const auto& [title, result] : results) {
        const Result* r = &result;
        std::printf("%s\n", title);
        std::printf("signed record reads      %.0f /s  (%zu reads)\n", r->rate(), r->lat.size());
        std::printf("latency                  p50 %.3f ms   p99 %.3f ms\n", r->pct(0.50) / 1000.0, r->pct(0.99) / 1000.0);
        double per_read = 1e6 * r->server_cpu / double(r->lat.size());
        std::printf("server cpu               %.1f cores busy, %.1f us per read = %.1f verifies\n",
                    r->server_cpu / seconds, per_read, per_read * per_core / 1e6);
        std::printf("verifying alone          %.1f cores at this rate (70 %% of capacity needs %.1f)\n",
                    r->rate() / per_core, 0.7 * cores);
        std::printf("reads / verify capacity  %.1f %%  (goal 70 %%)\n", 100.0 * r->rate() / capacity);
        std::printf("server memory            %.1f MiB resident at the end, %.1f MiB at most\n", r->rss / 1048576.0,
                    r->rss_peak / 1048576.0);
        std::printf("database                 %.1f MiB, log %.1f MiB at the end, %.1f MiB at most\n", r->db / 1048576.0,
                    r->wal / 1048576.0, r->wal_peak / 1048576.0);
        if (r->signed_late)
            std::printf("note                     %llu requests were signed on the clock: the stock ran out\n",
                        static_cast<unsigned long long>(r->signed_late));
    }
    return 0;
}
