#pragma once
// Descriptors 0, 1 and 2 of a process that was started with one of them closed.

namespace zv::platform::files {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing this process
// opens later (a socket, a file) takes one of them and receives what was meant for the stream.
void fill_standard_descriptors() noexcept;

// Whether descriptor 0, 1 or 2 was found closed by fill_standard_descriptors and holds /dev/null
// in its place: output meant for it reaches nobody.
bool closed_at_start(int fd) noexcept;

}  // namespace zv::platform::files
