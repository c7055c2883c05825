/*
 * Stores secrets under key names, in the OS keychain or in a credentials.toml file, and chooses
 * between the two. The choice follows an environment variable and whether a keychain is available;
 * LazyKeyStore delays it until the first get, set or remove and then keeps the outcome, an error
 * included. The file store keeps nothing in memory between calls: each call loads and parses the
 * whole file, and a change writes the whole file back while holding a lock on a neighbouring lock
 * file. Failures from either store come back as StoreError.
 */
#include "keystore/backends.hpp"

#include <cstdlib>

#include "util/private_files.hpp"
#include "platform/files.hpp"
#include "proto/path.hpp"
#include "state/toml.hpp"
#include "util/text.hpp"

namespace zv::keystore {

namespace fs = std::filesystem;
using state::StoreError;

namespace {

constexpr std::string_view k_notice = "no OS keychain available; keeping keys in {} (mode 0600)";
constexpr std::string_view k_keychain_unavailable = "{}=keychain, but no keychain is available: {}";
constexpr std::string_view k_bad_choice = "{} must be \"keychain\" or \"file\", not {}";
constexpr std::string_view k_not_credentials = "{} is not a valid credentials file";
constexpr std::string_view k_not_encoded = "the credentials could not be encoded";

// The platform's message goes in twice: in the text a user sees and as the source, so code that
// walks the causes finds it as well.
state::StoreError keychain_error(std::string_view what, const platform::keychain::KeychainError& e) {
    return state::StoreError::with_source(std::string(what) + ": " + e.message,
                                   std::make_shared<error::TextCause>(e.message));
}

state::StoreError from_chain(const util::ErrorChain& chain) {
    // The system error is attached as the source only when the chain holds one; other chains carry
    // text alone.
    if (chain.io_error()) return state::StoreError::with_source(chain.text(), state::io_cause(*chain.io_error()));
    return state::StoreError(chain.text());
}

fs::path lock_file(const fs::path& path) {
    fs::path lock = path;
    // The suffix is appended to the whole name, so credentials.toml gives credentials.toml.lock
    // and the extension is not replaced.
    lock += ".lock";
    return lock;
}

// Wipes every string the parser made, so no stored value outlives the read in its copies.
void wipe_strings(toml::node& node) {
    if (auto* s = node.as_string()) {
        crypto::wipe(s->get().data(), s->get().size());
    } else if (auto* t = node.as_table()) {
        // Tables and arrays are walked at every depth, because a file that parse is about to
        // reject can still hold strings in places where none belong.
        for (auto&& [key, value] : *t) wipe_strings(value);
    } else if (auto* a = node.as_array()) {
        for (auto& value : *a) wipe_strings(value);
    }
}

// The file's text as CredFile: at most the one top-level key `credentials`, a table of strings.
std::optional<CredFile> parse(std::string_view text) {
    auto root = state::parse_document(text);
    if (!root) return std::nullopt;
    CredFile file;
    // A flag is used and not an early return, so that the parsed strings are wiped for a rejected
    // file too. It is never set back to true: one value that is not a string rejects the whole
    // file, including entries already copied. A document with no keys is valid and gives an empty
    // CredFile.
    bool valid = true;
    for (auto&& [key, value] : *root) {
        const auto* table = value.as_table();
        if (key.str() != "credentials" || !table) {
            valid = false;
            break;
        }
        for (auto&& [entry, stored] : *table) {
            const auto* s = stored.as_string();
            if (!s) {
                valid = false;
                break;
            }
            file.credentials.insert_or_assign(std::string(entry.str()), crypto::Secret::from_string(s->get()));
        }
    }
    wipe_strings(*root);
    if (!valid) return std::nullopt;
    return file;
}

// Writes the one table that parse accepts. With no entries the text is just the table header,
// which reads back as an empty CredFile.
std::optional<crypto::Secret> encode(const CredFile& file) {
    crypto::Secret out;
    out.append(std::string_view("[credentials]\n"));
    for (const auto& [entry, value] : file.credentials) {
        auto key = state::toml_key(entry);
        auto text = state::toml_string(value.str());
        if (!key || !text) return std::nullopt;
        out.append(*key);
        out.append(std::string_view(" = "));
        out.append(*text);
        out.append(std::string_view("\n"));
        // The encoded value is another copy of the stored secret, so it is wiped once it has been
        // appended.
        crypto::wipe(text->data(), text->size());
    }
    return out;
}

// Where a changing operation waits for other writers of the same file.
[[nodiscard]] std::expected<platform::files::Lock, state::StoreError> lock_for_change(const fs::path& path) {
    const fs::path dir = path.parent_path();
    // A bare file name has no parent, so there is nothing to create. Otherwise the directory must
    // exist before the lock is taken, because the lock file lives in it.
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(from_chain(util::ErrorChain::io(ec).context("creating " + dir.string())));
    }
    auto lock = platform::files::Lock::exclusive(lock_file(path));
    if (!lock) return std::unexpected(from_chain(util::ErrorChain::io(lock.error()).context("locking " + lock_file(path).string())));
    return std::move(*lock);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keychain

std::expected<std::optional<crypto::Secret>, state::StoreError> Keychain::get(const keystore::KeyName& name) const {
    auto got = platform_->get(service_, name.entry());
    if (got) return std::optional<crypto::Secret>(std::move(*got));
    // A missing entry is a normal answer, an empty optional, and not an error.
    if (got.error().no_entry) return std::optional<crypto::Secret>();
    return std::unexpected(keychain_error("reading the OS keychain", got.error()));
}

std::expected<void, state::StoreError> Keychain::set(const keystore::KeyName& name, std::string_view text) const {
    if (auto r = platform_->set(service_, name.entry(), text); !r)
        return std::unexpected(keychain_error("writing to the OS keychain", r.error()));
    return {};
}

std::expected<void, state::StoreError> Keychain::remove(const keystore::KeyName& name) const {
    auto r = platform_->remove(service_, name.entry());
    // Removing an entry that is not there counts as done, so a repeated remove succeeds.
    if (!r && !r.error().no_entry) return std::unexpected(keychain_error("deleting from the OS keychain", r.error()));
    return {};
}

// ---------------------------------------------------------------------------------------------
// CredentialsFile

std::expected<CredFile, state::StoreError> CredentialsFile::load(const fs::path& path) {
    // The mode is checked on the open descriptor, before anything is read.
    auto text = util::private_files::read_private(path);
    if (!text) {
        const auto& io = text.error().io_error();
        // A missing file is an empty store, which lets the first set create it. Every other read
        // error must be passed on: if it counted as empty too, set would replace an unreadable
        // file with one that holds only the new entry.
        if (io && *io == std::errc::no_such_file_or_directory) return CredFile{};
        return std::unexpected(from_chain(text.error()));
    }
    auto file = parse(text->str());
    if (!file) return std::unexpected(state::StoreError(util::text::fill(k_not_credentials, {path.string()})));
    return std::move(*file);
}

std::expected<void, state::StoreError> CredentialsFile::save(const fs::path& path, const CredFile& file) {
    // The full text is built before the file is touched, so an entry that cannot be encoded leaves
    // the stored file as it was.
    auto text = encode(file);
    if (!text) return std::unexpected(state::StoreError(std::string(k_not_encoded)));
    if (auto w = util::private_files::write_private(path, text->view()); !w) return std::unexpected(from_chain(w.error()));
    return {};
}

std::expected<std::optional<crypto::Secret>, state::StoreError> CredentialsFile::get(const keystore::KeyName& name) const {
    // Reading goes without lock_for_change, so looking up a key creates no directory. The lock
    // stays in scope until the function returns.
    const auto lock = platform::files::Lock::shared_if_present(lock_file(path_));
    auto file = load(path_);
    if (!file) return std::unexpected(file.error());
    const auto it = file->credentials.find(name.entry());
    if (it == file->credentials.end()) return std::optional<crypto::Secret>();
    // The secret is copied out, since the loaded file is local to this call.
    return std::optional<crypto::Secret>(it->second);
}

std::expected<void, state::StoreError> CredentialsFile::set(const keystore::KeyName& name, std::string_view text) const {
    // The lock is taken before the load and held until save returns. If two processes adding a and
    // b both loaded the old file first, the later save would drop the entry of the earlier one.
    auto lock = lock_for_change(path_);
    if (!lock) return std::unexpected(lock.error());
    auto file = load(path_);
    if (!file) return std::unexpected(file.error());
    file->credentials.insert_or_assign(name.entry(), crypto::Secret::from_string(text));
    return save(path_, *file);
}

std::expected<void, state::StoreError> CredentialsFile::remove(const keystore::KeyName& name) const {
    auto lock = lock_for_change(path_);
    if (!lock) return std::unexpected(lock.error());
    auto file = load(path_);
    if (!file) return std::unexpected(file.error());
    // Nothing was stored under this name, so the file is not rewritten, or created if it was
    // missing.
    if (file->credentials.erase(name.entry()) == 0) return {};
    return save(path_, *file);
}

// ---------------------------------------------------------------------------------------------
// Choosing

[[nodiscard]] std::expected<std::unique_ptr<keystore::KeyStore>, state::StoreError> open(
    const fs::path& home, const Choice& choice_of,
    std::shared_ptr<platform::keychain::Keychain> platform) {
    const std::string& variable = choice_of.variable;
    const fs::path credentials = home / "credentials.toml";
    const char* raw = std::getenv(variable.c_str());
    // A value that is not UTF-8 is treated like an unset variable: the keychain is used if
    // available, else the file, with a notice if the caller supplied a callback.
    if (raw == nullptr || !util::text::is_utf8(raw)) {
        if (platform->available()) return std::make_unique<Keychain>(choice_of.keychain_service, platform);
        if (choice_of.notice) choice_of.notice(util::text::fill(k_notice, {credentials.string()}));
        return std::make_unique<CredentialsFile>(credentials);
    }
    const std::string_view choice = raw;
    // An explicit "file" skips the keychain test and gives no notice. The comparison is exact, so
    // "File" is refused at the end.
    if (choice == "file") return std::make_unique<CredentialsFile>(credentials);
    if (choice == "keychain") {
        auto usable = platform->available();
        // A keychain asked for by name never falls back to the file; the caller gets an error that
        // names the variable and the platform's reason.
        if (!usable) return std::unexpected(state::StoreError(util::text::fill(k_keychain_unavailable, {variable, usable.error().message})));
        return std::make_unique<Keychain>(choice_of.keychain_service, platform);
    }
    return std::unexpected(state::StoreError(util::text::fill(k_bad_choice, {variable, proto::path::quote(choice)})));
}

std::expected<const keystore::KeyStore*, state::StoreError> LazyKeyStore::chosen() const {
    // Threads that race on first use open one store between them. The result is kept even when it
    // is an error, so a later change of the variable or the keychain has no effect on this object,
    // and the notice is not repeated on each call.
    std::call_once(once_, [this] {
        auto opened = open(home_, choice_, platform_);
        if (opened)
            store_ = std::move(*opened);
        else
            store_ = std::move(opened.error());
    });
    if (const auto* error = std::get_if<state::StoreError>(&store_)) return std::unexpected(*error);
    // The pointer is borrowed from store_, so it is valid only as long as this LazyKeyStore.
    return std::get<std::unique_ptr<keystore::KeyStore>>(store_).get();
}

std::expected<std::optional<crypto::Secret>, state::StoreError> LazyKeyStore::get(const keystore::KeyName& name) const {
    auto s = chosen();
    if (!s) return std::unexpected(s.error());
    return (*s)->get(name);
}

std::expected<void, state::StoreError> LazyKeyStore::set(const keystore::KeyName& name, std::string_view text) const {
    auto s = chosen();
    if (!s) return std::unexpected(s.error());
    return (*s)->set(name, text);
}

std::expected<void, state::StoreError> LazyKeyStore::remove(const keystore::KeyName& name) const {
    auto s = chosen();
    if (!s) return std::unexpected(s.error());
    return (*s)->remove(name);
}

}  // namespace zv::keystore
