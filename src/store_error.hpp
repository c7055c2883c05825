#pragma once
// The one error of the key store and of the local state store: a finished message and, for callers
// that walk an error chain, the error underneath it.
#include <memory>
#include <string>
#include <system_error>

namespace zv::store {

// An error kept underneath another one: its own text and, possibly, what caused it in turn.
class Cause {
public:
    virtual ~Cause() = default;
    virtual std::string message() const = 0;
    virtual std::shared_ptr<const Cause> source() const { return nullptr; }
};

// A cause that is a text, optionally over a further cause.
std::shared_ptr<const Cause> text_cause(std::string message, std::shared_ptr<const Cause> source = nullptr);
// A cause that is an operating-system error.
std::shared_ptr<const Cause> io_cause(std::error_code error);

class StoreError : public Cause {
public:
    explicit StoreError(std::string message) : message_(std::move(message)) {}
    static StoreError with_source(std::string message, std::shared_ptr<const Cause> source) {
        StoreError e(std::move(message));
        e.source_ = std::move(source);
        return e;
    }

    // The display is the message alone; the source is never appended.
    std::string message() const override { return message_; }
    std::shared_ptr<const Cause> source() const override { return source_; }
    // StoreError { message: "...", source: Some("...") } or source: None.
    std::string debug() const;

private:
    std::string message_;
    std::shared_ptr<const Cause> source_;
};

}  // namespace zv::store
