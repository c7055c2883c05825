// The token-scoped vault: the rules that belong to users rather than to the protocol, over a
// vault handle. Reserved and empty names are refused before anything is sent, listings hide
// reserved and (unless asked) deleted records, a token's allow-list is enforced before a secret
// is fetched, and config bodies are checked before they are sealed.
#include <algorithm>
#include <memory>
#include <optional>

#include "vault/check.hpp"
#include "client/http.hpp"
#include "token/token.hpp"
#include "util/parallel.hpp"
#include "vault/detail.hpp"
#include "proto/path.hpp"
#include "util/text.hpp"

namespace zv::token {

namespace {

using proto::record::RecordKind;
using Pre = client::api::Pre;

// Reads of many secrets in flight at once: enough to hide the round trips and each side's wake-ups,
// few enough that the transport's pool of connections stays small (a quarter of what the server
// lets one address hold).
constexpr std::size_t k_read_connections = 16;
// check_name puts the quoted reserved prefix in place of the "{}".
constexpr std::string_view k_invalid_name =
    "a name must not be empty, and names beginning with {} are reserved for zemlar-vault's own records";

// The four methods that write or delete call this first, before they look up the record's state.
[[nodiscard]] std::expected<void, error::Error> check_name(std::string_view name) {
    if (acceptable_name(name)) return {};
    return std::unexpected(
        error::Error::Invalid{"invalid_name", util::text::fill(k_invalid_name, {proto::path::quote(k_reserved_prefix)})});
}

// What a write that must create passes on: a live record turns into a deleted one, so the
// request carries "if-none-match" and the server refuses it.
Pre must_not_be_live(Pre pre) {
    // A live version 3 is passed on as deleted version 3; absent and deleted states go through
    // unchanged.
    if (const auto* live = std::get_if<Pre::Live>(&pre.value)) return Pre::deleted(live->version);
    return pre;
}

// No allow-list means no restriction, while a list that is present but empty refuses every name.
// Entries are compared by the keyed hash of the name, not by the name itself.
bool allowed(const vault::View& view, const proto::ids::NameHmac& index) {
    if (!view.allowed) return true;
    return std::find(view.allowed->begin(), view.allowed->end(), index) != view.allowed->end();
}

[[nodiscard]] std::expected<Vault, error::Error> open(keys::token::TokenKeys keys, const client::api::Api& api) {
    auto handle = vault::Handle::open_token(api, std::move(keys), std::string(k_label));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return Vault::over(std::move(*handle));
}

// A server that keeps fewer connections from an address than a read of many secrets opens, or
// that is busy, says so and asks to be tried again; a connection it turned away may also just close.
bool worth_another_try(const error::Error& e) {
    // Matches on the server's error codes, so a change to either word there would silently end the
    // second attempt in read_all.
    if (const auto* refused = e.get_if<error::Error::Server>())
        return refused->code == "rate_limited" || refused->code == "unavailable";
    // A transport error without a source gives no sign of a dropped connection and counts as
    // final.
    if (const auto* lost = e.get_if<error::Error::Transport>())
        return lost->source && client::http::connection_dropped(*lost->source);
    return false;
}

// Reads the listed secrets over a few connections at once, each read with every check a single
// read makes. The set keeps the listing's order. Once a read fails no further one starts, and the
// failure returned is the first in that order, as reading one after another would return it.
// When that failure is the server turning connections away, what is left is read once more, one
// after another over the connections it kept.
[[nodiscard]] std::expected<vault::SecretSet, error::Error> read_all(const vault::Handle& handle, const std::vector<const vault::Entry*>& wanted) {
    // Values already read are wiped with `got` on every path.
    std::vector<std::optional<std::expected<vault::SecretValue, error::Error>>> got(wanted.size());
    // Each index writes its own slot, and the vector has its full size from the start, so reads
    // running at once neither share an element nor move the storage. The returned false tells the
    // runner to start no more.
    const auto read = [&](std::size_t i) {
        // Asks for the version the listing showed, so the set matches that listing even if a
        // secret is written meanwhile.
        got[i] = handle.get(wanted[i]->name, wanted[i]->version);
        return got[i]->has_value();
    };
    // Holds the index of the first failure in listing order, or nothing when the reads succeeded.
    // Slots after that index may hold a value, hold an error or be empty.
    auto failed = util::parallel::run_in_order(wanted.size(), k_read_connections, read);
    if (failed && worth_another_try(got[*failed]->error())) {
        // In order, as one read after another: what was read is kept, what was turned away is read
        // again, and any other failure (a lie caught by a read made meanwhile) ends it as it stands.
        const std::size_t from = *failed;
        // Cleared because the loop below uses it both as its stop condition and as its result.
        failed.reset();
        for (std::size_t i = from; i < wanted.size() && !failed; ++i) {
            // Say slot 4 was turned away, 5 has a value, 6 was turned away and 7 never started: 4
            // is read again, 5 is kept, then 6 and 7 are read. Slots before `from` already hold
            // values.
            if (got[i] && got[i]->has_value()) continue;
            // An error that is not worth another try is reported as it stands, without repeating
            // the read. The same goes for a failure of the second attempt on the next line,
            // whatever its kind, so a busy server cannot keep this looping.
            if (got[i] && !worth_another_try(got[i]->error())) failed = i;
            else if (!read(i)) failed = i;
        }
    }
    if (failed) return std::unexpected(std::move(got[*failed]->error()));
    vault::SecretSet out;
    out.reserve(got.size());
    // The first dereference opens the optional, the second the expected. Both hold here, because
    // with no failure left each slot was filled with a value.
    for (auto& one : got) out.push_back(std::move(**one));
    return out;
}

}  // namespace

// The comparison is exact and case-sensitive: "zv:" and "zv:x" are refused, "zv" and "ZV:x" are
// accepted.
bool acceptable_name(std::string_view name) noexcept { return !name.empty() && !name.starts_with(k_reserved_prefix); }

// Reserved names are dropped even when deleted records are asked for. The order of the input is
// kept.
std::vector<vault::Entry> entries(const std::vector<vault::Entry>& items, bool with_deleted) {
    std::vector<vault::Entry> out;
    for (const auto& item : items) {
        if (std::string_view(item.name).starts_with(k_reserved_prefix)) continue;
        if (item.deleted && !with_deleted) continue;
        out.push_back(item);
    }
    return out;
}

Vault Vault::over(vault::Handle handle) { return over(std::make_shared<vault::Handle>(std::move(handle))); }

Vault Vault::over(std::shared_ptr<vault::Handle> handle) {
    // Has to be read before the handle is moved into the Vault on the next line. The pointer is
    // dereferenced here, so it must not be null.
    const auto scope = handle->scope().value_or(proto::api::Scope::Admin);
    return Vault(std::move(handle), scope);
}

std::expected<Vault, error::Error> Vault::connect(std::string_view token, std::string_view server) {
    // Parsing comes first, so a malformed token is reported before a transport is built.
    auto keys = parse_token(token);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto transport = client::http::ClientBuilder(server).build_transport();
    if (!transport) return std::unexpected(client::http::to_error(transport.error()));
    const auto api =
        client::api::Api::shared(std::make_shared<const client::http::HttpTransport>(std::move(*transport)));
    return open(std::move(*keys), api);
}

// Takes the same path as connect, but over the caller's Api, so a transport can be shared or
// replaced.
std::expected<Vault, error::Error> Vault::with_api(std::string_view token, const client::api::Api& api) {
    auto keys = parse_token(token);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return open(std::move(*keys), api);
}

std::expected<vault::SecretValue, error::Error> Vault::secret(std::string_view name) const {
    return read(name, std::nullopt);
}

std::expected<vault::SecretValue, error::Error> Vault::secret_version(std::string_view name,
                                                                      std::uint64_t version) const {
    return read(name, version);
}

std::expected<vault::SecretValue, error::Error> Vault::read(std::string_view name,
                                                            std::optional<std::uint64_t> version) const {
    // One view is held for the whole check, so the name key and the allow-list come from the same
    // state of the vault.
    const vault::ViewPtr view = handle_->view();
    // The record kind goes into the index along with the name, so it has to be Secret here to
    // match the allow-list's entries.
    const auto index = view->bundle.name_key().index(RecordKind::Secret, crypto::as_bytes(name));
    // The refusal is decided locally, before the handle is asked for the value.
    if (!allowed(*view, index))
        return std::unexpected(error::Error::Forbidden{handle_->label() + ": this token may not read " + std::string(name)});
    auto got = handle_->get(name, version);
    // The result carries the name the caller asked for, whatever the handle filled in.
    if (got) got->name = std::string(name);
    return got;
}

std::expected<std::vector<vault::Entry>, error::Error> Vault::list() const { return listed(RecordKind::Secret, false); }

std::expected<std::vector<vault::Entry>, error::Error> Vault::list_all() const { return listed(RecordKind::Secret, true); }

std::expected<std::vector<proto::api::VersionMeta>, error::Error> Vault::history(std::string_view name) const {
    return handle_->versions(RecordKind::Secret, name);
}

std::expected<vault::SecretSet, error::Error> Vault::readable(const std::optional<std::vector<std::string>>& names) const {
    const vault::ViewPtr view = handle_->view();
    // Without a box for secrets no value could be decrypted, so this fails with a clear reason
    // before the listing is fetched.
    if (vault::detail::box_for(view->bundle, RecordKind::Secret) == nullptr)
        return std::unexpected(
            error::Error::Forbidden{handle_->label() + ": this credential can list names but cannot decrypt secrets"});
    // The threads that will read start while the listing is on its way.
    util::parallel::prepare(k_read_connections - 1);
    auto items = handle_->list();
    if (!items) return std::unexpected(std::move(items.error()));
    const bool named = names && !names->empty();
    const auto is_named = [&](const std::string& name) {
        return std::find(names->begin(), names->end(), name) != names->end();
    };
    // The names are checked before the first value is read, so one that is missing or deleted
    // fails the whole call instead of giving a partial set.
    if (named) {
        for (const auto& wanted : *names) {
            const bool live = std::any_of(items->begin(), items->end(),
                                          [&](const vault::Entry& i) { return i.name == wanted && !i.deleted; });
            if (!live)
                return std::unexpected(error::Error::NotFound{handle_->label() + ": no secret named " + wanted});
        }
    }
    // Holds pointers into `items`, which must be neither changed nor released until read_all
    // returns.
    std::vector<const vault::Entry*> wanted;
    // Walking the listing rather than the names gives the result the listing's order, and a name
    // asked for twice appears once.
    for (const auto& item : *items) {
        if (item.deleted || std::string_view(item.name).starts_with(k_reserved_prefix)) continue;
        if (named && !is_named(item.name)) continue;
        // A secret outside the allow-list is left out here, whereas `read` refuses it with an
        // error. The listing already carries the hash, so it need not be computed again.
        if (!allowed(*view, item.name_hmac)) continue;
        wanted.push_back(&item);
    }
    return read_all(*handle_, wanted);
}

std::expected<std::uint64_t, error::Error> Vault::set_secret(std::string_view name, crypto::ByteView value,
                                                             vault::Expect expect) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    // Settles which state of the record the write goes over; put receives it along with the value.
    // A failed lookup ends the call with nothing written.
    auto pre = write_over(RecordKind::Secret, name, expect);
    if (!pre) return std::unexpected(std::move(pre.error()));
    return handle_->put(name, value, *pre);
}

std::expected<std::uint64_t, error::Error> Vault::delete_secret(std::string_view name, vault::Expect expect) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    // A delete is made against a definite version, either the one the caller expects or the live
    // one found now. A name with no live record ends here as "not found" unless the caller gave a
    // version.
    auto version = delete_over(RecordKind::Secret, name, expect);
    if (!version) return std::unexpected(std::move(version.error()));
    return handle_->delete_secret(name, *version);
}

std::expected<vault::ConfigDocument, error::Error> Vault::config(std::string_view name) const {
    return read_config(name, std::nullopt);
}

std::expected<vault::ConfigDocument, error::Error> Vault::config_version(std::string_view name,
                                                                         std::uint64_t version) const {
    return read_config(name, version);
}

std::expected<vault::ConfigDocument, error::Error> Vault::read_config(std::string_view name,
                                                                      std::optional<std::uint64_t> version) const {
    auto got = handle_->get_config(name, version);
    // As with secrets, the document carries the name the caller used.
    if (got) got->name = std::string(name);
    return got;
}

std::expected<std::vector<vault::Entry>, error::Error> Vault::list_configs() const { return listed(RecordKind::Config, false); }

std::expected<std::vector<vault::Entry>, error::Error> Vault::list_configs_all() const { return listed(RecordKind::Config, true); }

std::expected<std::vector<proto::api::VersionMeta>, error::Error> Vault::config_history(std::string_view name) const {
    return handle_->versions(RecordKind::Config, name);
}

std::expected<std::uint64_t, error::Error> Vault::set_config(std::string_view name, vault::NewConfig config) const {
    // `config` is owned here, so its body is wiped when this returns, on every path.
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    // Runs on each write, with or without `allow_literals`; that flag skips just the literal scan
    // below. Both checks come before the record's state is looked up, so a bad body costs no
    // lookup.
    if (auto ok = vault::check::validate(config.format, config.body.view()); !ok) return std::unexpected(std::move(ok.error()));
    if (!config.allow_literals)
        if (auto ok = vault::check::scan_literals(config.body.view()); !ok) return std::unexpected(std::move(ok.error()));
    auto pre = write_over(RecordKind::Config, name, config.expect);
    if (!pre) return std::unexpected(std::move(pre.error()));
    // The body is passed as a view into `config`, which therefore has to live until this call has
    // returned.
    return handle_->put_config(name, config.format, config.body.view(), *pre);
}

std::expected<std::uint64_t, error::Error> Vault::delete_config(std::string_view name, vault::Expect expect) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    // Follows the same steps as delete_secret, with the kind deciding which lookup is used and how
    // the messages are worded.
    auto version = delete_over(RecordKind::Config, name, expect);
    if (!version) return std::unexpected(std::move(version.error()));
    return handle_->delete_config(name, *version);
}

std::expected<std::vector<vault::Entry>, error::Error> Vault::listed(RecordKind kind, bool with_deleted) const {
    // The handle's listing includes reserved and deleted records; `entries` is what hides them.
    // Any kind other than Secret is listed as configs.
    auto items = kind == RecordKind::Secret ? handle_->list() : handle_->list_configs();
    if (!items) return std::unexpected(std::move(items.error()));
    return entries(*items, with_deleted);
}

std::expected<Pre, error::Error> Vault::current(RecordKind kind, std::string_view name) const {
    return kind == RecordKind::Secret ? handle_->current(name) : handle_->config_current(name);
}

std::expected<Pre, error::Error> Vault::write_over(RecordKind kind, std::string_view name,
                                                   const vault::Expect& expect) const {
    // An expected version 7 becomes live version 7 with no lookup, so a wrong number is not
    // noticed at this point.
    if (const auto* v = std::get_if<vault::Expect::Version>(&expect.value)) return Pre::live(v->version);
    auto now = current(kind, name);
    if (!now) return std::unexpected(std::move(now.error()));
    // Expecting a new record sends the state through must_not_be_live; expecting anything goes
    // over whatever state was just found.
    return std::holds_alternative<vault::Expect::New>(expect.value) ? must_not_be_live(*now) : *now;
}

std::expected<std::uint64_t, error::Error> Vault::delete_over(RecordKind kind, std::string_view name,
                                                              const vault::Expect& expect) const {
    // Returned without a lookup, as in write_over, so the "not found" answers below do not arise
    // for an explicit version.
    if (const auto* v = std::get_if<vault::Expect::Version>(&expect.value)) return v->version;
    // Refused before the lookup, as no state of the record could satisfy it.
    if (std::holds_alternative<vault::Expect::New>(expect.value))
        return std::unexpected(error::Error::other(handle_->label() + ": a delete cannot expect no record"));
    auto now = current(kind, name);
    if (!now) return std::unexpected(std::move(now.error()));
    const bool secret = kind == RecordKind::Secret;
    // A name that never had a record and one already deleted are both "not found", but the text
    // tells them apart, and the second gives the version, as in "config app is already deleted
    // (version 4)".
    if (std::holds_alternative<Pre::Absent>(now->value))
        return std::unexpected(error::Error::NotFound{handle_->label() + ": no " + (secret ? "secret" : "config") +
                                                      " named " + std::string(name)});
    if (const auto* deleted = std::get_if<Pre::Deleted>(&now->value))
        return std::unexpected(error::Error::NotFound{handle_->label() + ": " + (secret ? "" : "config ") +
                                                      std::string(name) + " is already deleted (version " +
                                                      std::to_string(deleted->version) + ")"});
    // std::get throws if the state is not live, so the absent and deleted cases have to be dealt
    // with above. A further state added to Pre would need its own branch.
    return std::get<Pre::Live>(now->value).version;
}

std::expected<std::vector<vault::TokenInfo>, error::Error> Vault::tokens() const {
    // Checked against the scope taken when the vault was opened, so a token without admin scope is
    // refused with no request made.
    if (scope_ != proto::api::Scope::Admin)
        return std::unexpected(error::Error::Forbidden{handle_->label() + ": listing tokens needs an admin token; this one is " +
                                                       std::string(scope_.word())});
    auto status = handle_->refresh_status();
    if (!status) return std::unexpected(std::move(status.error()));
    // A missing list is an error, while an empty one is a valid answer and gives an empty result.
    if (!status->tokens)
        return std::unexpected(error::Error::Other{handle_->label() + ": the server did not send this vault's token list"});
    auto items = handle_->list();
    if (!items) return std::unexpected(std::move(items.error()));
    // Built from the handle's full listing rather than from `listed`, so that names of deleted and
    // reserved records can be resolved too.
    const auto names = vault::name_map(*items);
    std::vector<vault::TokenInfo> out;
    out.reserve(status->tokens->size());
    for (const auto& summary : *status->tokens) out.push_back(vault::TokenInfo::from(summary, names));
    return out;
}

std::expected<vault::Revocation, error::Error> Vault::revoke(const proto::ids::TokenId& token) const {
    if (scope_ != proto::api::Scope::Admin)
        return std::unexpected(error::Error::Forbidden{handle_->label() +
                                                       ": revoking a token needs an admin token; this one is " +
                                                       std::string(scope_.word())});
    // The status is fetched first to learn whether the token belongs to this vault and what scope
    // it has; the revocation below depends on both.
    auto status = handle_->refresh_status();
    if (!status) return std::unexpected(std::move(status.error()));
    // Points into `status`, which has to outlive its use. It stays null both when the server sent
    // no token list and when the list lacks this token, and both end as "not found".
    const proto::api::TokenSummary* listed = nullptr;
    if (status->tokens)
        for (const auto& summary : *status->tokens)
            if (summary.token_id == token) listed = &summary;
    if (listed == nullptr)
        return std::unexpected(error::Error::NotFound{handle_->label() + ": has no token " + token.to_hex()});
    // The scope is recorded before the token is revoked, from the status fetched above, since the
    // warning and the returned value need it afterwards.
    vault::Revocation revocation{listed->scope, std::nullopt};
    if (auto done = handle_->revoke(token); !done) return std::unexpected(std::move(done.error()));
    const proto::api::Scope* known = revocation.scope.get();
    // The warning goes out after the revocation has succeeded. A scope that is not known is
    // treated like one that held keys worth warning about; just a token known to be Meta is
    // revoked quietly.
    if (known == nullptr || *known != proto::api::Scope::Meta)
        handle_->api().events->warning(client::events::Warning{client::events::Warning::Revoked{
            handle_->label(), token.to_hex(), revocation.scope.to_string(), revocation.held_keys()}});
    return revocation;
}

std::expected<std::uint32_t, error::Error> Vault::rotate() const { return handle_->rotate({}); }

std::expected<proto::api::VaultStatus, error::Error> Vault::refresh_status() const { return handle_->refresh_status(); }

std::expected<vault::audit::AuditReport, error::Error> Vault::verify_audit(const std::optional<proto::audit::ChainHead>& known,
                                                                    std::uint64_t context) const {
    return vault::audit::verify(*handle_, known, context);
}

std::expected<vault::audit::AuditReport, error::Error> Vault::verify_recorded(vault::audit::Heads& heads, std::uint64_t context) const {
    return vault::audit::verify_recorded(*handle_, heads, context);
}

// Filled by position, token first and vault second. Both members have the same type, so swapping
// them would still compile.
Expiry Vault::expiry() const { return {handle_->token_expires_at(), handle_->last_expiry()}; }

}  // namespace zv::token
