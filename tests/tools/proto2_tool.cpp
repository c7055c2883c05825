// Drives the protocol records from Python oracle tests: one command per call, results on stdout.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/sodium.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proto/api.hpp"
#include "proto/api_bundle.hpp"
#include "proto/audit.hpp"
#include "proto/children.hpp"
#include "proto/ids.hpp"
#include "proto/mcp.hpp"
#include "proto/pow.hpp"

using namespace zv;
using namespace zv::proto;

namespace {

// Exits with 2 for misuse, while run returns 1 when the protocol code rejects its input.
[[noreturn]] void die(const std::string& why) {
    std::cerr << "proto2_tool: " << why << "\n";
    std::exit(2);
}

crypto::Bytes hex(const std::string& s) {
    auto b = crypto::from_hex(s);
    if (!b) die("bad hex: " + s);
    return *b;
}

// Hex of the wrong length for T ends the process, so the commands can use the result directly.
template <class T>
T fixed(const std::string& s) {
    auto v = T::from_bytes(hex(s));
    if (!v) die("wrong length: " + s);
    return *v;
}

// A dash stands for an absent field and gives nullopt. Anything else must be valid hex of the
// right length, so a typing mistake is not taken for a missing field.
template <class T>
std::optional<T> optional_fixed(const std::string& s) {
    if (s == "-") return std::nullopt;
    return fixed<T>(s);
}

std::uint64_t u64(const std::string& s) { return std::stoull(s); }
std::int64_t i64(const std::string& s) { return std::stoll(s); }

// Element 0 of the list is the command, so arguments count from 1. The return value becomes the
// exit code of the process.
int run(const std::vector<std::string>& a) {
    const std::string& cmd = a.at(0);
    if (cmd == "pow-hash") {  // challenge nonce
        std::cout << crypto::to_hex(pow::pow_hash(a.at(1), u64(a.at(2)))) << "\n";
    } else if (cmd == "pow-solve") {  // challenge difficulty
        const auto r = pow::solve(a.at(1), static_cast<std::uint8_t>(std::stoul(a.at(2))));
        if (!r) {
            // Errors of the protocol code go to stdout, where the test reads its results, and are
            // marked by exit code 1.
            std::cout << "error: " << r.error().message() << "\n";
            return 1;
        }
        std::cout << *r << "\n";
    } else if (cmd == "challenge-issue") {  // key id expires_at difficulty
        pow::Challenge c;
        const auto id = hex(a.at(2));
        std::copy(id.begin(), id.end(), c.id.begin());
        c.expires_at = i64(a.at(3));
        c.difficulty = static_cast<std::uint8_t>(std::stoul(a.at(4)));
        const auto key = hex(a.at(1));
        std::cout << c.issue(std::span<const std::uint8_t, 32>(key.data(), 32)) << "\n";
    } else if (cmd == "challenge-open") {  // key text now
        const auto key = hex(a.at(1));
        // The current time is an argument and not read from the clock here, so expiry can be
        // tested with fixed times.
        const auto r = pow::Challenge::open(a.at(2), std::span<const std::uint8_t, 32>(key.data(), 32), i64(a.at(3)));
        if (!r) {
            std::cout << "error: " << r.error().message() << "\n";
            return 1;
        }
        // The cast makes the difficulty print as digits. An 8-bit value would be streamed as a
        // character, so 10 would come out as a line break.
        std::cout << crypto::to_hex(r->id) << " " << r->expires_at << " " << int(r->difficulty) << "\n";
    } else if (cmd == "audit-hash") {
        // seq ts actor action name_hmac subject result version ct_hash prev
        audit::AuditRow r;
        r.seq = u64(a.at(1));
        r.ts = i64(a.at(2));
        // The actor is either the word owner or the hex of a token id.
        r.actor = a.at(3) == "owner" ? audit::Actor::owner() : audit::Actor::token(fixed<ids::TokenId>(a.at(3)));
        r.action = audit::AuditAction::parse(a.at(4)).value();
        r.name_hmac = optional_fixed<ids::NameHmac>(a.at(5));
        r.subject = optional_fixed<ids::TokenId>(a.at(6));
        r.result = audit::AuditResult::parse(a.at(7)).value();
        r.version = u64(a.at(8));
        r.ct_hash = optional_fixed<ids::Hash32>(a.at(9));
        r.prev = fixed<ids::Hash32>(a.at(10));
        // Prints the bytes to be hashed and then the hash. When a test disagrees, this shows
        // whether the encoding of the row or the digest is at fault.
        std::cout << crypto::to_hex(*r.hash_input()) << " " << r.expected_hash()->to_hex() << "\n";
    } else if (cmd == "bundle-input") {  // vault token code generation sealed
        std::cout << crypto::to_hex(api::bundle_signing_input(
                         fixed<ids::VaultId>(a.at(1)), fixed<ids::TokenId>(a.at(2)),
                         static_cast<std::uint8_t>(std::stoul(a.at(3))), static_cast<std::uint32_t>(u64(a.at(4))),
                         hex(a.at(5))))
                  << "\n";
    } else if (cmd == "bundle-verify") {  // owner_pub vault token code generation sealed sig
        api::SignedBundle b{ids::B64(hex(a.at(6))), fixed<ids::Sig64>(a.at(7))};
        const auto r = b.verify(fixed<ids::Key32>(a.at(1)), fixed<ids::VaultId>(a.at(2)), fixed<ids::TokenId>(a.at(3)),
                                static_cast<std::uint8_t>(std::stoul(a.at(4))),
                                static_cast<std::uint32_t>(u64(a.at(5))));
        // A failed check is a result here: its message is printed in place of ok, and the exit
        // code stays 0.
        std::cout << (r ? std::string("ok") : r.error().message()) << "\n";
    } else if (cmd == "report-input") {  // token ts
        std::cout << crypto::to_hex(api::report_signing_input(fixed<ids::TokenId>(a.at(1)), i64(a.at(2)))) << "\n";
    } else if (cmd == "children-input") {  // vault version ct
        std::cout << crypto::to_hex(children::children_signing_input(fixed<ids::VaultId>(a.at(1)), u64(a.at(2)),
                                                                     hex(a.at(3))))
                  << "\n";
    } else if (cmd == "audit-verify") {
        // stdin: {"known": head or null, "pages": [body, ...]}; the pages answer the client's
        // requests in order. Prints the outcome as JSON.
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const auto input = json::parse(text).value();
        // A null head means that the client knows nothing of the chain yet. Otherwise the cursor
        // starts from the seq of the known head instead of 0.
        std::optional<audit::ChainHead> known;
        if (!input["known"].is_null())
            known = api::fields::read_record<audit::ChainHead>(input["known"], "known").value();
        api::AuditCursor cursor(known ? known->seq : 0);
        std::vector<audit::AuditRow> rows;
        std::optional<api::AuditPage> last;
        json::Writer out;
        // The afters array stays open during the whole loop and collects the position asked for
        // before each page. It has to be closed before any other key is written.
        out.begin_object().key("afters").begin_array();
        std::string error;
        for (const auto& body : input["pages"]) {
            out.value(cursor.after());
            // Each page is a JSON string holding the body text, not a nested object, so a test can
            // also supply a body that does not parse.
            auto page = api::AuditPage::read(body.get<std::string>());
            if (!page) {
                // Leaves only the loop, not the command. The code below still closes the array and
                // the object, so the output remains valid JSON.
                error = "unexpected response: " + page.error().message;
                break;
            }
            // Must run before the page is moved into last on the next statement, because the rows
            // are gone from it afterwards.
            rows.insert(rows.end(), page->rows.begin(), page->rows.end());
            last = std::move(*page);
            auto more = cursor.advance(*last);
            if (!more) {
                error = more.error().message;
                break;
            }
            // The cursor decides when to stop, not the number of pages supplied. If it is done
            // after the second of three pages, afters has two entries and the third page is not
            // read.
            if (!*more) break;
        }
        out.end_array();
        if (error.empty()) {
            // Rows are gathered from all the pages read, but head and stop come from the last one
            // alone. With no pages, both are empty and the row list is too.
            const auto v = audit::verify_rows(known, rows, last ? last->head : std::nullopt,
                                              last ? last->stop : std::nullopt);
            if (!v) {
                error = v.error().message();
            } else {
                out.key("rows").value(v->rows);
                // After a successful check, head and stop are both written, as null when absent,
                // so a test can rely on the keys being there.
                out.key("head");
                if (v->head) {
                    api::fields::write_record(out, *v->head);
                } else {
                    out.null();
                }
                out.key("stop");
                if (auto notice = v->stop_notice()) {
                    out.value(*notice);
                } else {
                    out.null();
                }
            }
        }
        // Reports paging and verification failures alike. The afters list is kept beside the
        // error, while rows, head and stop are missing, and the exit code is still 0.
        if (!error.empty()) out.key("error").value(error);
        out.end_object();
        std::cout << out.finish().value() << "\n";
    } else if (cmd == "mcp-write") {  // then path server token triples
        mcp::McpConfig c;
        // Steps through groups of three and needs i + 2 to be a valid index. With six arguments
        // the list has seven elements, so i takes the values 1 and 4 and then stops at 7.
        for (std::size_t i = 1; i + 2 < a.size(); i += 3) {
            c.env.push_back(mcp::McpEntry{path::EnvPath::parse(a.at(i)).value(), a.at(i + 1),
                                          crypto::Secret::from_string(a.at(i + 2))});
        }
        // No line break is added, so stdout is exactly the TOML text.
        std::cout << c.to_toml().str();
    } else if (cmd == "mcp-read") {  // TOML on stdin; one line per entry
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const auto r = mcp::McpConfig::from_toml(text);
        if (!r) {
            std::cout << "error: " << r.error().message << "\n";
            return 1;
        }
        // Tabs separate the three fields, and the token is printed in the clear so that the test
        // can compare it.
        for (const auto& e : r->env) std::cout << e.path.to_string() << "\t" << e.server << "\t" << e.token.str() << "\n";
    } else {
        die("unknown command " + cmd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: proto2_tool COMMAND ARGS...");
    // Only the program name is dropped, so the command itself is element 0 of the list that run
    // receives.
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
