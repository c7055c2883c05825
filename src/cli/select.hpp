#pragma once
// Which environment an owner-mode command acts on: --env, then the ZV_ENV variable, then the
// nearest project file (.zv.toml) found upward from the working directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/brand.hpp"
#include "util/error_chain.hpp"
#include "proto/path.hpp"

namespace zv::cli::select {

// The first source present decides; a malformed one is an error, never a fall-through.
[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> selected_env(const home::Brand& brand, const std::optional<std::string>& env);

// `text` as an environment path; the refusal names `source` ("--env", a variable, a file).
[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> parse(std::string_view source, std::string_view text);

// The nearest file called `name` that is a regular file (or a link to one), from `start` up to
// the root; none when there is no such file.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start, std::string_view name);

// The environment a project file names. A project file is committed with a repository, so it may
// hold `env` and nothing else.
[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> read_project_file(const home::Brand& brand, const std::filesystem::path& file);

}  // namespace zv::cli::select
