#pragma once
// The owner's names for what its environments share with the token front end.
#include "vault/token_info.hpp"

namespace zv::owner {
using vault::children_error;
}  // namespace zv::owner

namespace zv::owner::env {
using vault::allow_names;
using vault::name_map;
using vault::NameMap;
using vault::Revocation;
using vault::TokenInfo;
}  // namespace zv::owner::env
