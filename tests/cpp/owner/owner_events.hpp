/*
 * Stores progress, expiry and warning events in separate lists, in order of arrival, for tests to
 * inspect. The callbacks are const, so the lists and the mutex are mutable. Appending takes the
 * lock but reading does not, so read only once no more events can arrive.
 */
#pragma once
// An event sink that keeps what it is given.
#include <mutex>
#include <vector>

#include "client/events.hpp"

namespace zv::owner::test {

class Recorder final : public client::events::Events {
public:
    void progress(const client::events::Progress& p) const override {
        std::lock_guard lock(mutex_);
        progresses.push_back(p);
    }
    void expiry(std::string_view vault, std::int64_t at) const override {
        std::lock_guard lock(mutex_);
        // Copies the name, because the view need not outlive the call.
        expiries.emplace_back(std::string(vault), at);
    }
    void warning(const client::events::Warning& w) const override {
        std::lock_guard lock(mutex_);
        warnings.push_back(w);
    }
    // Picks out the warnings holding a `T`, which must be one of the variant's alternatives.
    template <class T>
    std::vector<T> warnings_of() const {
        std::vector<T> out;
        for (const auto& w : warnings)
            if (const T* t = std::get_if<T>(&w.value)) out.push_back(*t);
        return out;
    }
    template <class T>
    std::vector<T> progress_of() const {
        std::vector<T> out;
        for (const auto& p : progresses)
            if (const T* t = std::get_if<T>(&p.value)) out.push_back(*t);
        return out;
    }

    mutable std::vector<client::events::Progress> progresses;
    mutable std::vector<std::pair<std::string, std::int64_t>> expiries;
    mutable std::vector<client::events::Warning> warnings;

private:
    mutable std::mutex mutex_;
};

}  // namespace zv::owner::test
