/*
 * Builds error chains as a message list that grows at the front, so the wrapped error stays last
 * and its typed form survives each added layer.
 */
#include "util/error_chain.hpp"

#include "util/os_error.hpp"

namespace zv::util {

// messages_ is declared before library_, so the message is read before the error is moved from.
ErrorChain::ErrorChain(error::Error error) : messages_{error.message()}, library_(std::move(error)) {}

ErrorChain ErrorChain::io(std::error_code error) {
    ErrorChain chain(text::os_error(error));
    chain.io_ = error;
    return chain;
}

ErrorChain ErrorChain::interruption(std::string message) {
    ErrorChain chain(std::move(message));
    chain.explains_interruption_ = true;
    return chain;
}

ErrorChain ErrorChain::context(std::string layer) && {
    messages_.insert(messages_.begin(), std::move(layer));
    return std::move(*this);
}

std::string ErrorChain::text() const {
    std::string out;
    for (const auto& m : messages_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

}  // namespace zv::util
