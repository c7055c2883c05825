#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_faults.hpp"
#include "platform/std_streams.hpp"

namespace zv::platform::files {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Every step that changes a file goes through the fault seam first.
int fail_with(const std::error_code& e) {
    errno = e.value();
    return -1;
}

int open_step(const char* path, int flags, mode_t mode = 0) {
    if (auto e = faults::take(faults::Op::open)) return fail_with(*e);
    return ::open(path, flags, mode);
}

ssize_t write_step(int fd, const std::uint8_t* data, std::size_t n) {
    if (auto e = faults::take(faults::Op::write)) {
        // A disk that fills up takes part of the write first.
        if (n > 1) (void)!::write(fd, data, n / 2);
        return fail_with(*e);
    }
    return ::write(fd, data, n);
}

int fsync_step(int fd) {
    if (auto e = faults::take(faults::Op::fsync)) return fail_with(*e);
    return ::fsync(fd);
}

int rename_step(const char* from, const char* to) {
    if (auto e = faults::take(faults::Op::rename)) return fail_with(*e);
    return ::rename(from, to);
}

int link_step(const char* from, const char* to) {
    if (auto e = faults::take(faults::Op::rename)) return fail_with(*e);
    return ::link(from, to);
}

[[nodiscard]] std::expected<void, std::error_code> sync_fd(int fd) {
    while (fsync_step(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// Makes a rename in `dir` durable. File systems that cannot sync a directory say so with EINVAL.
[[nodiscard]] std::expected<void, std::error_code> sync_dir(const fs::path& dir) {
    const fs::path which = dir.empty() ? fs::path(".") : dir;
    Fd fd(open_step(which.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        const ssize_t n = write_step(fd, bytes.data() + done, bytes.size() - done);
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

namespace {

// Where the bytes are written before they are put in place: the fixed ".tmp" sibling (left-overs of
// an interrupted write are found and removed by the next one) or a unique hidden name.
enum class Temp { sibling, unique };

// The one private-file writer: created with mode 0600, written and synced under a temporary name,
// put in place by rename (`replace`) or by link (only into a free name), and the directory synced.
// With `undo`, a rename that is not made durable puts the old file back, or takes the new one away.
[[nodiscard]] std::expected<void, WriteFault> put_file(const fs::path& target, crypto::ByteView bytes, Temp temp,
                                                       bool replace, bool undo) {
    const fs::path parent = target.parent_path();
    std::string tmp;
    Fd fd;
    if (temp == Temp::sibling) {
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(WriteFault{Step::create_dir, parent, ec});
        }
        tmp = temp_sibling(target);
        // A leftover of an interrupted write; if it cannot go, the exclusive create below says why.
        ::unlink(tmp.c_str());
        fd = Fd(open_step(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    } else {
        // A name of our own beside the target, so no file of the user's is ever touched.
        tmp = (parent.empty() ? fs::path(".") : parent) / ("." + target.filename().string() + ".XXXXXX");
        if (auto e = faults::take(faults::Op::open)) return std::unexpected(WriteFault{Step::create_temp, target, *e});
        fd = Fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    }
    // Faults of the temporary file name the sibling; a unique name means nothing to anyone, so
    // those name the target.
    const fs::path named = temp == Temp::sibling ? fs::path(tmp) : target;
    if (!fd.valid()) return std::unexpected(WriteFault{Step::create_temp, named, last_error()});
    const auto refuse = [&tmp](Step step, const fs::path& path, std::error_code error) {
        ::unlink(tmp.c_str());
        return std::unexpected(WriteFault{step, path, error});
    };
    if (auto w = write_all(fd.get(), bytes); !w) return refuse(Step::write_temp, named, w.error());
    if (auto s = sync_fd(fd.get()); !s) return refuse(Step::write_temp, named, s.error());
    fd = Fd();
    // What the target held, to put back should the rename not be made durable: these files are
    // small, and a refused write must leave the old one. A link only ever takes a free name.
    std::optional<crypto::Secret> before;
    bool was_absent = !replace;
    if (replace && undo) {
        auto old = read_file(target);
        if (old) before = std::move(*old);
        else was_absent = old.error() == std::errc::no_such_file_or_directory;
    }
    const int placed = replace ? rename_step(tmp.c_str(), target.c_str()) : link_step(tmp.c_str(), target.c_str());
    if (placed != 0) return refuse(Step::rename, target, last_error());
    if (!replace) ::unlink(tmp.c_str());
    if (auto s = sync_dir(parent); !s) {
        if (undo && before) {
            (void)put_file(target, before->view(), temp, true, false);
        } else if (undo && was_absent) {
            ::unlink(target.c_str());
            (void)sync_dir(parent);
        }
        return std::unexpected(WriteFault{Step::sync_dir, target, s.error()});
    }
    return {};
}

}  // namespace

[[nodiscard]] std::expected<void, WriteFault> write_atomic(const fs::path& target, crypto::ByteView bytes) {
    return put_file(target, bytes, Temp::sibling, true, true);
}

[[nodiscard]] std::expected<void, WriteFault> create_whole(const fs::path& target, crypto::ByteView bytes, bool replace) {
    return put_file(target, bytes, Temp::unique, replace, true);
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
    Fd fd(open_step(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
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

namespace {

std::atomic<bool> g_closed_at_start[3] = {false, false, false};

}  // namespace

void fill_standard_descriptors() noexcept {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one while those below it are open, as they now are.
        // Not close-on-exec: a program that `run` starts gets /dev/null there too.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        if (opened != fd) {
            (void)::dup2(opened, fd);
            ::close(opened);
        }
        g_closed_at_start[fd].store(true);
    }
}

bool closed_at_start(int fd) noexcept { return fd >= 0 && fd < 3 && g_closed_at_start[fd].load(); }

}  // namespace zv::platform::files
