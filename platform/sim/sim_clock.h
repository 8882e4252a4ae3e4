// The simulation's virtual clock. Nothing in the simulation waits in real time:
// whatever would wait moves this clock forward instead, and on the way lets the
// timed happenings it passes take place, in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace velkaro::sim {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Something whose state changes at moments of virtual time without being asked:
// the printers, whose replies arrive while the program waits.
class Timeline {
  public:
    virtual ~Timeline() = default;
    // When the next happening is due (possibly already past), or nothing when none is.
    virtual std::optional<std::uint64_t> NextDue() const = 0;
    // Lets the happening NextDue() announced take place; the clock already stands
    // at its time.
    virtual void FireNext() = 0;
};

class Clock {
  public:
    std::uint64_t Now() const { return now_; }

    // Runs the clock up to `deadline`, firing what the timeline has due in time
    // order, and stops early at the moment `done` becomes true. With kNever and
    // nothing left to fire, the clock stays where it is: the caller would wait
    // forever. Returns whether `done` became true.
    bool RunUntil(Timeline& timeline, std::uint64_t deadline, const std::function<bool()>& done);

    // Fires what is due at the current time, without moving the clock.
    void Settle(Timeline& timeline);

  private:
    std::uint64_t now_ = 0;
};

}  // namespace velkaro::sim
