// The HTTP front's event loops: connections opened together are served side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/loop.hpp"

namespace zv::http {
namespace {

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

std::string read_reply(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("}")) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Everything the server sends until it closes the connection; none if it is still open when the
// socket's receive timeout runs out.
std::optional<std::string> read_to_close(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno == ECONNRESET) return got;
        else return std::nullopt;
    }
}

// A body must keep to the minimum rate from its start, and a refused one is dropped only for a
// short while: neither holds its connection for the time its announced length would buy (16 s
// for 1 MiB at 64 KiB/s).
TEST(Loops, BodiesThatDoNotComeAreNotWaitedFor) {
    Server server;
    Front front;
    front.settings.threads = 1;
    front.settings.body_timeout = std::chrono::milliseconds(300);
    front.admit = [](Request& head, std::uint64_t) -> std::optional<Response> {
        if (head.path == "/refused") return Response{413, "{}", {}};
        return std::nullopt;
    };
    front.fault = [](Fault f, const std::string&) { return Response{f == Fault::Timeout ? 408u : 400u, "{}", {}}; };
    auto port = server.start({"127.0.0.1", 0}, front, [](const Request&, const Later&) {
        return std::optional<Response>(Response{200, "{}", {}});
    });
    ASSERT_TRUE(port) << port.error().message();
    const std::pair<std::string, std::string> cases[] = {
        {"POST /taken HTTP/1.1\r\nhost: t\r\ncontent-length: 1048576\r\n\r\nten bytes.", "HTTP/1.1 408 "},
        {"POST /refused HTTP/1.1\r\nhost: t\r\ncontent-length: 1048576\r\n\r\n", "HTTP/1.1 413 "},
    };
    for (const auto& [request, status] : cases) {
        int fd = connect_to(*port);
        ASSERT_GE(fd, 0);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        auto got = read_to_close(fd);
        ::close(fd);
        ASSERT_TRUE(got) << request << ": still open after 5 s";
        EXPECT_TRUE(got->starts_with(status)) << request << ": " << *got;
    }
    server.stop();
}

TEST(Loops, ListenAddressesAreReadOrRefusedWithTheirFault) {
    using Code = FrontError::Code;
    const std::pair<std::string, std::optional<Code>> cases[] = {
        {"127.0.0.1:8787", std::nullopt}, {"[::1]:0", std::nullopt},   {"localhost:1", std::nullopt},
        {"localhost", Code::ListenForm},  {"h:", Code::ListenForm},    {":80", Code::ListenNoHost},
        {"[]:80", Code::ListenNoHost},    {"h:65536", Code::ListenPort}, {"h:8x", Code::ListenPort},
    };
    for (const auto& [text, fault] : cases) {
        auto got = parse_listen(text);
        if (!fault) {
            EXPECT_TRUE(got) << text << ": " << got.error().message();
            continue;
        }
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().code, *fault) << text;
        EXPECT_TRUE(got.error().message().starts_with("--listen") || got.error().message().find("of --listen") != std::string::npos)
            << got.error().message();
    }

    Front front;
    front.settings.threads = 1;
    Server first;
    auto port = first.start({"127.0.0.1", 0}, front, [](const Request&, const Later&) { return std::optional<Response>(); });
    ASSERT_TRUE(port) << port.error().message();
    // The port is taken: the system's reason is rendered after the address.
    Server second;
    auto taken = second.start({"127.0.0.1", *port}, front, [](const Request&, const Later&) { return std::optional<Response>(); });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, Code::NoListen);
    EXPECT_EQ(taken.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " + std::strerror(EADDRINUSE));
    Polled polled;
    auto named = polled.start({"example.org", 0}, front, [](Request&) { return Response{}; });
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code, Code::HostNotAddress);
    EXPECT_EQ(named.error().message(), "the host of --listen must be an IP address or localhost, not example.org");
    EXPECT_EQ(Polled().poll(std::chrono::milliseconds(0)).error().code, Code::NotRunning);
    first.stop();
}

// Each request's handler holds its loop until as many requests as there are loops are being
// handled at once, or two seconds pass. Connections opened in one burst must reach different
// loops, or the first loop would hold them all and serve them one after another.
TEST(Loops, ConnectionsOpenedTogetherAreServedSideBySide) {
    constexpr unsigned k_loops = 4;
    std::mutex mu;
    std::condition_variable cv;
    unsigned inside = 0;
    Server server;
    Settings settings;
    settings.threads = k_loops;
    Front front;
    front.settings = settings;
    front.fault = [](Fault, const std::string& m) { return Response{503, "{\"error\":\"" + m + "\"}", {}}; };
    auto port = server.start(
        {"127.0.0.1", 0}, front,
        [&](const Request&, const Later&) {
            std::unique_lock lock(mu);
            ++inside;
            cv.notify_all();
            bool together = cv.wait_for(lock, std::chrono::seconds(2), [&] { return inside >= k_loops; });
            return std::optional<Response>(Response{200, together ? "{\"together\":true}" : "{\"together\":false}", {}});
        });
    ASSERT_TRUE(port) << port.error().message();

    std::vector<int> fds;
    for (unsigned i = 0; i < k_loops; ++i) {
        fds.push_back(connect_to(*port));
        ASSERT_GE(fds.back(), 0);
    }
    const std::string request = "GET /v1/health HTTP/1.1\r\nhost: test\r\n\r\n";
    for (int fd : fds) ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    for (int fd : fds) {
        EXPECT_NE(read_reply(fd).find("{\"together\":true}"), std::string::npos);
        ::close(fd);
    }
    server.stop();
}

// A server that gives up waiting for an answer stops all the same; the answer that comes after
// its loops are gone goes nowhere instead of into their memory.
TEST(Loops, AnAnswerAfterStopGoesNowhere) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Later> held;
    Server server;
    Front front;
    front.settings.threads = 2;
    front.rules.one_host = false;
    front.fault = [](Fault, const std::string& m) { return Response{503, m, {}}; };
    auto port = server.start({"127.0.0.1", 0}, front, [&](const Request&, const Later& later) {
        std::lock_guard lock(mu);
        held = later;
        cv.notify_all();
        return std::optional<Response>();
    });
    ASSERT_TRUE(port) << port.error().message();
    int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /late HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.has_value(); }));
    }
    server.stop(std::chrono::milliseconds(10));
    (*held)(Response{200, "{}", {}});
    ::close(fd);
}

}  // namespace
}  // namespace zv::http
