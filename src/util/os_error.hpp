#pragma once
// Operating-system errors in the words of this tool's messages.
#include <string>
#include <system_error>

namespace zv::util::text {

// The error's text as it goes after what was being done: "no such file or directory", not
// "No such file or directory".
std::string os_error(std::error_code error);

}  // namespace zv::util::text
