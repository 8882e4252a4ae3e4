/*
 * Drives the virtual clock through a timeline. Each step jumps the clock to the next due happening
 * and fires it, until the caller's condition holds or the deadline is passed.
 */
#include "platform/sim/sim_clock.h"

#include <algorithm>

namespace velkaro::sim {

bool Clock::RunUntil(Timeline& timeline, std::uint64_t deadline,
                     const std::function<bool()>& done) {
    for (;;) {
        if (done()) {
            return true;
        }
        const auto due = timeline.NextDue();
        // A happening already past fires at the current time, so the clock never moves backwards.
        const std::uint64_t at = due ? std::max(*due, now_) : kNever;
        if (!due || at > deadline) {
            if (deadline != kNever) {
                now_ = std::max(now_, deadline);
            }
            return false;
        }
        now_ = at;
        timeline.FireNext();
    }
}

void Clock::Settle(Timeline& timeline) {
    RunUntil(timeline, now_, [] { return false; });
}

}  // namespace velkaro::sim
