/*
 * Collects the progress, expiry and warning events reported by the client so that a test can
 * examine them afterwards. Each callback appends to its own vector under one shared mutex, and the
 * getters return copies made under the same mutex, so a test may look while other threads still
 * report.
 */
#pragma once
// An event sink that keeps what it is told; safe to tell from several threads.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/events.hpp"

namespace zv::test {

class Recorder final : public client::events::Events {
public:
    void progress(const client::events::Progress& p) const override {
        std::lock_guard lock(mutex_);
        progress_.push_back(p);
    }
    void expiry(std::string_view vault, std::int64_t at) const override {
        std::lock_guard lock(mutex_);
        // The view does not own its text, so the name is copied to outlive the call.
        expiries_.emplace_back(std::string(vault), at);
    }
    void warning(const client::events::Warning& w) const override {
        std::lock_guard lock(mutex_);
        warnings_.push_back(w);
    }
    std::vector<std::pair<std::string, std::int64_t>> expiries() const {
        std::lock_guard lock(mutex_);
        return expiries_;
    }
    std::vector<client::events::Progress> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<client::events::Warning> warnings() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }
    void clear_expiries() {
        std::lock_guard lock(mutex_);
        expiries_.clear();
    }
    // The warnings, or progress events, of one kind.
    template <class T>
    std::vector<T> warnings_of() const {
        // The lock is already released when the filtering starts, since warnings() hands over a
        // copy.
        return of<T>(warnings());
    }
    template <class T>
    std::vector<T> progress_of() const {
        return of<T>(progress());
    }

private:
    template <class T, class Event>
    static std::vector<T> of(const std::vector<Event>& events) {
        std::vector<T> out;
        for (const auto& e : events)
            if (const T* t = std::get_if<T>(&e.value)) out.push_back(*t);
        return out;
    }

    // Mutable, like the vectors, because the callbacks are const and still have to lock and
    // record.
    mutable std::mutex mutex_;
    mutable std::vector<client::events::Progress> progress_;
    mutable std::vector<std::pair<std::string, std::int64_t>> expiries_;
    mutable std::vector<client::events::Warning> warnings_;
};

}  // namespace zv::test
