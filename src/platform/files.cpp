#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::platform::files {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

[[nodiscard]] std::expected<void, std::error_code> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// Makes a rename in `dir` durable. File systems that cannot sync a directory say so with EINVAL.
[[nodiscard]] std::expected<void, std::error_code> sync_dir(const fs::path& dir) {
    const fs::path which = dir.empty() ? fs::path(".") : dir;
    Fd fd(::open(which.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    auto synced = sync_fd(fd.get());
    if (!synced && synced.error() != std::errc::invalid_argument) return synced;
    return {};
}

bool flock_wait(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, crypto::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path temp_sibling(const fs::path& target) {
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

[[nodiscard]] std::expected<void, WriteFault> write_atomic(const fs::path& target, crypto::ByteView bytes) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(WriteFault{Step::create_dir, parent, ec});
    }
    const fs::path tmp = temp_sibling(target);
    // A leftover of an interrupted write; if it cannot go, the exclusive create below says why.
    ::unlink(tmp.c_str());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(WriteFault{Step::create_temp, tmp, last_error()});
    if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(WriteFault{Step::write_temp, tmp, w.error()});
    if (auto s = sync_fd(fd.get()); !s) return std::unexpected(WriteFault{Step::write_temp, tmp, s.error()});
    fd = Fd();
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(WriteFault{Step::rename, target, last_error()});
    if (auto s = sync_dir(parent); !s) return std::unexpected(WriteFault{Step::sync_dir, target, s.error()});
    return {};
}

[[nodiscard]] std::expected<Fd, std::error_code> open_read(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    return fd;
}

[[nodiscard]] std::expected<mode_t, std::error_code> permissions(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    return st.st_mode & 0777;
}

[[nodiscard]] std::expected<crypto::Secret, std::error_code> read_all(const Fd& fd) {
    crypto::Secret out;
    std::uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto err = last_error();
            crypto::wipe(chunk, sizeof chunk);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(crypto::ByteView(chunk, static_cast<std::size_t>(n)));
    }
    crypto::wipe(chunk, sizeof chunk);
    return out;
}

[[nodiscard]] std::expected<crypto::Secret, std::error_code> read_file(const fs::path& path) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return read_all(*fd);
}

std::expected<Lock, std::error_code> Lock::exclusive(const fs::path& lock_file) {
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(last_error());
    if (!flock_wait(fd.get(), LOCK_EX)) return std::unexpected(last_error());
    return Lock(std::move(fd));
}

std::expected<std::optional<Lock>, std::error_code> Lock::try_exclusive(const fs::path& lock_file) {
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(last_error());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<Lock>{};
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return std::optional<Lock>(Lock(std::move(fd)));
}

std::optional<Lock> Lock::shared_if_present(const fs::path& lock_file) {
    Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || !flock_wait(fd.get(), LOCK_SH)) return std::nullopt;
    return Lock(std::move(fd));
}

}  // namespace zv::platform::files
