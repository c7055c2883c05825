#pragma once
// The two checks a config body passes before it is sealed: it must be text that parses in its
// declared format, and it must not hold a credential literal, since every config reader would
// receive that credential too. Both are pure and keep nothing of the body.
#include <expected>

#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "seal/envelope.hpp"

namespace zv::vault::check {

// Invalid "invalid_config": "line {}: the body is not UTF-8 text", or "line {}: the body does not
// parse as toml" / "... as json". yaml and text are only checked to be UTF-8.
[[nodiscard]] std::expected<void, error::Error> validate(seal::envelope::ConfigFormat format, crypto::ByteView body);

// Invalid "credential_literal" naming the first line that holds a PEM private key, a token text,
// a node-key text or a 0x-prefixed 64-digit hexadecimal key.
[[nodiscard]] std::expected<void, error::Error> scan_literals(crypto::ByteView body);

}  // namespace zv::vault::check
