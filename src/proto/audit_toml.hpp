#pragma once
// The TOML form of a chain head as the local state file keeps it.
#include <expected>

#include <toml++/toml.h>

#include "proto/audit_chain.hpp"

namespace zv::proto::audit {

// Requires `seq` (a non-negative integer) and `hash` (64 hexadecimal characters); other keys are
// skipped.
[[nodiscard]] std::expected<ChainHead, HeadError> head_from_toml(const toml::table& table);

}  // namespace zv::proto::audit
