/*
 * Turns error values into the forms callers see: a stable code, a kind, a debug text and a chain
 * of causes. Error::code() picks a word for the held variant, kind_of() looks that word up in the
 * tables, and Error::kind() joins the two, except that a Server error with an unfamiliar word is
 * judged by its HTTP status. The static makers choose the variant and store a finished message in
 * it, so message() just returns stored text. The integrity codes are looked up by position, which
 * ties their array to the order of the failure variant.
 */
#include "error/error.hpp"

#include <algorithm>
#include <array>

#include "proto/api_scope.hpp"
#include "proto/audit_chain.hpp"
#include "proto/path.hpp"

namespace zv::error {

namespace {

// The integrity failures' codes, in the order of their cases.
constexpr std::array<std::string_view, 6> k_integrity_codes = {
    "bad_signature", "key_mismatch", "binding_mismatch", "version_rollback", "generation_rollback", "audit_mismatch"};

// The list refers to its words and does not own them. The words behind it live as long as the row
// they first initialised, so a copied row must not outlive the static table it came from.
struct KindCodes {
    Kind kind;
    std::initializer_list<std::string_view> codes;
};

// Every code of a kind but the integrity codes above.
const std::array<KindCodes, 6>& kind_table() {
    // Built once, on the first call. Integrity and Error have no row: kind_of() finds the first in
    // k_integrity_codes and uses the second for words found nowhere. A word listed in two rows
    // would take the kind of the earlier one.
    static const std::array<KindCodes, 6> table = {{
        {Kind::Auth, {"unauthorized", "token_expired", "invalid_token"}},
        {Kind::Forbidden, {"forbidden"}},
        {Kind::NotFound, {"not_found"}},
        {Kind::Conflict, {"conflict", "stale_generation", "precondition_failed", "version_mismatch"}},
        {Kind::Transport, {"unreachable"}},
        {Kind::Invalid,
         {"no_key",          "not_text",          "no_rekey",           "env_exists",
          "is_project",      "invalid_kit",       "invalid_name",       "unknown_path",
          "invalid_path",    "has_children",      "vault_exists",       "invalid_proxy",
          "invalid_server",  "missing_server",    "invalid_config",     "project_exists",
          "unknown_project", "server_mismatch",   "data_dir_in_use",    "invalid_data_dir",
          "rekey_in_progress", "invalid_token_file", "invalid_audit_head", "credential_literal",
          "unsupported_format", "rekey_forward_only", "invalid_environment", "unsupported_protocol",
          "unsupported_by_client", "not_listed", "repair_elsewhere", "rekeyed_elsewhere",
          "rekey_unlisted", "rekey_stranded"}},
    }};
    return table;
}

std::string q(std::string_view text) { return proto::path::quote(text); }

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added kind. The return after it answers for a value outside the enumeration.
std::string_view word(Kind kind) noexcept {
    switch (kind) {
        case Kind::Auth: return "auth";
        case Kind::Forbidden: return "forbidden";
        case Kind::NotFound: return "not_found";
        case Kind::Conflict: return "conflict";
        case Kind::Transport: return "transport";
        case Kind::Invalid: return "invalid";
        case Kind::Integrity: return "integrity";
        case Kind::Error: return "error";
    }
    return "error";
}

// Error::kind() asks this to decide whether a server's word or its HTTP status settles the kind.
bool is_server_code(std::string_view code) noexcept {
    return std::ranges::find(proto::api::ErrorCode::k_words, code) != proto::api::ErrorCode::k_words.end();
}

// The rows are searched first, then the integrity codes. The codes "store" and "error" stand in
// neither, so the Store and Other variants get Kind::Error by falling through.
Kind kind_of(std::string_view code) noexcept {
    for (const auto& row : kind_table())
        if (std::ranges::find(row.codes, code) != row.codes.end()) return row.kind;
    if (std::ranges::find(k_integrity_codes, code) != k_integrity_codes.end()) return Kind::Integrity;
    return Kind::Error;
}

// The test is on the optional, not on the number: at(0) gives "version 0", while absent() gives
// "no existing record". Error::conflict() puts this text into its message.
std::string Expected::to_string() const {
    return version_ ? "version " + std::to_string(*version_) : std::string("no existing record");
}

std::string Expected::debug() const {
    return version_ ? "Version(" + std::to_string(*version_) + ")" : std::string("Absent");
}

// Mismatch and Malformed both become BindingMismatch, so the two can no longer be told apart by
// code. AuditMismatch has no source here; Error::audit_chain() makes it. The visitor has no
// catch-all, so a case added to IntegrityError stops the build until it is mapped.
IntegrityFailure IntegrityFailure::from(const proto::integrity::IntegrityError& e) {
    using IE = proto::integrity::IntegrityError;
    struct Visitor {
        IntegrityFailure operator()(const IE::BadSignature& v) const { return BadSignature{v.subject}; }
        IntegrityFailure operator()(const IE::ForeignVault& v) const { return KeyMismatch{v.subject}; }
        IntegrityFailure operator()(const IE::Mismatch& v) const { return BindingMismatch{v.subject}; }
        // The rollback cases are the same types on both sides, so the value passes through whole
        // with its known and got numbers.
        IntegrityFailure operator()(const IE::VersionRollback& v) const { return v; }
        IntegrityFailure operator()(const IE::GenerationRollback& v) const { return v; }
        IntegrityFailure operator()(const IE::Malformed& v) const { return BindingMismatch{v.subject}; }
    };
    return std::visit(Visitor{}, e.variant());
}

// The case's position selects the word, so reordering the variant without the array would change
// published codes. GenerationRollback is the fifth alternative, at index 4, and gives
// "generation_rollback".
std::string_view IntegrityFailure::code() const noexcept { return k_integrity_codes[tag()]; }

std::string IntegrityFailure::debug() const {
    struct Visitor {
        std::string operator()(const BadSignature& v) const { return "BadSignature(" + q(v.noun) + ")"; }
        std::string operator()(const KeyMismatch& v) const { return "KeyMismatch(" + q(v.noun) + ")"; }
        std::string operator()(const BindingMismatch& v) const { return "BindingMismatch(" + q(v.noun) + ")"; }
        std::string operator()(const VersionRollback& v) const {
            return "VersionRollback { known: " + std::to_string(v.known) + ", got: " + std::to_string(v.got) + " }";
        }
        std::string operator()(const GenerationRollback& v) const {
            return "GenerationRollback { known: " + std::to_string(v.known) + ", got: " + std::to_string(v.got) +
                   " }";
        }
        std::string operator()(const AuditMismatch&) const { return "AuditMismatch"; }
    };
    return std::visit(Visitor{}, v_);
}

// Causes "a", "b" and "c" in a row give "a: b: c". The loop holds each further cause by shared
// pointer while it asks for the next one, and it ends at a null source, so a chain must not lead
// back to itself.
std::string chain(const Cause& cause) {
    std::string out = cause.message();
    for (auto next = cause.source(); next; next = next->source()) out += ": " + next->message();
    return out;
}

// The chain is flattened before it is quoted, so nested causes show as one quoted text and not as
// nested Some(...) forms.
std::string debug(const std::shared_ptr<const Cause>& cause) {
    return cause ? "Some(" + q(chain(*cause)) + ")" : std::string("None");
}

// Every case must have a string member called message, or this does not compile. The explicit
// return type keeps the lambda from returning a copy; the reference holds as long as the error is
// neither changed nor destroyed.
const std::string& Error::message() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.message; }, v_);
}

// The word decides the kind for every variant but Server, so changing one here can move an error
// to another kind. VaultNotFound shares "not_found" with NotFound, and a Server error returns its
// word as it was received, known or not.
std::string Error::code() const {
    struct Visitor {
        std::string operator()(const Invalid& v) const { return v.code; }
        std::string operator()(const Auth& v) const { return v.code; }
        std::string operator()(const Forbidden&) const { return "forbidden"; }
        std::string operator()(const NotFound&) const { return "not_found"; }
        std::string operator()(const VaultNotFound&) const { return "not_found"; }
        std::string operator()(const UnknownPath&) const { return "unknown_path"; }
        std::string operator()(const Conflict&) const { return "conflict"; }
        std::string operator()(const StaleGeneration&) const { return "stale_generation"; }
        std::string operator()(const Integrity& v) const { return std::string(v.failure.code()); }
        std::string operator()(const Server& v) const { return v.code; }
        std::string operator()(const Transport&) const { return "unreachable"; }
        std::string operator()(const Store&) const { return "store"; }
        std::string operator()(const Other&) const { return "error"; }
    };
    return std::visit(Visitor{}, v_);
}

Kind Error::kind() const noexcept {
    if (const auto* s = std::get_if<Server>(&v_)) {
        // Known server codes keep their own kind; other words are judged by the HTTP status.
        if (is_server_code(s->code)) return kind_of(s->code);
        // kind_of() would answer Kind::Error for an unfamiliar word and so lose what the status
        // tells. Such a word with status 412 is a Conflict, with 500 a plain Error.
        switch (s->status) {
            case 401: return Kind::Auth;
            case 403: return Kind::Forbidden;
            case 404: return Kind::NotFound;
            case 409:
            case 412: return Kind::Conflict;
            default: return Kind::Error;
        }
    }
    // The other variants are judged by their own code: UnknownPath gives "unknown_path" and so
    // Invalid, StaleGeneration gives "stale_generation" and so Conflict.
    return kind_of(code());
}

// Null can also come from a Transport or Store that was made without a cause, so callers must test
// the result whatever the variant.
std::shared_ptr<const Cause> Error::source() const {
    if (const auto* t = std::get_if<Transport>(&v_)) return t->source;
    if (const auto* s = std::get_if<Store>(&v_)) return s->source;
    return nullptr;
}

std::string Error::debug() const {
    const auto opt_text = [](const std::optional<std::string>& v) { return v ? "Some(" + q(*v) + ")" : "None"; };
    const auto opt_u64 = [](const std::optional<std::uint64_t>& v) {
        return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
    };
    // A local class cannot use the enclosing function's local variables, so the two lambdas are
    // handed in by reference. They outlive the visit, which ends inside the return statement.
    struct Visitor {
        decltype(opt_text)& ot;
        decltype(opt_u64)& ou;
        std::string operator()(const Invalid& v) const {
            return "Invalid { code: " + q(v.code) + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const Auth& v) const {
            return "Auth { code: " + q(v.code) + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const Forbidden& v) const { return "Forbidden { message: " + q(v.message) + " }"; }
        std::string operator()(const NotFound& v) const { return "NotFound { message: " + q(v.message) + " }"; }
        std::string operator()(const VaultNotFound& v) const {
            return "VaultNotFound { label: " + q(v.label) + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const UnknownPath& v) const {
            return "UnknownPath { path: " + q(v.path) + ", suggestion: " + ot(v.suggestion) +
                   ", project_known: " + (v.project_known ? "true" : "false") + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const Conflict& v) const {
            return "Conflict { name: " + q(v.name) + ", expected: " + v.expected.debug() +
                   ", current: " + ou(v.current) + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const StaleGeneration& v) const {
            return "StaleGeneration { label: " + q(v.label) + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const Integrity& v) const {
            return "Integrity { failure: " + v.failure.debug() + ", message: " + q(v.message) + " }";
        }
        std::string operator()(const Server& v) const {
            return "Server { code: " + q(v.code) + ", status: " + std::to_string(v.status) +
                   ", message: " + q(v.message) + " }";
        }
        // The name is qualified because a plain debug would find the member Error::debug() first
        // and hide the free function that takes a cause.
        std::string operator()(const Transport& v) const {
            return "Transport { server: " + q(v.server) + ", message: " + q(v.message) +
                   ", source: " + error::debug(v.source) + " }";
        }
        std::string operator()(const Store& v) const {
            return "Store { message: " + q(v.message) + ", source: " + error::debug(v.source) + " }";
        }
        std::string operator()(const Other& v) const { return "Other { message: " + q(v.message) + " }"; }
    };
    return std::visit(Visitor{opt_text, opt_u64}, v_);
}

// The error is taken by value and edited in place, so code, source and the other fields stay as
// they were. Contexts stack outwards: adding "a" and then "b" to "msg" gives "b: a: msg".
Error Error::context(Error error, std::string_view context) {
    std::visit([&](auto& v) { v.message = std::string(context) + ": " + v.message; }, error.v_);
    return error;
}

Error Error::other(std::string message) { return Other{std::move(message)}; }

Error Error::integrity(std::string_view context, const proto::integrity::IntegrityError& e) {
    return Integrity{IntegrityFailure::from(e), std::string(context) + ": integrity check failed: " + e.message()};
}

Error Error::audit_chain(const proto::audit::ChainError& e, std::string_view context) {
    using CE = proto::audit::ChainError;
    // Built before the cases are told apart, then moved into the one return that is taken.
    std::string message = std::string(context) + ": " + e.message();
    // The choice sets what callers can branch on: a head mismatch has code "binding_mismatch" and
    // kind Integrity, while an unknown value has kind Invalid and does not count as an integrity
    // failure.
    if (e.get_if<CE::HeadMismatch>()) return Integrity{IntegrityFailure::BindingMismatch{"audit head"}, std::move(message)};
    if (e.get_if<CE::UnknownValue>()) return Invalid{"unsupported_by_client", std::move(message)};
    return Integrity{IntegrityFailure::AuditMismatch{}, std::move(message)};
}

// For name "db", expected version 3, current 5 and no deletion the text is "db changed on the
// server: expected version 3, the server has version 5; nothing was overwritten". Without a
// current version it says "version none". The name is moved only after the message has used it.
Error Error::conflict(std::string name, Expected expected, std::optional<std::uint64_t> current, bool deletion) {
    std::string message = name + " changed on the server: expected " + expected.to_string() +
                          ", the server has version " + (current ? std::to_string(*current) : std::string("none")) +
                          "; " + (deletion ? "nothing was deleted" : "nothing was overwritten");
    return Conflict{std::move(name), expected, current, std::move(message)};
}

Error Error::refused(std::string code, std::uint16_t status, std::string message) {
    // Forbidden and NotFound drop the code because each of these kinds has a single word, which
    // code() gives back. The status survives only in Server. An unfamiliar word with status 401
    // also becomes Server, yet kind() still reports Auth from the status.
    switch (kind_of(code)) {
        case Kind::Auth: return Auth{std::move(code), std::move(message)};
        case Kind::Forbidden: return Forbidden{std::move(message)};
        case Kind::NotFound: return NotFound{std::move(message)};
        default: return Server{std::move(code), status, std::move(message)};
    }
}

// Error is not itself a Cause, so its own message is put in front and the overload for causes
// joins the rest.
std::string chain(const Error& error) {
    const auto source = error.source();
    return source ? error.message() + ": " + chain(*source) : error.message();
}

}  // namespace zv::error
