// The web UI's reading of a request, as its front hands it over after the HTTP parser: its head
// alone and whole, the fields it trusts, percent-coding and the JSON bodies of its POST routes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ui/app_body.hpp"
#include "ui/web.hpp"
#include "request_split.hpp"

namespace web = zv::ui::web;
namespace body = zv::ui::app::body;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The UI's front reads heads as the gate wants them: a missing or foreign Host is its to answer.
    zv::http::Rules rules;
    rules.one_host = false;
    auto raw = zv::fuzz::split_request(input, rules);
    if (!raw) return 0;
    const std::string target = raw->head.request.target;
    web::Incoming head = web::head_of(raw->head.request);
    (void)web::Req::read(head);
    raw->head.request.body = std::move(raw->body);
    web::Incoming in = web::incoming(raw->head.request);
    (void)web::decode(target, true);
    if (auto decoded = web::decode(target, false)) {
        // Percent-coding gives back exactly what it was given.
        if (web::decode(web::encode(*decoded), false) != decoded) __builtin_trap();
    }
    auto req = web::Req::read(in);
    if (!req) return 0;
    (void)web::body_json(*req);
    (void)body::read_set(*req);
    (void)body::read_restore(*req);
    (void)body::read_delete(*req);
    (void)body::read_named(*req);
    (void)body::read_path(*req);
    (void)body::read_mint(*req);
    (void)body::read_revoke(*req);
    (void)body::read_env(*req);
    (void)body::read_hand(*req);
    (void)body::read_code(*req);
    return 0;
}
