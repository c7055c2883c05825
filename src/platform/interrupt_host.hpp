#pragma once
// Ctrl-C when this library runs inside a host that keeps the signal to itself.

namespace zv::platform::interrupt {

// A host such as an interpreter answers for the thread this lives on: while it does,
// requested() on that thread asks `interrupted` as well. `interrupted` is called often and must
// be cheap; it is never called from a signal handler.
class AskHost {
public:
    AskHost(bool (*interrupted)(void*), void* data) noexcept;
    ~AskHost();
    AskHost(const AskHost&) = delete;
    AskHost& operator=(const AskHost&) = delete;

    bool interrupted() const { return interrupted_(data_); }

private:
    const AskHost* outer_;
    bool (*interrupted_)(void*);
    void* data_;
};

}  // namespace zv::platform::interrupt
