/*
 * Turns failures into links of an error chain: io_cause wraps a system error code as a cause, and
 * to_error wraps a whole StoreError in the library's error.
 */
#include "state/store_error.hpp"

#include "proto/path.hpp"

namespace zv::state {

namespace {

class IoCause final : public error::Cause {
public:
    explicit IoCause(std::error_code error) : error_(error) {}
    std::string message() const override { return error_.message(); }

private:
    std::error_code error_;
};

}  // namespace

std::shared_ptr<const error::Cause> io_cause(std::error_code error) { return std::make_shared<IoCause>(error); }

std::string StoreError::debug() const {
    return "StoreError { message: " + proto::path::quote(message_) + ", source: " + error::debug(source_) + " }";
}

// The store error is copied to the heap, so the result outlives e.
error::Error to_error(const StoreError& e) {
    return error::Error::Store{e.message(), std::make_shared<StoreError>(e)};
}

}  // namespace zv::state
