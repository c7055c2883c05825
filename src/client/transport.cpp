/*
 * Gives each request method its wire word and a transport failure its text; a value outside the
 * enumerators falls back to "GET".
 */
#include "client/transport.hpp"

namespace zv::client::transport {

std::string_view wire_word(Method method) noexcept {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Put: return "PUT";
        case Method::Post: return "POST";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

std::string TransportError::to_string() const {
    return "could not reach " + server + ": " + message;
}

}  // namespace zv::client::transport
