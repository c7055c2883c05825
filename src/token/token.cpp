// Token texts, token files and leak reports.
#include "token/token.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"
#include "proto/codec.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zv::token {

namespace {

constexpr std::string_view k_invalid_token = "invalid_token";
constexpr std::string_view k_invalid_token_file = "invalid_token_file";

// Gives the file's refusals one shared code, so callers can tell a bad token file from a bad token
// text, which parse_token reports as an Auth error.
error::Error bad_file(std::string message) {
    return error::Error::Invalid{std::string(k_invalid_token_file), std::move(message)};
}

// The operating-system error in the words the command line uses after a path too.
std::string kind_text(int code) { return util::text::os_error(std::error_code(code, std::generic_category())); }

constexpr std::string_view k_invalid_data = "invalid data";

error::Error unreadable(const std::filesystem::path& path, std::string_view kind) {
    return bad_file("cannot read the token file " + path.string() + ": " + std::string(kind));
}

// Splits at Unicode white space; more than two words are as bad as two.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Offset of the word being read, empty while between words; a run of white space therefore
    // yields no empty words.
    std::optional<std::size_t> start;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t len = proto::codec::utf8_at(text, i, cp);
        if (len == 0) len = 1;  // not reached: the text was checked to be UTF-8
        if (proto::codec::is_white_space(cp)) {
            if (start) out.push_back(text.substr(*start, i - *start));
            start.reset();
        } else if (!start) {
            start = i;
        }
        i += len;
    }
    // A word that reaches the end of the text has no white space after it to close it.
    if (start) out.push_back(text.substr(*start));
    return out;
}

}  // namespace

[[nodiscard]] std::expected<keys::token::TokenKeys, error::Error> parse_token(std::string_view text) {
    auto parsed = proto::codec::TokenString::parse(text);
    if (!parsed) {
        // An unknown version gets its own message, so the user can tell a token from a different
        // build from a mistyped one; other format errors share the message below.
        if (const auto* v = parsed.error().get_if<proto::codec::FormatError::UnknownVersion>())
            return std::unexpected(error::Error::Auth{
                std::string(k_invalid_token),
                "the token carries version " + std::string(1, v->version) + ", which this build does not know"});
        return std::unexpected(error::Error::Auth{std::string(k_invalid_token),
                                                  "the token is not a valid " + std::string(proto::codec::k_token_prefix) +
                                                      " token (its checksum does not match)"});
    }
    return keys::token::TokenKeys::from_parts(parsed->token_id, parsed->vault_id, parsed->secret.view());
}

[[nodiscard]] std::expected<crypto::Secret, error::Error> read_token_file(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the mode checked is that of the file linked to, not of the
    // link.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(unreadable(path, kind_text(errno)));
    // Keeps the nine permission bits. The mask below leaves out the owner's write bit: 0600 and
    // 0400 both come to 0400 and pass, while 0640 comes to 0440 and is refused.
    const unsigned mode = st.st_mode & 0777;
    // The owner may read; nobody else has any right; no execute right; the owner's write is free.
    if ((mode & 0577) != 0400) {
        char octal[8];
        // The mode is at most 0777, so four digits and the terminator fit in the buffer.
        std::snprintf(octal, sizeof octal, "%04o", mode);
        return std::unexpected(
            bad_file("the token file " + path.string() + " has mode " + octal + "; it must be 0600 or 0400"));
    }
    auto content = platform::files::read_file(path);
    if (!content) return std::unexpected(unreadable(path, kind_text(content.error().value())));
    const std::string_view text = content->str();
    // Has to come before `words`, whose decoding counts on valid UTF-8.
    if (!util::text::is_utf8(text)) return std::unexpected(unreadable(path, k_invalid_data));
    // The words are views into `content`, which must stay alive until the Secret has been made
    // from one of them.
    const auto found = words(text);
    // White space around the token, such as a final newline, is accepted; an empty file gives no
    // words and is refused here.
    if (found.size() != 1)
        return std::unexpected(bad_file("the token file " + path.string() + " must hold exactly one " +
                                        std::string(proto::codec::k_token_prefix) + " token and nothing else"));
    // `content` wipes the text read when it is released.
    return crypto::Secret(crypto::as_bytes(found.front()));
}

[[nodiscard]] std::expected<LeakReport, error::Error> report_leaked_token(const client::api::Api& api, std::string_view text) {
    auto keys = parse_token(text);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto revoked = vault::Handle::report_token(api, *keys);
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    const auto& id = keys->token_id();
    // A report the server accepted without naming this token is still a success, with `revoked`
    // false; callers have to look at the flag.
    const bool listed = std::find(revoked->begin(), revoked->end(), id) != revoked->end();
    return LeakReport{id.to_hex(), listed};
}

}  // namespace zv::token
