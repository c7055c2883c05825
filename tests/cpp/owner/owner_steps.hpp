/*
 * Passes each call straight to a member of Owner and keeps no state of its own, so whatever a step
 * changes stays in the engine it was given.
 */
#pragma once
// The owner tests' one way to the engine's steps, which its callers never see.
#include <utility>

#include "owner/owner.hpp"

namespace zv::owner {

// The argument packs are deduced, so a bare {} won't compile as an argument: name its type.
struct OwnerSteps {
    static state::LocalState& state(Owner& o) { return o.state_; }
    // Plain auto drops references: if the step returns one, the caller gets a copy.
    template <class... A>
    static auto api(Owner& o, A&&... a) { return o.api(std::forward<A>(a)...); }
    template <class... A>
    static auto api_for(Owner& o, A&&... a) { return o.api_for(std::forward<A>(a)...); }
    static const client::events::SharedEvents& events(const Owner& o) { return o.events(); }
    // Called on the class, so it needs no engine.
    template <class... A>
    static auto held_key(A&&... a) { return Owner::held_key(std::forward<A>(a)...); }
    template <class... A>
    static auto store_key(A&&... a) { return Owner::store_key(std::forward<A>(a)...); }
    template <class... A>
    static auto rekey_key(A&&... a) { return Owner::rekey_key(std::forward<A>(a)...); }
    template <class... A>
    static auto closest_known(const Owner& o, A&&... a) { return o.closest_known(std::forward<A>(a)...); }
    // Returns void, so any result of the step is dropped here.
    template <class... A>
    static void keep_alive(Owner& o, A&&... a) { o.keep_alive(std::forward<A>(a)...); }
    template <class... A>
    static auto found_below(const Owner& o, A&&... a) { return o.found_below(std::forward<A>(a)...); }
    template <class... A>
    static auto plan_for(const Owner& o, A&&... a) { return o.plan_for(std::forward<A>(a)...); }
    // Needs a mutable engine, while plan_for accepts a const one.
    template <class... A>
    static auto run_rekey(Owner& o, A&&... a) { return o.run_rekey(std::forward<A>(a)...); }
};

}  // namespace zv::owner
