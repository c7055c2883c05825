#pragma once
// How the command line's own failures travel: context layers ("creating {}", "reading {}") over the
// error they wrap, outermost first. The full text joins every member with ": ".
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zv::cli {

class ErrorChain {
public:
    explicit ErrorChain(std::string message) : messages_{std::move(message)} {}
    // An operating-system error, shown with the system's message.
    static ErrorChain io(std::error_code error);

    // The same chain inside one more context layer.
    ErrorChain context(std::string layer) &&;

    // Every member's message, outermost first.
    const std::vector<std::string>& messages() const { return messages_; }
    std::string text() const;
    // The operating-system error at the bottom of the chain, if that is what it is.
    const std::optional<std::error_code>& io_error() const { return io_; }

private:
    std::vector<std::string> messages_;
    std::optional<std::error_code> io_;
};

}  // namespace zv::cli
