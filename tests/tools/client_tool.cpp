// Drives the server client for the Python tests: one request per run (or several, to watch
// connection reuse and concurrency), the outcome printed as one JSON object per request.
//
//   client_tool send SERVER METHOD PATH [options]
//     --body TEXT | --body-file FILE   request body (absent when neither is given)
//     --if-match V --if-none-match V --auth V
//     --user-agent UA --proxy URL --extra-root DERFILE (repeatable) --platform-roots
//     --timeout-ms N --repeat N --threads N
//   client_tool roots      the built-in trusted roots, hex-encoded
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/http.hpp"
#include "crypto/sodium.hpp"
#include "zv_assets/web_roots.hpp"

using namespace zv;
using Json = nlohmann::json;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "client_tool: " << why << "\n";
    std::exit(2);
}

crypto::Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> one;
    std::vector<std::string> extra_roots;
    bool platform_roots = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--platform-roots") {
            o.platform_roots = true;
        } else if (a.starts_with("--")) {
            if (i + 1 >= argc) usage("missing value for " + a);
            if (a == "--extra-root") o.extra_roots.push_back(argv[++i]);
            else o.one[a.substr(2)] = argv[++i];
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

client::http::ClientBuilder builder(const Options& o, const std::string& server) {
    client::http::ClientBuilder b(server);
    if (o.one.contains("user-agent")) b.user_agent = o.one.at("user-agent");
    if (o.one.contains("proxy")) b.proxy = o.one.at("proxy");
    if (o.one.contains("timeout-ms")) b.timeout = std::chrono::milliseconds(std::stol(o.one.at("timeout-ms")));
    if (!o.extra_roots.empty()) {
        b.extra_roots.emplace();
        for (const auto& path : o.extra_roots) b.extra_roots->push_back(read_file(path));
    }
    b.platform_roots = o.platform_roots;
    return b;
}

Json build_error(const client::http::BuildError& e) {
    bool proxy = std::holds_alternative<client::http::BuildError::InvalidProxy>(e.value);
    return {{"build_error", proxy ? "invalid_proxy" : "invalid_server"}, {"message", e.to_string()}};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

client::transport::Method method_of(const std::string& word) {
    using client::transport::Method;
    if (word == "GET") return Method::Get;
    if (word == "PUT") return Method::Put;
    if (word == "POST") return Method::Post;
    if (word == "DELETE") return Method::Delete;
    usage("unknown method " + word);
}

int cmd_send(const Options& o) {
    if (o.positional.size() != 3) usage("send SERVER METHOD PATH");
    auto b = builder(o, o.positional[0]);
    auto transport = b.build_transport();
    if (!transport) {
        std::cout << build_error(transport.error()).dump() << "\n";
        return 0;
    }
    std::optional<crypto::Bytes> body;
    if (o.one.contains("body")) body = crypto::Bytes(o.one.at("body").begin(), o.one.at("body").end());
    if (o.one.contains("body-file")) body = read_file(o.one.at("body-file"));
    client::transport::Request req;
    req.path = o.positional[2];
    req.method = method_of(o.positional[1]);
    if (o.one.contains("if-match")) req.if_match = o.one.at("if-match");
    if (o.one.contains("if-none-match")) req.if_none_match = o.one.at("if-none-match");
    if (o.one.contains("auth")) req.authorization = o.one.at("auth");
    if (body) req.body = crypto::ByteView(*body);

    int repeat = o.one.contains("repeat") ? std::stoi(o.one.at("repeat")) : 1;
    int threads = o.one.contains("threads") ? std::stoi(o.one.at("threads")) : 1;
    std::mutex out;
    auto run = [&] {
        for (int i = 0; i < repeat; ++i) {
            auto r = transport->send(req);
            Json j;
            if (r) {
                j = {{"status", r->status},
                     {"etag", opt(r->etag)},
                     {"expires_at", opt(r->expires_at)},
                     {"body_len", r->body.size()},
                     {"body_sha256", crypto::to_hex(crypto::sha256(r->body))}};
                if (r->body.size() <= 65536) j["body_hex"] = crypto::to_hex(r->body);
            } else {
                j = {{"error", r.error().to_string()},
                     {"server", r.error().server},
                     {"message", r.error().message},
                     {"has_source", r.error().source != nullptr}};
            }
            std::lock_guard lock(out);
            std::cout << j.dump() << "\n";
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no command");
    std::string cmd = argv[1];
    Options o = parse(argc, argv);
    if (cmd == "send") return cmd_send(o);
    if (cmd == "roots") {
        std::cout << crypto::to_hex(assets::web_roots()) << "\n";
        return 0;
    }
    usage("unknown command " + cmd);
}
