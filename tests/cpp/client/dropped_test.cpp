// Which transport failures are a connection closed under a request, the kind a server that turns
// connections away produces, as against a timeout or a server that cannot be reached.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "client/http.hpp"

namespace zv::client::http {
namespace {

TEST(ConnectionDropped, OnlyAConnectionClosedUnderTheRequest) {
    const auto system = [](int e) { return std::error_code(e, std::system_category()); };
    const auto curl = [](CURLcode rc) { return std::error_code(rc, curl_category()); };
    const struct {
        std::error_code code;
        bool dropped;
    } cases[] = {
        {system(ECONNRESET), true},
        {system(EPIPE), true},
        {curl(CURLE_GOT_NOTHING), true},
        {curl(CURLE_SEND_ERROR), true},
        {curl(CURLE_RECV_ERROR), true},
        {system(ECONNREFUSED), false},
        {system(ETIMEDOUT), false},
        {curl(CURLE_OPERATION_TIMEDOUT), false},
        {curl(CURLE_COULDNT_CONNECT), false},
        {curl(CURLE_SSL_CONNECT_ERROR), false},
        // The same number in another category says nothing.
        {std::error_code(ECONNRESET, std::generic_category()), false},
        {system(CURLE_GOT_NOTHING), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_dropped(transport::Failure(c.code, "x")), c.dropped) << c.code.category().name() << " " << c.code.value();
    EXPECT_FALSE(connection_dropped(error::TextCause("connection reset")));
}

}  // namespace
}  // namespace zv::client::http
