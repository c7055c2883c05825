// exec with a fresh signal state, and an environment built without touching this process's own.
#include "platform/exec.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace zv::platform::exec {

namespace {

// An exec keeps ignored signals ignored and passes on the blocked mask, so both must be reset here
// or the new program would inherit them.
void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)sigaction(sig, &dfl, nullptr);  // fails harmlessly for signals that cannot be caught
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// For "PATH=/bin" this gives "PATH"; an entry with no "=" counts as a name in full. The view
// points into the entry.
std::string_view name_of(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq ? std::string_view(entry, static_cast<std::size_t>(eq - entry)) : std::string_view(entry);
}

}  // namespace

std::error_code replace(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, crypto::Secret>>& vars) {
    if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
    // "NAME=value\0" for each variable set here, in buffers wiped if exec fails.
    std::vector<crypto::Secret> entries;
    // Filled completely before any pointer into it is taken below, since growth would move the
    // entries.
    entries.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        crypto::Secret entry;
        entry.append(name);
        entry.append("=");
        entry.append(value.view());
        // The length is given because a view made from "\0" alone would be empty, leaving the
        // entry without its terminator.
        entry.append(std::string_view("\0", 1));
        entries.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view name = name_of(*e);
        bool replaced = false;
        // An inherited entry is dropped when its whole name matches, so setting HOME leaves
        // HOMEDIR in place.
        for (const auto& [set, value] : vars) replaced = replaced || set == name;
        if (!replaced) envp.push_back(*e);
    }
    for (auto& entry : entries) envp.push_back(reinterpret_cast<char*>(entry.data()));
    envp.push_back(nullptr);

    // exec takes pointers to non-const characters, so it gets a copy; `args` must not change once
    // `cargv` points into it.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Left until everything is built, so only the exec follows. If that fails, the caller carries
    // on with the signals already reset.
    reset_signals();
    ::execvpe(cargv[0], cargv.data(), envp.data());
    return std::error_code(errno, std::generic_category());
}

}  // namespace zv::platform::exec
