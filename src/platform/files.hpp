#pragma once
// File operations the stores build on: the atomic private replacement of a file, whole-file
// reads through one open descriptor, and advisory locks on a sibling lock file.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "crypto/secret.hpp"

namespace zv::platform::files {

// The step of an atomic write that failed, and the path that step names.
enum class Step {
    create_dir,   // making the parent directories (path: the parent)
    create_temp,  // creating the temporary sibling (path: the sibling)
    write_temp,   // writing or syncing the sibling (path: the sibling)
    rename,       // moving the sibling over the target (path: the target)
    sync_dir,     // syncing the directory after the rename (path: the target)
};

struct WriteFault {
    Step step;
    std::filesystem::path path;
    std::error_code error;
};

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, crypto::ByteView bytes);

// The sibling a target is written through: its name with ".tmp" added after the extension.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that a reader sees the old file or the whole new one: parent
// directories created, a leftover sibling removed, the sibling created exclusively with mode 0600,
// written, synced and renamed over the target, and the directory synced so the rename is durable.
// A refused write leaves no sibling; when the directory sync fails the old file is put back (or
// the new one removed), as far as the disk allows. For small files: the old one is read first.
[[nodiscard]] std::expected<void, WriteFault> write_atomic(const std::filesystem::path& target, crypto::ByteView bytes);

// Creates `target` (mode 0600) holding `bytes`, whole or not at all: written and synced under a
// unique hidden name beside it, then linked into place, which fails with file_exists (step rename)
// when the name is taken; with `replace` it is renamed over whatever is there. A refused write
// leaves nothing behind. Paths in the fault are the target's.
[[nodiscard]] std::expected<void, WriteFault> create_whole(const std::filesystem::path& target, crypto::ByteView bytes,
                                             bool replace);

// An open descriptor, closed when released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens a file for reading, following symbolic links.
[[nodiscard]] std::expected<Fd, std::error_code> open_read(const std::filesystem::path& path);
// The permission bits (mode AND 0777) of an open file.
[[nodiscard]] std::expected<mode_t, std::error_code> permissions(const Fd& fd);
// Everything from the descriptor's position to the end, in a buffer that wipes itself.
[[nodiscard]] std::expected<crypto::Secret, std::error_code> read_all(const Fd& fd);
// Opens and reads a whole file.
[[nodiscard]] std::expected<crypto::Secret, std::error_code> read_file(const std::filesystem::path& path);

// An advisory lock (flock) held on a lock file until released. Lock files are never removed:
// removing one would let two processes lock two different files of the same name.
class Lock {
public:
    // Creates the lock file (mode 0600) when missing and waits for the exclusive lock.
    [[nodiscard]] static std::expected<Lock, std::error_code> exclusive(const std::filesystem::path& lock_file);
    // The same without waiting: none while another holder has it.
    [[nodiscard]] static std::expected<std::optional<Lock>, std::error_code> try_exclusive(const std::filesystem::path& lock_file);
    // Waits for a shared lock when the lock file exists; nothing to hold when it does not (no
    // writer has ever locked it) or cannot be opened, since readers never create files.
    static std::optional<Lock> shared_if_present(const std::filesystem::path& lock_file);

private:
    explicit Lock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace zv::platform::files
