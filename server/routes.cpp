/*
 * Turns a method, path and query string into a Route that names one operation and carries its
 * parsed ids, or into a Refusal. The path is matched first and fixes which methods and query keys
 * are accepted; then the method picks the operation, and the query is checked last. An unknown
 * path is therefore reported before a wrong method, and a wrong method before a bad query. Query
 * values stay text in the Route until query_number reads them as numbers.
 */
#include "server/routes.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace zv::server {

namespace {

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    // Starts past the leading slash, which would otherwise give an empty first part.
    std::size_t start = 1;
    // Running up to and including the end keeps a trailing slash visible: "/v1/vault/" splits into
    // "v1", "vault" and "", so it does not match "/v1/vault".
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Digits and nothing else: "+5", "-1", " 5" and the empty string give nullopt, while "007" gives
// 7.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number too large for 64 bits, such as 18446744073709551616, passes the digit test and is
    // refused here instead of wrapping.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

Refusal not_found() { return {ErrorCode::NotFound, "there is no such endpoint"}; }

// Names that look like a credential: they have no place in a query, which proxies log.
bool credential_like(const std::string& key, const std::string& value) {
    static const std::set<std::string> names = {"authorization", "auth", "sig", "signature", "token", "nonce",
                                                "secret", "key", "password"};
    std::string k = key;
    // Lowercased so that "Token" and "TOKEN" match too. The unsigned char parameter matters:
    // tolower is undefined for negative values, which bytes above 127 can be as plain char.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (names.contains(k)) return true;
    // Catches a credential under a harmless name, anywhere in the value. Unlike the name test,
    // this one is case-sensitive.
    return value.find("ZV-Sig") != std::string::npos || value.find("zvt1_") != std::string::npos;
}

}  // namespace

bool Route::signed_request() const {
    switch (op) {
    case Op::Capabilities:
    case Op::Challenge:
    case Op::ReportToken:
    case Op::TestClock:
    case Op::TestExpire:
        return false;
    // An operation counts as signed unless it is listed above, so a newly added one needs a
    // signature until someone decides otherwise.
    default:
        return true;
    }
}

[[nodiscard]] std::expected<Route, Refusal> route(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& query, bool test_controls) {
    // Also guarantees that the split gives at least two parts, the first being "v1".
    if (!path.starts_with("/v1/")) return std::unexpected(not_found());
    auto parts = split(path);  // "v1", ...
    Route r;
    // Which method each matched path takes.
    std::map<std::string, Op> methods;
    std::set<std::string> allowed_query;
    auto n = parts.size();
    // Matches the whole path, part by part. A nullptr stands for any text in that place, and a
    // different number of parts never matches.
    auto is = [&](std::initializer_list<const char*> want) {
        if (want.size() != n) return false;
        std::size_t i = 0;
        for (const char* w : want) {
            if (w && parts[i] != w) return false;
            ++i;
        }
        return true;
    };

    if (is({"v1", "capabilities"})) {
        methods = {{"GET", Op::Capabilities}};
    } else if (is({"v1", "challenges"})) {
        methods = {{"POST", Op::Challenge}};
    } else if (is({"v1", "vaults"})) {
        methods = {{"POST", Op::CreateVault}};
    } else if (is({"v1", "vault"})) {
        methods = {{"GET", Op::Status}, {"DELETE", Op::DeleteVault}};
    } else if (is({"v1", "vault", "descriptors"})) {
        methods = {{"GET", Op::Descriptors}};
        allowed_query = {"after"};
    } else if (is({"v1", "vault", "children"})) {
        methods = {{"GET", Op::ChildrenGet}, {"PUT", Op::ChildrenPut}};
    } else if (is({"v1", "vault", "revoked"})) {
        methods = {{"GET", Op::RevokedGet}, {"PUT", Op::RevokedPut}};
    } else if (is({"v1", "vault", "rotations"})) {
        methods = {{"POST", Op::Rotate}};
    } else if (is({"v1", "tokens"})) {
        methods = {{"POST", Op::RegisterToken}};
    } else if (is({"v1", "tokens", "self"})) {
        methods = {{"GET", Op::TokenSelf}};
    } else if (is({"v1", "tokens", "report"})) {
        methods = {{"POST", Op::ReportToken}};
    } else if (is({"v1", "tokens", nullptr})) {
        // Has to come after "self" and "report", which this pattern would also match and try to
        // read as token ids.
        auto id = proto::ids::TokenId::from_hex(parts[2]);
        if (!id) return std::unexpected(not_found());
        r.token = *id;
        methods = {{"DELETE", Op::Revoke}};
    } else if (is({"v1", "audit"})) {
        methods = {{"GET", Op::Audit}};
        allowed_query = {"after", "limit"};
    } else if (test_controls && is({"v1", "test", "clock"})) {
        // Without test controls this path falls through to the same not-found answer as an unknown
        // one.
        methods = {{"POST", Op::TestClock}};
    } else if (test_controls && is({"v1", "test", "expire"})) {
        methods = {{"POST", Op::TestExpire}};
    } else if (n >= 2 && (parts[1] == "secrets" || parts[1] == "configs")) {
        r.kind = parts[1] == "secrets" ? store::Kind::Secret : store::Kind::Config;
        if (n == 2) {
            methods = {{"GET", Op::List}};
            allowed_query = {"limit", "after"};
        } else {
            auto h = proto::ids::NameHmac::from_hex(parts[2]);
            if (!h) return std::unexpected(not_found());
            r.name = *h;
            if (n == 3) {
                methods = {{"GET", Op::Record}, {"PUT", Op::Put}, {"DELETE", Op::Delete}};
            } else if (n == 4 && parts[3] == "versions") {
                methods = {{"GET", Op::Versions}};
            } else if (n == 5 && parts[3] == "versions") {
                auto v = decimal(parts[4]);
                if (!v) return std::unexpected(not_found());
                // Set on this path alone; the three-part path leads to the same Record operation
                // but leaves the version unset.
                r.version = *v;
                methods = {{"GET", Op::Record}};
            } else {
                return std::unexpected(not_found());
            }
        }
    } else {
        return std::unexpected(not_found());
    }

    auto m = methods.find(method);
    if (m == methods.end()) {
        std::string allowed;
        // The map is sorted, so a record path lists "DELETE, GET, PUT". The same text goes into
        // the message and the refusal's last field.
        for (const auto& [word, op] : methods) allowed += (allowed.empty() ? "" : ", ") + word;
        return std::unexpected(Refusal{ErrorCode::InvalidRequest,
                                       method + " is not allowed on " + path + " (it takes " + allowed + ")", 405,
                                       allowed});
    }
    r.op = m->second;

    if (query) {
        std::size_t start = 0;
        const std::string& q = *query;
        while (start <= q.size()) {
            auto amp = q.find('&', start);
            if (amp == std::string::npos) amp = q.size();
            std::string piece = q.substr(start, amp - start);
            start = amp + 1;
            // A bare "?" gives an empty query and is accepted. An empty piece in a longer query,
            // as after the "&" in "limit=5&", goes on and is refused as an unknown key.
            if (piece.empty() && q.empty()) break;
            // Splits at the first "=", so "after=a=b" has the value "a=b". Nothing is
            // percent-decoded here.
            auto eq = piece.find('=');
            std::string key = piece.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
            // Tested before the allowed keys, so a misplaced credential gets its own error and not
            // the one for unknown parameters. That message repeats neither key nor value.
            if (credential_like(key, value))
                return std::unexpected(Refusal{ErrorCode::CredentialInQuery,
                                               "credentials go in the authorization header, never in the query"});
            if (!allowed_query.contains(key) || eq == std::string::npos)
                return std::unexpected(
                    Refusal{ErrorCode::InvalidRequest, "the query parameter \"" + key + "\" is not understood here"});
            // emplace keeps the first value and reports the second, so a repeated parameter is
            // refused instead of one of the two winning silently.
            if (!r.query.emplace(key, value).second)
                return std::unexpected(
                    Refusal{ErrorCode::InvalidRequest, "the query parameter \"" + key + "\" is given twice"});
        }
    }
    return r;
}

// A missing parameter gives the fallback as it is, without comparing it to max. A value that is
// present may equal max, and 0 is accepted.
[[nodiscard]] std::expected<std::uint64_t, Refusal> query_number(const Route& r, const std::string& key, std::uint64_t fallback,
                                                   std::uint64_t max) {
    auto it = r.query.find(key);
    if (it == r.query.end()) return fallback;
    auto v = decimal(it->second);
    if (!v || *v > max)
        return std::unexpected(Refusal{ErrorCode::InvalidRequest, "the query parameter \"" + key +
                                                                      "\" must be a whole number up to " +
                                                                      std::to_string(max)});
    return *v;
}

}  // namespace zv::server
