#pragma once
// Ctrl-C while a command runs. The handler only raises a flag; whatever waits (a prompt, a server
// call, a proof of work) looks at the flag and gives up, so the command ends through its normal
// error path with nothing half-done behind it.
#include <signal.h>

namespace zv::platform::interrupt {

// Whether SIGINT arrived while a Catch was in place.
bool requested() noexcept;

// A change was cut off after it had been sent to the server: whether it took effect is unknown.
void note_unsettled_write() noexcept;
bool unsettled_write() noexcept;

// A change left for the server, in full or in part, whatever came of it.
void note_write_sent() noexcept;
bool write_sent() noexcept;

// Catches SIGINT for its lifetime and puts the previous disposition back afterwards. The handler
// is installed without SA_RESTART, so a blocking read ends with EINTR. A process that ignores
// SIGINT keeps ignoring it. Every flag starts cleared, and the request is cleared again at the end.
class Catch {
public:
    Catch() noexcept;
    ~Catch();
    Catch(const Catch&) = delete;
    Catch& operator=(const Catch&) = delete;

private:
    bool installed_ = false;
    struct sigaction previous_ {};
};

}  // namespace zv::platform::interrupt
