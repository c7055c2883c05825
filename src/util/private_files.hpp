#pragma once
// Files that hold keys or secrets: the atomic private replacement, the creation of a new private
// file for the user, and the permission rule for a file about to be read for keys.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error_chain.hpp"
#include "crypto/secret.hpp"

namespace zv::util::private_files {

// Replaces `target` atomically with a file of mode 0600 holding `bytes`.
[[nodiscard]] std::expected<void, ErrorChain> write_private(const std::filesystem::path& target, crypto::ByteView bytes);

inline constexpr std::string_view k_default_remedy = "move it away or choose another path";

// Creates a new file of mode 0600 holding `bytes`; an existing file is replaced only with `force`.
// Otherwise the refusal "{} already exists ({remedy})" tells the user what they can do.
[[nodiscard]] std::expected<void, ErrorChain> create_private(const std::filesystem::path& path, crypto::ByteView bytes,
                                               bool force,
                                               std::string_view remedy = k_default_remedy);

// Creates a new file of mode 0600 holding `bytes` at `relative` below the directory `base`, never
// through a symbolic link: every directory on the way is opened without following one, so the file
// lands inside `base` whatever links it holds. An existing file is never replaced. `relative` is
// lexically normal, names a file and does not climb out with "..".
[[nodiscard]] std::expected<void, ErrorChain> create_private_beneath(const std::filesystem::path& base,
                                                                     const std::filesystem::path& relative,
                                                                     crypto::ByteView bytes);

// The refusal of `create_private` without force, checked ahead: a command asks nothing of the
// user for a file it could not write.
[[nodiscard]] std::expected<void, ErrorChain> require_absent(const std::filesystem::path& path,
                                               std::string_view remedy = "move it away or choose another path");

// Succeeds when the file's permission bits are 0600 or 0400.
[[nodiscard]] std::expected<void, ErrorChain> require_private(const std::filesystem::path& path);

// Opens the file, applies the rule of require_private to the open descriptor, and only then reads
// it, so the file checked is the file read. The chain of a file that cannot be opened ends in the
// system's error (`io_error`), which tells a missing file apart.
[[nodiscard]] std::expected<crypto::Secret, ErrorChain> read_private(const std::filesystem::path& path);

// Whether permission bits pass: the owner may read, not execute, and nobody else has any bit.
constexpr bool is_private_mode(mode_t bits) { return (bits & 0577) == 0400; }

}  // namespace zv::util::private_files
