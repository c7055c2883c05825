#pragma once
// The one error of the key store and of the local state store: a finished message and, for callers
// that walk an error chain, the error underneath it.
#include <memory>
#include <string>
#include <system_error>

#include "error/error.hpp"

namespace zv::state {

// A cause that is an operating-system error, shown with the system's message.
std::shared_ptr<const error::Cause> io_cause(std::error_code error);

class StoreError final : public error::Cause {
public:
    explicit StoreError(std::string message) : message_(std::move(message)) {}
    static StoreError with_source(std::string message, std::shared_ptr<const error::Cause> source) {
        StoreError e(std::move(message));
        e.source_ = std::move(source);
        return e;
    }

    // The display is the message alone; the source is never appended.
    std::string message() const override { return message_; }
    std::shared_ptr<const error::Cause> source() const override { return source_; }
    // StoreError { message: "...", source: Some("...") } or source: None.
    std::string debug() const;

private:
    std::string message_;
    std::shared_ptr<const error::Cause> source_;
};

// The library error: Store with the store error's message, the store error kept as the source.
error::Error to_error(const StoreError& e);

}  // namespace zv::state
