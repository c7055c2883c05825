// The loopback server polled from the test thread while a client thread talks to it over a socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ui/web.hpp"

namespace zv::ui::web {
namespace {

// Sends one request over a connection of its own and returns the raw answer. It reads until the
// server closes, which is why the requests below ask for "Connection: close". A failed connect
// comes back as text that no status check accepts.
std::string round_trip(const std::string& ip, int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; without it SIGPIPE could end the whole test run when
        // the server answers an oversized body early.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Closes only the sending side, so the server sees the end of the request while the answer can
    // still be read.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

TEST(Server, ServesRequestsFromThePollingThread) {
    std::vector<std::string> seen;
    auto server = Server::listen_loopback([&](Incoming& in) {
        // A refused request returns here before it is recorded, so the oversized POST must leave
        // no entry in seen.
        auto req = Req::read(in);
        if (!req) return Resp::empty(req.error());
        seen.push_back(req->method + " " + req->path + " " + std::to_string(req->body.size()));
        json::Value v = json::Value::object();
        v["path"] = req->path;
        return Resp::json(200, v);
    });
    ASSERT_TRUE(server);
    const auto address = server->address();
    ASSERT_TRUE(address);
    // An address of its own in 127/8.
    const auto colon = address->rfind(':');
    // The address has the form ip:port, and the last colon divides it.
    const std::string ip = address->substr(0, colon);
    ASSERT_EQ(ip.rfind("127.", 0), 0u);
    EXPECT_NE(ip, "127.0.0.1");
    const int port = std::stoi(address->substr(colon + 1));

    // Atomic because the client thread sets it while this thread polls. The three answers need no
    // lock: they are read only after join.
    std::atomic<bool> done = false;
    std::string small, big, fits;
    std::thread client([&] {
        small = round_trip(ip, port, "GET /a%2Fb?name=x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        // 100 bytes over the limit. The client announces Expect: 100-continue but sends the body
        // without waiting for the go-ahead.
        const std::string over(k_max_body + 100, 'x');
        big = round_trip(ip, port, "POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: 100-continue\r\n"
                             "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over);
        const std::string exact(k_max_body, 'y');
        fits = round_trip(ip, port, "POST /q HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(exact.size()) + "\r\n\r\n" + exact);
        done = true;
    });
    while (!done) ASSERT_TRUE(server->poll(std::chrono::milliseconds(50)));
    client.join();

    EXPECT_EQ(small.rfind("HTTP/1.1 200", 0), 0u) << small;
    EXPECT_NE(small.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(small.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
    // "%2F" arrives decoded as a slash, and the query is not part of the path.
    EXPECT_NE(small.find(R"({"path":"/a/b"})"), std::string::npos);
    // Searched for anywhere, not just at the start, since an interim 100 answer may come before
    // the 413.
    EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big.substr(0, 200);
    EXPECT_EQ(fits.rfind("HTTP/1.1 200", 0), 0u) << fits.substr(0, 200);
    // The limit is inclusive: a body of exactly k_max_body, 65536 bytes, reaches the handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a/b 0", "POST /q 65536"}));
}

// Both servers are alive at once, and the ports are cut off before comparing, so it is the IP
// addresses that must differ.
TEST(Server, EachRunListensOnItsOwnAddress) {
    auto handler = [](Incoming&) { return Resp::empty(204); };
    auto one = Server::listen_loopback(handler);
    auto two = Server::listen_loopback(handler);
    ASSERT_TRUE(one && two);
    const auto a = one->address()->substr(0, one->address()->rfind(':'));
    const auto b = two->address()->substr(0, two->address()->rfind(':'));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zv::ui::web
