// The POST routes that act at once, the dispatch of every POST route, and the token handover.
#include <cstdlib>
#include <filesystem>

#include "util/private_files.hpp"
#include "platform/files.hpp"
#include "cli/secrets.hpp"
#include "ui/app.hpp"
#include "proto/codec.hpp"
#include "ui/app_body.hpp"

namespace zv::ui::app {

namespace {

json::Value object() { return json::Value::object(); }

// Both the theme file and the page's request are matched against these two spellings, so theme_
// holds one of them or nothing.
constexpr std::string_view k_dark = "dark";
constexpr std::string_view k_light = "light";

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(crypto::ByteView bytes) {
    // JSON text has to be valid UTF-8 while a secret may be any bytes, so the lead byte fixes a
    // length and the range of the second byte, and the bytes that follow are checked one by one.
    // For E2 82 41 the length is 3, the check stops at 41 with k at 2, one U+FFFD is written, and
    // the next round keeps 41 as "A".
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::string_view replacement = "\xEF\xBF\xBD";
    while (i < bytes.size()) {
        const unsigned c = bytes[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds hold for the second byte only; later bytes take the full 80 to BF. The
        // narrowed cases below keep out overlong forms (after E0 and F0), surrogates (after ED)
        // and code points above U+10FFFF (after F4).
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up can begin no sequence, so
            // it is replaced alone and the next byte gets a fresh start.
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence becomes one replacement character.
        std::size_t k = 1;
        while (k < len && i + k < bytes.size()) {
            const unsigned b = bytes[i + k];
            const unsigned low = k == 1 ? lo : 0x80;
            const unsigned high = k == 1 ? hi : 0xBF;
            if (b < low || b > high) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        } else {
            out += replacement;
        }
        // k is at least 1, so the loop moves on even when the second byte is already wrong. The
        // byte that broke the sequence is not skipped, as it may begin a valid one.
        i += k;
    }
    return out;
}

// Where a token is saved: always a file inside HOME, "~" being HOME itself ("~/x", "~//x", "x"
// and HOME's own whole path followed by "/x" are all HOME/x). The file may not leave HOME, by ".."
// or through a symbolic link; a whole path elsewhere is refused.
struct SaveTarget {
    // Absolute and lexically normalised, while the file is never empty and has no ".." in front.
    // The two stay apart because the file is created beneath the home directory from both parts;
    // the joined path is for the log and the answer.
    std::filesystem::path home;
    std::filesystem::path file;  // relative to `home`
    std::filesystem::path whole() const { return home / file; }
};

// Works on the text of the path alone and touches no file, so symbolic links are left to the call
// that creates the file. A "~" counts as HOME only when alone or before a slash: "~bob" is a plain
// file name in HOME.
[[nodiscard]] std::expected<SaveTarget, util::ErrorChain> save_target(std::string_view given) {
    const char* env_home = std::getenv("HOME");
    std::string home = env_home != nullptr ? env_home : "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // An unset HOME arrives here as an empty string. A relative one is refused too, since it would
    // depend on the current directory.
    if (home.empty() || home.front() != '/')
        return std::unexpected(util::ErrorChain("saving a token needs HOME to name a directory"));
    // No file name holds a NUL: the system would stop reading the name there, and the token would
    // land in a file the page was never told of.
    if (given.find('\0') != std::string_view::npos)
        return std::unexpected(util::ErrorChain(App::shown(std::string(given)) +
                                          " cannot name a file: it holds a NUL character; give a file such as ~/token.txt"));
    std::string_view rest = given;
    // Declared outside the branch because rest may become a view into it and is read after the
    // branch ends.
    std::string beneath;
    if (given.starts_with("/")) {
        const auto whole = std::filesystem::path(given).lexically_normal();
        const auto relative = whole.lexically_relative(std::filesystem::path(home).lexically_normal());
        // With HOME /home/u, "/home/u/a/../x" gives "x" and goes on, while "/etc/x" gives
        // "../../etc/x" and is refused.
        if (relative.empty() || *relative.begin() == "..")
            return std::unexpected(
                util::ErrorChain(App::shown(std::string(given)) + " is outside the home directory; give a file inside it"));
        beneath = relative.string();
        rest = beneath;
    } else if (rest == "~" || rest.starts_with("~/")) {
        rest.remove_prefix(1);
    }
    // Two readings of the same text: the one under "./" keeps a leading "..", the one under "/"
    // drops it. For "../x" normal is "../x" and gets refused, though inside is a harmless-looking
    // "x"; for "~//x" both come out as "x".
    const auto normal = std::filesystem::path("./" + std::string(rest)).lexically_normal();
    const auto inside = std::filesystem::path("/" + std::string(rest)).lexically_normal().relative_path();
    if (!normal.empty() && *normal.begin() == "..")
        return std::unexpected(
            util::ErrorChain(App::shown(std::string(given)) + " leaves the home directory; give a file inside it"));
    // "~" and HOME's own whole path leave inside empty, and "docs/" ends in a slash and so has no
    // file name.
    if (inside.empty() || !inside.has_filename())
        return std::unexpected(util::ErrorChain(App::shown(std::string(given)) +
                                          " names a directory, not a file; give a file such as ~/token.txt"));
    return SaveTarget{std::filesystem::path(home).lexically_normal(), inside};
}

}  // namespace

// Paths are matched whole. A route answers either with a response, which may itself be an error
// status, or with an error chain for the caller to turn into one.
Route App::post(const web::Req& req) {
    const std::string& p = req.path;
    if (p == "/api/set") return set_route(req);
    if (p == "/api/lock") return lock_route();
    if (p == "/api/copy") return copy_route(req);
    if (p == "/api/mint" || p == "/api/revoke" || p == "/api/rotate" || p == "/api/env/delete") {
        // One request at a time may wait for the terminal. The check comes before ask, so a second
        // one gets 409 and leaves the first in place.
        if (pending_) return web::Resp::error(409, "confirmation_pending", "another request is waiting for the terminal");
        return ask(p, req);
    }
    if (p == "/api/reveal") return reveal_route(req);
    if (p == "/api/delete") return delete_route(req);
    if (p == "/api/restore") return restore_route(req);
    if (p == "/api/env/add") return env_add_route(req);
    if (p == "/api/compare") return compare_route(req);
    if (p == "/api/cancel") return cancel_route(req);
    if (p == "/api/theme") return theme_route(req);
    if (p == "/api/handover/copy") return handover_route("copy", req);
    if (p == "/api/handover/save") return handover_route("save", req);
    if (p == "/api/handover/discard") return handover_route("discard", req);
    return web::Resp::error(404, "not_found", "no such action");
}

Route App::set_route(const web::Req& req) {
    auto b = body::read_set(req);
    if (!b) return std::unexpected(refused(b.error()));
    // The result is kept in a local so that the value can be cleared after write has used its view
    // and before the route returns, whether or not the write succeeded.
    Route out = write(b->env, b->name, b->value.view(), b->expected);
    b->value.clear();
    return out;
}

Route App::lock_route() {
    end_session("locked from the page; Enter prints a new link");
    json::Value ok = object();
    ok["ok"] = true;
    return web::Resp::json(200, ok);
}

Route App::copy_route(const web::Req& req) {
    auto b = body::read_named(req);
    if (!b) return std::unexpected(refused(b.error()));
    auto path = parse_env(b->env);
    if (!path) return std::unexpected(std::move(path.error()));
    // Asked before the vault is opened, so that no secret is read when there is no tool to hand it
    // to.
    if (!clip_.available())
        return std::unexpected(util::ErrorChain("copying needs " + std::string(clip::k_tools) +
                                          ", and none was found; reveal the value instead"));
    auto secret = read_secret(*path, b->name, b->version);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (auto copied = clip_.copy(secret->value.view(), now()); !copied) return std::unexpected(std::move(copied.error()));
    const auto secs = clip_.clear_after().count();
    event("copy", path->to_string(), shown(b->name) + "   clipboard clears in " + std::to_string(secs) + " s");
    // The answer tells the page how long the clipboard keeps the value, never the value itself.
    json::Value answer = object();
    answer["clears_in"] = secs;
    answer["copied"] = true;
    return web::Resp::json(200, answer);
}

Route App::reveal_route(const web::Req& req) {
    auto b = body::read_named(req);
    if (!b) return std::unexpected(refused(b.error()));
    auto path = parse_env(b->env);
    if (!path) return std::unexpected(std::move(path.error()));
    auto secret = read_secret(*path, b->name, b->version);
    if (!secret) return std::unexpected(std::move(secret.error()));
    json::Value answer = object();
    answer["hide_after"] = timings_.reveal.count();
    // A value that is not UTF-8 shows here with replacement characters, so the text can differ
    // from what is stored; copy_route passes the raw bytes on.
    answer["value"] = lossy_utf8(secret->value.view());
    answer["version"] = secret->version;
    web::Resp resp = web::Resp::json(200, answer);
    // The response is built first because the wipe destroys the text in answer. get_ref reaches
    // the string held there; wiping a copy would leave that one intact.
    auto& text = answer["value"].get_ref<std::string&>();
    crypto::wipe(text.data(), text.size());
    event("reveal", path->to_string(), shown(b->name));
    return resp;
}

Route App::delete_route(const web::Req& req) {
    auto b = body::read_delete(req);
    if (!b) return std::unexpected(refused(b.error()));
    if (auto ok = cli::secrets::check_name(brand_, b->name); !ok) return std::unexpected(std::move(ok.error()));
    auto path = parse_env(b->env);
    if (!path) return std::unexpected(std::move(path.error()));
    // Name, path and permission are checked in turn before the vault is opened, so a refused
    // request never gets that far.
    if (auto ok = may_change(*path, false); !ok) return std::unexpected(std::move(ok.error()));
    auto env = open(*path);
    if (!env) return std::unexpected(std::move(env.error()));
    auto deleted = env->vault.delete_secret(b->name, vault::Expect::version(b->expected));
    // Closed before the result is looked at, so success and failure share the one close.
    close(std::move(*env));
    const std::string env_text = path->to_string();
    if (deleted) {
        event("delete", env_text, shown(b->name) + " → v" + std::to_string(*deleted));
        json::Value answer = object();
        answer["version"] = *deleted;
        return web::Resp::json(200, answer);
    }
    // A conflict means the secret is no longer at the version the page named, say 3 expected and 5
    // current. It becomes a 409 of its own so the page can tell it from other failures, which go
    // on as error chains.
    if (const auto* c = deleted.error().get_if<error::Error::Conflict>())
        return web::Resp::error(
            409, "conflict", env_text + ": " + cli::secrets::conflict_text(c->name, c->expected, c->current) + "; nothing was deleted");
    return std::unexpected(util::lib(std::move(deleted.error())));
}

Route App::restore_route(const web::Req& req) {
    auto b = body::read_restore(req);
    if (!b) return std::unexpected(refused(b.error()));
    auto path = parse_env(b->env);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto ok = may_change(*path, false); !ok) return std::unexpected(std::move(ok.error()));
    // Two versions are in play: version is the old one whose value is read, expected is the one
    // handed to write, as in set_route. Permission is settled before the old value is read.
    auto secret = read_secret(*path, b->name, b->version);
    if (!secret) return std::unexpected(std::move(secret.error()));
    return write(b->env, b->name, secret->value.view(), b->expected);
}

std::expected<vault::SecretValue, util::ErrorChain> App::read_secret(const proto::path::EnvPath& path, std::string_view name,
                                                               std::optional<std::uint64_t> version) {
    auto env = open(path);
    if (!env) return std::unexpected(std::move(env.error()));
    auto secret = env->vault.read(name, version);
    if (!secret) return std::unexpected(util::lib(std::move(secret.error())));
    close(std::move(*env));
    // The value is moved out, since returning the dereferenced result would copy the secret once
    // more. It outlives the environment closed just above.
    return std::move(*secret);
}

Route App::env_add_route(const web::Req& req) {
    auto b = body::read_path(req);
    if (!b) return std::unexpected(refused(b.error()));
    auto path = parse_env(b->path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto ok = may_change(*path, false); !ok) return std::unexpected(std::move(ok.error()));
    if (auto added = owner_.env_add(*path); !added) return std::unexpected(util::lib(std::move(added.error())));
    event("create", path->to_string(), "");
    json::Value answer = object();
    // The page gets the parsed path written back as text, which is also the form in the event log.
    answer["created"] = path->to_string();
    return web::Resp::json(200, answer);
}

// The theme file holds one line, `theme = "dark"` or `theme = "light"`; anything else is no choice.
void App::keep_theme_in(std::filesystem::path file) {
    // Cleared first, so a missing, unreadable or unknown file leaves no theme chosen. The file's
    // path is kept in each case, and a later choice is written there.
    theme_.clear();
    if (auto held = platform::files::read_file(file)) {
        // Trimming takes off the newline theme_route writes. The rest must match to the character:
        // theme="dark" without the spaces is no choice.
        const std::string_view line = proto::codec::trim_white_space(held->str());
        for (std::string_view word : {k_dark, k_light})
            if (line == "theme = \"" + std::string(word) + "\"") theme_ = word;
    }
    theme_file_ = std::move(file);
}

Route App::theme_route(const web::Req& req) {
    auto b = body::read_theme(req);
    if (!b) return std::unexpected(refused(b.error()));
    // Checked before the text is put between quotes in the file, so the line written is one that
    // keep_theme_in can read back.
    if (b->theme != k_dark && b->theme != k_light) return std::unexpected(util::ErrorChain("a theme is dark or light"));
    theme_ = b->theme;
    // Without a theme file the choice lasts only as long as this object.
    if (theme_file_) {
        const std::string line = "theme = \"" + theme_ + "\"\n";
        if (auto kept = util::private_files::write_private(*theme_file_, crypto::as_bytes(line)); !kept)
            return std::unexpected(std::move(kept.error()));
    }
    json::Value answer = object();
    answer["theme"] = theme_;
    return web::Resp::json(200, answer);
}

Route App::handover_route(std::string_view action, const web::Req& req) {
    auto b = body::read_hand(req);
    if (!b) return std::unexpected(refused(b.error()));
    if (!handover_ || handover_->confirm != b->confirm)
        return std::unexpected(util::ErrorChain("this token was already handed over, or its session ended; mint another"));
    // Taken out up front: a copy or save that fails puts it back so the page can try again, and
    // success leaves it gone, so a token is handed over once.
    Handover h = std::move(*handover_);
    // An optional that has been moved from still counts as holding a value, so without the reset
    // the check above would let a second request through.
    handover_.reset();
    const std::string env_text = h.path.to_string();
    const std::string id8 = short_id(h.id);
    json::Value answer = object();
    if (action == "copy") {
        if (auto copied = clip_.copy(h.token.view(), now()); !copied) {
            handover_ = std::move(h);
            return std::unexpected(std::move(copied.error()));
        }
        const auto secs = clip_.clear_after().count();
        event("copy", env_text, "token " + id8 + "   clipboard clears in " + std::to_string(secs) + " s");
        answer["clears_in"] = secs;
        answer["copied"] = true;
    } else if (action == "save") {
        const std::string_view given = proto::codec::trim_white_space(b->path ? std::string_view(*b->path) : std::string_view());
        if (given.empty()) {
            handover_ = std::move(h);
            return std::unexpected(util::ErrorChain("give the file to save the token to"));
        }
        auto target = save_target(given);
        if (!target) {
            handover_ = std::move(h);
            return std::unexpected(std::move(target.error()));
        }
        // A copy, because the newline belongs in the file only: if creating it fails, h goes back
        // with the token unchanged. The copy is cleared before the result is checked, on either
        // outcome.
        crypto::Secret contents = h.token;
        contents.append("\n");
        auto created = util::private_files::create_private_beneath(target->home, target->file, contents.view());
        contents.clear();
        if (!created) {
            handover_ = std::move(h);
            return std::unexpected(std::move(created.error()));
        }
        const std::string written = target->whole().string();
        event("save", env_text, "token " + id8 + " to " + shown(written) + " (mode 0600)");
        answer["saved"] = written;
    } else {
        // Nothing is revoked here; the token is simply not put back, and it goes when h does.
        event("discard", env_text,
              "token " + id8 + " was not kept; it stays registered until it expires or is revoked");
        answer["ok"] = true;
    }
    return web::Resp::json(200, answer);
}

}  // namespace zv::ui::app
