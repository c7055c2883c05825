#pragma once
// A real zv-server on 127.0.0.1 port 0 with its data in a fresh directory, stopped with the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/support/temp_dir.hpp"

namespace zv::owner::test {

class Server {
public:
    explicit Server(std::vector<std::string> extra = {}) {
        const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv-server";
        // The tests build one tree after another and cut rekeys at every request: far more vaults
        // and signed requests than any client makes, so the server's rate limits are off here.
        std::vector<std::string> args = {program.string(), "--listen", "127.0.0.1:0", "--data",
                                         (data_ / "data").string(), "--test-controls", "--vaults-per-address", "0",
                                         "--requests-per-credential", "0", "--requests-per-address", "0",
                                         "--audit-rows-per-credential", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = ::fdopen(out[0], "r");
        char line[512] = {};
        if (std::fgets(line, sizeof line, stdout_) == nullptr) throw std::runtime_error("zv-server did not start");
        std::smatch m;
        const std::string text(line);
        if (!std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:\d+)")))
            throw std::runtime_error("zv-server said: " + text);
        url_ = m.str(0);
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdout_ != nullptr) std::fclose(stdout_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& url() const { return url_; }

private:
    testing::TempDir data_;
    pid_t pid_ = -1;
    std::FILE* stdout_ = nullptr;
    std::string url_;
};

}  // namespace zv::owner::test
