// The virtual clock: it fires what is due in time order, stops where it is told
// to, and never runs into a future that nothing will bring.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim_test_support.h"

namespace velkaro::sim {
namespace {

using namespace simtest;

// A timeline of fixed moments; each firing is remembered with the clock's time.
struct Moments final : Timeline {
    explicit Moments(const Clock& c, std::multiset<std::uint64_t> due)
        : clock(c), pending(std::move(due)) {}

    std::optional<std::uint64_t> NextDue() const override {
        return pending.empty() ? std::nullopt : std::optional<std::uint64_t>(*pending.begin());
    }
    void FireNext() override {
        fired.push_back({*pending.begin(), clock.Now()});
        pending.erase(pending.begin());
    }

    const Clock& clock;
    std::multiset<std::uint64_t> pending;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fired;  // due, fired at
};

TEST(SimClock, RunsToTheDeadlineFiringWhatIsDueOnTheWayInOrder) {
    Clock clock;
    Moments moments(clock, {30, 10, 10, 250});
    EXPECT_FALSE(clock.RunUntil(moments, 100, [] { return false; }));
    EXPECT_EQ(clock.Now(), 100u);
    EXPECT_EQ(moments.fired,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 10}, {10, 10}, {30, 30}}));
    EXPECT_EQ(moments.pending.size(), 1u) << "the one due after the deadline waits";
}

TEST(SimClock, StopsAtTheMomentItsConditionHolds) {
    Clock clock;
    Moments moments(clock, {10, 20, 30});
    EXPECT_TRUE(clock.RunUntil(moments, kNever, [&] { return moments.fired.size() == 2; }));
    EXPECT_EQ(clock.Now(), 20u);
}

TEST(SimClock, NothingLeftToFireLeavesAnEndlessRunWhereItWas) {
    Clock clock;
    Moments moments(clock, {40});
    EXPECT_FALSE(clock.RunUntil(moments, kNever, [] { return false; }));
    EXPECT_EQ(clock.Now(), 40u);
}

TEST(SimClock, SettleFiresWhatIsAlreadyDueWithoutMovingTime) {
    Clock clock;
    Moments moments(clock, {0, 5});
    clock.Settle(moments);
    EXPECT_EQ(clock.Now(), 0u);
    EXPECT_EQ(moments.fired.size(), 1u);
}

// --- the clock ----------------------------------------------------------------------------

TEST(SimClock, StartsAtZeroAndSleepAdvancesItExactly) {
    SimDevices sim(worlds::WorldSetup{});
    EXPECT_EQ(sim.NowMs(), 0u);
    sim.Sleep(100);
    sim.Sleep(0);
    sim.Sleep(2000);
    EXPECT_EQ(sim.NowMs(), 2100u);
}

}  // namespace
}  // namespace velkaro::sim
