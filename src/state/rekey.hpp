#pragma once
// The rekey plan as it sits in state.toml, under its own section.
#include <expected>
#include <string>

#include "state/state.hpp"
#include "state/toml.hpp"

namespace zv::state {

[[nodiscard]] std::expected<RekeyPlan, Fault> read_rekey(Reader& reader, const toml::node& value);
// The eight lines of the plan's section body in field order, and a ninth for a takeover.
[[nodiscard]] std::expected<std::string, WriteError> write_rekey_body(const RekeyPlan& plan);

inline constexpr std::string_view k_kit_not_utf8 = "path contains invalid UTF-8 characters";

}  // namespace zv::state
