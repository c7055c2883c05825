/*
 * Builds the text that a request signature covers, and converts the signature's parameters to and
 * from a header value. Writer and parser share the scheme word and the parameter names, while the
 * signed text is made separately from the actor, vault, time, nonce and request parts. Parsing
 * runs in two passes: the first splits the parameters into slots in whatever order they come, the
 * second checks them in a fixed order and stops at the first fault. No signature is computed or
 * verified here.
 */
#include "proto/sig.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "crypto/sodium.hpp"
#include "proto/codec.hpp"

namespace zv::proto::sig {

std::string SigActor::to_string() const { return token_ ? "token:" + token_->to_hex() : std::string("owner"); }

std::string signing_input(const SigActor& actor, const ids::VaultId& vault, std::int64_t ts, const Nonce& nonce,
                          const RequestParts& parts) {
    // Upper-cased in a copy with ASCII rules alone, so "get" and "GET" sign the same text and the
    // locale has no say.
    std::string method = parts.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    std::string out = "zv/v1/sig\n";
    out += actor.to_string() + "\n";
    out += method + "\n";
    out += parts.path + "\n";
    // The body enters as the hex of its hash, so line breaks in it cannot add lines to the text.
    // An empty body still fills its line, with the hash of no bytes.
    out += crypto::to_hex(crypto::sha256(parts.body)) + "\n";
    out += vault.to_hex() + "\n";
    out += std::to_string(ts) + "\n";
    out += crypto::to_base64url(nonce) + "\n";
    // An absent precondition leaves its line empty instead of dropping it, which keeps the later
    // line in its place. Absent and empty therefore sign alike.
    out += parts.if_match.value_or("") + "\n";
    out += parts.if_none_match.value_or("");
    return out;
}

std::string SigParams::to_header_value() const {
    std::string out = std::string(k_scheme) + " v=1,";
    // The token parameter is written for a token actor alone, because parse refuses it beside
    // actor=owner.
    out += actor.is_owner() ? std::string("actor=owner") : "actor=token,token=" + actor.token_id()->to_hex();
    out += ",vault=" + vault.to_hex();
    out += ",ts=" + std::to_string(ts);
    out += ",nonce=" + crypto::to_base64url(nonce);
    out += ",sig=" + sig.to_base64url();
    return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
    auto bytes = crypto::from_base64url(text);
    // The length is checked before the copy, which would otherwise run past the array or leave
    // zeros at its end. Sixteen bytes take 22 characters, 64 take 86.
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// The header declares these two instantiations extern, so their code has to be emitted here.
// Another size needs a line in both places, or its callers will not link.
template std::optional<std::array<std::uint8_t, 16>> decode_fixed<16>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> decode_fixed<64>(std::string_view);

namespace {

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Refuses an empty text, a lone sign, a second sign and spaces. A leading plus has already
    // been dropped, since from_chars does not accept one: "+5" is read as "5".
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes the minus itself, which keeps the most negative value reachable.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    // Overflow ends here: 9223372036854775808 is refused, while the same digits with a minus are
    // accepted.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return v;
}

// A key's position here is its slot in parse's found array; the order itself carries no meaning.
constexpr std::array<std::string_view, 7> k_keys = {"v", "ts", "sig", "actor", "token", "vault", "nonce"};

}  // namespace

// Faults found while splitting win over missing or bad values: "ZV-Sig v=2,x=1" reports the
// unknown key x, not the version.
std::expected<SigParams, SigError> SigParams::parse(std::string_view value) {
    // The length test comes first because the last test reads the character just after the scheme
    // word.
    if (value.size() < k_scheme.size() + 1 || !value.starts_with(k_scheme) || value[k_scheme.size()] != ' ')
        return std::unexpected(SigError::NotScheme{});
    const std::string_view rest = value.substr(k_scheme.size() + 1);

    // The slots hold views into the header text, so they are good only while the caller's buffer
    // lives; what is returned holds decoded values instead.
    std::array<std::optional<std::string_view>, k_keys.size()> found;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = rest.find(',', start);
        const std::string_view piece = codec::trim_white_space(
            rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const std::size_t eq = piece.find('=');
        // An empty piece has no equals sign either, so a trailing comma or an empty parameter list
        // is malformed.
        if (eq == std::string_view::npos) return std::unexpected(SigError::Malformed{"parameter"});
        const std::string_view key = piece.substr(0, eq);
        const auto it = std::find(k_keys.begin(), k_keys.end(), key);
        if (it == k_keys.end()) return std::unexpected(SigError::Unknown{std::string(key)});
        auto& slot = found[static_cast<std::size_t>(it - k_keys.begin())];
        if (slot) return std::unexpected(SigError::Duplicate{std::string(key)});
        // The split is at the first equals sign, and any later one stays in the value. Spaces are
        // trimmed around the whole piece, not around the sign, so "ts =5" has the unknown key "ts
        // ".
        slot = piece.substr(eq + 1);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Call it with names from k_keys alone: for another name the index would fall one past the
    // array.
    const auto get = [&](std::string_view key) {
        return found[static_cast<std::size_t>(std::find(k_keys.begin(), k_keys.end(), key) - k_keys.begin())];
    };

    SigParams p;
    const auto v = get("v");
    if (!v) return std::unexpected(SigError::Missing{"v"});
    if (*v != "1") return std::unexpected(SigError::BadVersion{});

    const auto actor = get("actor");
    const auto token = get("token");
    if (!actor) return std::unexpected(SigError::Missing{"actor"});
    if (*actor == "owner") {
        // A token beside the owner is refused, not ignored, so one header cannot name two actors.
        if (token) return std::unexpected(SigError::Unknown{"token"});
        p.actor = SigActor::owner();
    } else if (*actor == "token") {
        if (!token) return std::unexpected(SigError::Missing{"token"});
        auto id = ids::TokenId::from_hex(*token);
        if (!id) return std::unexpected(SigError::Malformed{"token"});
        p.actor = SigActor::token(*id);
    } else {
        return std::unexpected(SigError::Malformed{"actor"});
    }

    const auto vault = get("vault");
    if (!vault) return std::unexpected(SigError::Missing{"vault"});
    auto vault_id = ids::VaultId::from_hex(*vault);
    if (!vault_id) return std::unexpected(SigError::Malformed{"vault"});
    p.vault = *vault_id;

    const auto ts = get("ts");
    if (!ts) return std::unexpected(SigError::Missing{"ts"});
    auto ts_value = parse_i64(*ts);
    if (!ts_value) return std::unexpected(SigError::Malformed{"ts"});
    p.ts = *ts_value;

    const auto nonce = get("nonce");
    if (!nonce) return std::unexpected(SigError::Missing{"nonce"});
    auto nonce_value = decode_fixed<16>(*nonce);
    if (!nonce_value) return std::unexpected(SigError::Malformed{"nonce"});
    p.nonce = *nonce_value;

    const auto sig = get("sig");
    if (!sig) return std::unexpected(SigError::Missing{"sig"});
    auto sig_value = decode_fixed<64>(*sig);
    if (!sig_value) return std::unexpected(SigError::Malformed{"sig"});
    p.sig = ids::Sig64(*sig_value);
    return p;
}

}  // namespace zv::proto::sig
