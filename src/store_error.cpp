/*
 * Builds the links of an error chain that callers walk through source(): a text link may hold a
 * further cause, while a system-error link keeps the default null source and so ends the chain.
 * Both are handed out as shared pointers to const.
 */
#include "store_error.hpp"

#include "text.hpp"

namespace zv::store {

namespace {

class TextCause final : public Cause {
public:
    TextCause(std::string message, std::shared_ptr<const Cause> source)
        : message_(std::move(message)), source_(std::move(source)) {}
    std::string message() const override { return message_; }
    std::shared_ptr<const Cause> source() const override { return source_; }

private:
    std::string message_;
    std::shared_ptr<const Cause> source_;
};

class IoCause final : public Cause {
public:
    explicit IoCause(std::error_code error) : error_(error) {}
    std::string message() const override { return error_.message(); }

private:
    std::error_code error_;
};

}  // namespace

std::shared_ptr<const Cause> text_cause(std::string message, std::shared_ptr<const Cause> source) {
    return std::make_shared<TextCause>(std::move(message), std::move(source));
}

std::shared_ptr<const Cause> io_cause(std::error_code error) { return std::make_shared<IoCause>(error); }

// Quoting escapes line breaks and quotes, so the result stays on one line. Just the direct
// source's message is shown, not what lies beneath it.
std::string StoreError::debug() const {
    std::string out = "StoreError { message: " + text::quoted(message_) + ", source: ";
    out += source_ ? "Some(" + text::quoted(source_->message()) + ")" : std::string("None");
    return out + " }";
}

}  // namespace zv::store
