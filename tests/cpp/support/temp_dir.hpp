/*
 * Gives a test its own scratch directory, with helpers to write and read files and to check their
 * modes. The directory lasts as long as its TempDir object, so users of its path must be finished
 * by then.
 */
#pragma once
// A fresh directory for one test, removed with everything in it afterwards.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zv::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overloads keep a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        // Give back every permission first so nothing inside blocks the removal.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            ::chmod(it->path().c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The mode is set after the content is written, so even a file of mode 0 can be filled.
inline void write_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace zv::testing
