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

// Reads of many secrets in flight at once: enough to hide the round trips, few enough that the
// transport's pool of connections stays small.
constexpr std::size_t k_read_connections = 8;
constexpr std::string_view k_invalid_name =
    "a name must not be empty, and names beginning with {} are reserved for zemlar-vault's own records";

[[nodiscard]] std::expected<void, error::Error> check_name(std::string_view name) {
    if (acceptable_name(name)) return {};
    return std::unexpected(
        error::Error::Invalid{"invalid_name", text::fill(k_invalid_name, {proto::path::quote(k_reserved_prefix)})});
}

// What a write that must create passes on: a live record turns into a deleted one, so the
// request carries "if-none-match" and the server refuses it.
Pre must_not_be_live(Pre pre) {
    if (const auto* live = std::get_if<Pre::Live>(&pre.value)) return Pre::deleted(live->version);
    return pre;
}

bool allowed(const vault::View& view, const proto::ids::NameHmac& index) {
    if (!view.allowed) return true;
    return std::find(view.allowed->begin(), view.allowed->end(), index) != view.allowed->end();
}

[[nodiscard]] std::expected<Vault, error::Error> open(keys::token::TokenKeys keys, const client::api::Api& api) {
    auto handle = vault::Handle::open_token(api, std::move(keys), std::string(k_label));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return Vault::over(std::move(*handle));
}

// Reads the listed secrets over a few connections at once, each read with every check a single
// read makes. The set keeps the listing's order. Once a read fails no further one starts, and the
// failure returned is the first in that order, as reading one after another would return it.
[[nodiscard]] std::expected<value::SecretSet, error::Error> read_all(const vault::Handle& handle, const std::vector<const vault::Item*>& wanted) {
    // Values already read are wiped with `got` on every path.
    std::vector<std::optional<std::expected<value::SecretValue, error::Error>>> got(wanted.size());
    const auto failed = parallel::run_in_order(wanted.size(), k_read_connections, [&](std::size_t i) {
        got[i] = handle.get(wanted[i]->name, wanted[i]->version);
        return got[i]->has_value();
    });
    if (failed) return std::unexpected(std::move(got[*failed]->error()));
    value::SecretSet out;
    out.reserve(got.size());
    for (auto& one : got) out.push_back(std::move(**one));
    return out;
}

}  // namespace

bool acceptable_name(std::string_view name) noexcept { return !name.empty() && !name.starts_with(k_reserved_prefix); }

std::vector<value::Entry> entries(const std::vector<vault::Item>& items, bool with_deleted) {
    std::vector<value::Entry> out;
    for (const auto& item : items) {
        if (std::string_view(item.name).starts_with(k_reserved_prefix)) continue;
        if (item.deleted && !with_deleted) continue;
        out.push_back(value::Entry{item.name, item.version, item.written_at, item.size, item.deleted});
    }
    return out;
}

Vault Vault::over(vault::Handle handle) {
    const auto scope = handle.scope().value_or(proto::api::Scope::Admin);
    return Vault{std::move(handle), scope};
}

std::expected<Vault, error::Error> Vault::new_(std::string_view token, std::string_view server) {
    auto keys = parse_token(token);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto transport = client::http::ClientBuilder(server).build_transport();
    if (!transport) return std::unexpected(error::Error::build(transport.error()));
    const auto api =
        client::api::Api::shared(std::make_shared<const client::http::HttpTransport>(std::move(*transport)));
    return open(std::move(*keys), api);
}

std::expected<Vault, error::Error> Vault::with_api(std::string_view token, const client::api::Api& api) {
    auto keys = parse_token(token);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return open(std::move(*keys), api);
}

std::expected<value::SecretValue, error::Error> Vault::secret(std::string_view name) const {
    return read(name, std::nullopt);
}

std::expected<value::SecretValue, error::Error> Vault::secret_version(std::string_view name,
                                                                      std::uint64_t version) const {
    return read(name, version);
}

std::expected<value::SecretValue, error::Error> Vault::read(std::string_view name,
                                                            std::optional<std::uint64_t> version) const {
    const vault::ViewPtr view = handle.view();
    const auto index = view->bundle.name_key().index(RecordKind::Secret, crypto::as_bytes(name));
    if (!allowed(*view, index))
        return std::unexpected(error::Error::Forbidden{handle.label() + ": this token may not read " + std::string(name)});
    auto got = handle.get(name, version);
    if (got) got->name = std::string(name);
    return got;
}

std::expected<std::vector<value::Entry>, error::Error> Vault::list() const {
    auto items = handle.list();
    if (!items) return std::unexpected(std::move(items.error()));
    return entries(*items, false);
}

std::expected<std::vector<value::Entry>, error::Error> Vault::list_all() const {
    auto items = handle.list();
    if (!items) return std::unexpected(std::move(items.error()));
    return entries(*items, true);
}

std::expected<value::SecretSet, error::Error> Vault::readable(const std::optional<std::vector<std::string>>& names) const {
    const vault::ViewPtr view = handle.view();
    if (vault::detail::box_for(view->bundle, RecordKind::Secret) == nullptr)
        return std::unexpected(
            error::Error::Forbidden{handle.label() + ": this credential can list names but cannot decrypt secrets"});
    auto items = handle.list();
    if (!items) return std::unexpected(std::move(items.error()));
    const bool named = names && !names->empty();
    const auto is_named = [&](const std::string& name) {
        return std::find(names->begin(), names->end(), name) != names->end();
    };
    if (named) {
        for (const auto& wanted : *names) {
            const bool live = std::any_of(items->begin(), items->end(),
                                          [&](const vault::Item& i) { return i.name == wanted && !i.deleted; });
            if (!live)
                return std::unexpected(error::Error::NotFound{handle.label() + ": no secret named " + wanted});
        }
    }
    std::vector<const vault::Item*> wanted;
    for (const auto& item : *items) {
        if (item.deleted || std::string_view(item.name).starts_with(k_reserved_prefix)) continue;
        if (named && !is_named(item.name)) continue;
        if (!allowed(*view, item.name_hmac)) continue;
        wanted.push_back(&item);
    }
    return read_all(handle, wanted);
}

std::expected<std::uint64_t, error::Error> Vault::set_secret(std::string_view name, crypto::ByteView value) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    auto current = handle.current(name);
    if (!current) return std::unexpected(std::move(current.error()));
    return handle.put(name, value, *current);
}

std::expected<std::uint64_t, error::Error> Vault::set_secret_expecting(std::string_view name, crypto::ByteView value,
                                                                       std::optional<std::uint64_t> expected) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (expected) return handle.put(name, value, Pre::live(*expected));
    auto current = handle.current(name);
    if (!current) return std::unexpected(std::move(current.error()));
    return handle.put(name, value, must_not_be_live(*current));
}

std::expected<std::uint64_t, error::Error> Vault::delete_secret(std::string_view name,
                                                                std::optional<std::uint64_t> expected) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (expected) return handle.delete_(name, *expected);
    auto current = handle.current(name);
    if (!current) return std::unexpected(std::move(current.error()));
    if (std::holds_alternative<Pre::Absent>(current->value))
        return std::unexpected(error::Error::NotFound{handle.label() + ": no secret named " + std::string(name)});
    if (const auto* deleted = std::get_if<Pre::Deleted>(&current->value))
        return std::unexpected(error::Error::NotFound{handle.label() + ": " + std::string(name) +
                                                      " is already deleted (version " +
                                                      std::to_string(deleted->version) + ")"});
    return handle.delete_(name, std::get<Pre::Live>(current->value).version);
}

std::expected<value::ConfigDocument, error::Error> Vault::config(std::string_view name) const {
    return read_config(name, std::nullopt);
}

std::expected<value::ConfigDocument, error::Error> Vault::config_version(std::string_view name,
                                                                         std::uint64_t version) const {
    return read_config(name, version);
}

std::expected<value::ConfigDocument, error::Error> Vault::read_config(std::string_view name,
                                                                      std::optional<std::uint64_t> version) const {
    auto got = handle.get_config(name, version);
    if (got) got->name = std::string(name);
    return got;
}

std::expected<std::vector<value::Entry>, error::Error> Vault::list_configs() const {
    auto items = handle.list_configs();
    if (!items) return std::unexpected(std::move(items.error()));
    return entries(*items, false);
}

std::expected<std::vector<value::Entry>, error::Error> Vault::list_configs_all() const {
    auto items = handle.list_configs();
    if (!items) return std::unexpected(std::move(items.error()));
    return entries(*items, true);
}

std::expected<std::uint64_t, error::Error> Vault::set_config(std::string_view name, value::NewConfig config) const {
    // `config` is owned here, so its body is wiped when this returns, on every path.
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check::validate(config.format, config.body.view()); !ok) return std::unexpected(std::move(ok.error()));
    if (!config.allow_literals)
        if (auto ok = check::scan_literals(config.body.view()); !ok) return std::unexpected(std::move(ok.error()));
    Pre pre = Pre::absent();
    if (const auto* v = std::get_if<value::Expect::Version>(&config.expect.value)) {
        pre = Pre::live(v->version);
    } else {
        auto current = handle.config_current(name);
        if (!current) return std::unexpected(std::move(current.error()));
        pre = std::holds_alternative<value::Expect::New>(config.expect.value) ? must_not_be_live(*current) : *current;
    }
    return handle.put_config(name, config.format, config.body.view(), pre);
}

std::expected<std::uint64_t, error::Error> Vault::delete_config(std::string_view name,
                                                                std::optional<std::uint64_t> expected) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (expected) return handle.delete_config(name, *expected);
    auto current = handle.config_current(name);
    if (!current) return std::unexpected(std::move(current.error()));
    if (std::holds_alternative<Pre::Absent>(current->value))
        return std::unexpected(error::Error::NotFound{handle.label() + ": no config named " + std::string(name)});
    if (const auto* deleted = std::get_if<Pre::Deleted>(&current->value))
        return std::unexpected(error::Error::NotFound{handle.label() + ": config " + std::string(name) +
                                                      " is already deleted (version " +
                                                      std::to_string(deleted->version) + ")"});
    return handle.delete_config(name, std::get<Pre::Live>(current->value).version);
}

std::expected<std::vector<vault::TokenInfo>, error::Error> Vault::tokens() const {
    if (scope != proto::api::Scope::Admin)
        return std::unexpected(error::Error::Forbidden{handle.label() + ": listing tokens needs an admin token; this one is " +
                                                       std::string(scope.word())});
    auto status = handle.refresh_status();
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->tokens)
        return std::unexpected(error::Error::Other{handle.label() + ": the server did not send this vault's token list"});
    auto items = handle.list();
    if (!items) return std::unexpected(std::move(items.error()));
    const auto names = vault::name_map(*items);
    std::vector<vault::TokenInfo> out;
    out.reserve(status->tokens->size());
    for (const auto& summary : *status->tokens) out.push_back(vault::TokenInfo::from(summary, names));
    return out;
}

std::expected<vault::Revocation, error::Error> Vault::revoke(const proto::ids::TokenId& token) const {
    if (scope != proto::api::Scope::Admin)
        return std::unexpected(error::Error::Forbidden{handle.label() +
                                                       ": revoking a token needs an admin token; this one is " +
                                                       std::string(scope.word())});
    auto status = handle.refresh_status();
    if (!status) return std::unexpected(std::move(status.error()));
    const proto::api::TokenSummary* listed = nullptr;
    if (status->tokens)
        for (const auto& summary : *status->tokens)
            if (summary.token_id == token) listed = &summary;
    if (listed == nullptr)
        return std::unexpected(error::Error::NotFound{handle.label() + ": has no token " + token.to_hex()});
    vault::Revocation revocation{listed->scope, std::nullopt};
    if (auto done = handle.revoke(token); !done) return std::unexpected(std::move(done.error()));
    const proto::api::Scope* known = revocation.scope.get();
    if (known == nullptr || *known != proto::api::Scope::Meta)
        handle.api().events->warning(client::events::Warning{client::events::Warning::Revoked{
            handle.label(), token.to_hex(), revocation.scope.to_string(), revocation.held_keys()}});
    return revocation;
}

std::expected<audit::AuditReport, error::Error> Vault::verify_audit(
    const std::optional<proto::audit::ChainHead>& known) const {
    return audit::verify(handle, known, 0);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> Vault::expiry() const {
    return {handle.token_expires_at(), handle.last_expiry()};
}

}  // namespace zv::token
