/*
 * Writes, creates and reads files that hold secrets, turning each failure into an ErrorChain for
 * the user. Replacement and plain creation delegate to platform::files and map the step it reports
 * to a message, while creation beneath a base directory walks the path itself, one descriptor at a
 * time. Reading checks the permission bits before it takes any content. No state is kept between
 * calls.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/files.hpp"
#include "util/text.hpp"

namespace zv::util::private_files {

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

constexpr std::string_view k_exists = "{} already exists ({})";

constexpr std::string_view k_link_refusal =
    "{} is a symbolic link, and a file saved below {} is never written through one";

constexpr std::string_view k_mode_refusal =
    "{} has mode {}; it holds keys, so it must be 0600 or 0400 (chmod 600 {})";

std::error_code last_error() { return {errno, std::system_category()}; }

// The code stays in the chain behind the layer, so a caller can still ask io_error() after reading
// "reading k: no such file or directory".
ErrorChain over_io(std::string layer, std::error_code error) {
    return ErrorChain::io(error).context(std::move(layer));
}

// Takes a whole st_mode as well as bare permission bits, since each digit is masked to three bits:
// 0100644 gives 6, 4 and 4, shown as "0644".
ErrorChain mode_refusal(const fs::path& path, mode_t bits) {
    const char digits[] = {'0', char('0' + ((bits >> 6) & 7)), char('0' + ((bits >> 3) & 7)), char('0' + (bits & 7))};
    return ErrorChain(util::text::fill(k_mode_refusal, {path.string(), std::string_view(digits, 4), path.string()}));
}

}  // namespace

[[nodiscard]] std::expected<void, ErrorChain> write_private(const fs::path& target, crypto::ByteView bytes) {
    auto written = files::write_atomic(target, bytes);
    if (written) return {};
    const auto& f = written.error();
    switch (f.step) {
        case files::Step::create_dir:
        case files::Step::create_temp:
            return std::unexpected(over_io("creating " + f.path.string(), f.error));
        case files::Step::write_temp:
            return std::unexpected(ErrorChain::io(f.error));
        case files::Step::rename:
        case files::Step::sync_dir:
            break;
    }
    return std::unexpected(over_io("writing " + f.path.string(), f.error));
}

// A stat that fails for whatever reason passes, so success does not promise that the file can be
// created.
[[nodiscard]] std::expected<void, ErrorChain> require_absent(const fs::path& path, std::string_view remedy) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return std::unexpected(ErrorChain(util::text::fill(k_exists, {path.string(), remedy})));
    return {};
}

[[nodiscard]] std::expected<void, ErrorChain> create_private(const fs::path& path, crypto::ByteView bytes, bool force,
                                               std::string_view remedy) {
    if (!force) {
        if (auto absent = require_absent(path, remedy); !absent) return absent;
    }
    // The check above only refuses early. The name can still be taken before this call, which is
    // why the rename step below can end in the same refusal.
    auto created = files::create_whole(path, bytes, force);
    if (created) return {};
    const auto& f = created.error();
    switch (f.step) {
        case files::Step::create_dir:
        case files::Step::create_temp:
            return std::unexpected(over_io("creating " + path.string(), f.error));
        case files::Step::write_temp:
            return std::unexpected(ErrorChain::io(f.error));
        case files::Step::rename:
            // Another program took the name since the check above.
            if (f.error == std::errc::file_exists)
                return std::unexpected(ErrorChain(util::text::fill(k_exists, {path.string(), remedy})));
            return std::unexpected(over_io("creating " + path.string(), f.error));
        case files::Step::sync_dir:
            break;
    }
    return std::unexpected(over_io("writing " + path.string(), f.error));
}

// Each component is looked up relative to the directory already open, so swapping an earlier one
// for a link cannot redirect the walk. For "a/b/key" it opens a, then b, and creates key there.
// Missing directories are an error, not created, and base itself may be a link.
[[nodiscard]] std::expected<void, ErrorChain> create_private_beneath(const fs::path& base, const fs::path& relative,
                                                                     crypto::ByteView bytes) {
    const fs::path target = base / relative;
    files::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(over_io("creating " + target.string(), last_error()));
    fs::path walked = base;
    // Stops before the last component, which names the file; a bare "key" skips the loop.
    for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
        walked /= *it;
        files::Fd next(::openat(dir.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // Saved first, because the fstatat below may overwrite errno.
            const auto error = last_error();
            struct stat st {};
            // The open can fail with ENOTDIR for a link and a plain file alike, so the entry
            // itself is examined to choose the message.
            if (::fstatat(dir.get(), it->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return std::unexpected(ErrorChain(util::text::fill(k_link_refusal, {walked.string(), base.string()})));
            return std::unexpected(over_io("creating " + target.string(), error));
        }
        dir = std::move(next);
    }
    const std::string name = relative.filename().string();
    // O_EXCL makes the existence check and the creation one step, and it also refuses a name held
    // by a link. The umask can only take bits away from 0600.
    files::Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        if (errno == EEXIST)
            return std::unexpected(
                ErrorChain(util::text::fill(k_exists, {target.string(), k_default_remedy})));
        return std::unexpected(over_io("creating " + target.string(), last_error()));
    }
    auto written = files::write_all(fd.get(), bytes);
    // Some write errors surface only at the sync, so success is not reported before it.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_error());
    // The partial file is removed, or a retry would be refused because the name exists.
    if (!written) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return std::unexpected(over_io("writing " + target.string(), written.error()));
    }
    // A directory that cannot be synced (EINVAL on some file systems) still holds the file.
    (void)::fsync(dir.get());
    return {};
}

[[nodiscard]] std::expected<void, ErrorChain> require_private(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(over_io("reading " + path.string(), last_error()));
    // The owner's write bit is ignored: 0600 and 0400 both reduce to 0400 and pass, while 0640
    // leaves 0440 and is refused.
    if (!is_private_mode(st.st_mode & 0777)) return std::unexpected(mode_refusal(path, st.st_mode));
    return {};
}

[[nodiscard]] std::expected<crypto::Secret, ErrorChain> read_private(const fs::path& path) {
    auto fd = files::open_read(path);
    if (!fd) {
        // A file the owner may not read (0200, say) is refused for its mode, as the check would.
        struct stat st {};
        // When the mode is fine or the stat fails too, the error of the open is the one reported.
        if (::stat(path.c_str(), &st) == 0 && !is_private_mode(st.st_mode & 0777))
            return std::unexpected(mode_refusal(path, st.st_mode));
        return std::unexpected(over_io("reading " + path.string(), fd.error()));
    }
    auto bits = files::permissions(*fd);
    if (!bits) return std::unexpected(over_io("reading " + path.string(), bits.error()));
    if (!is_private_mode(*bits)) return std::unexpected(mode_refusal(path, *bits));
    auto text = files::read_all(*fd);
    if (!text) return std::unexpected(over_io("reading " + path.string(), text.error()));
    // *text is an lvalue, so without the move this would ask for a copy of the secret.
    return std::move(*text);
}

}  // namespace zv::util::private_files
