// The program's thread as the simulated system sees it: the last-error value its
// calls leave behind, and the misuse of the system the simulation caught in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_clock.h"

namespace velkaro::sim {

class CallerThread {
  public:
    explicit CallerThread(const Clock& clock) : clock_(clock) {}

    std::uint32_t LastError() const { return lastError_; }
    void SetLastError(std::uint32_t error) { lastError_ = error; }

    // Sets the last error and hands back what the failing call returns.
    template <typename T>
    T Fail(std::uint32_t error, T result) {
        lastError_ = error;
        return result;
    }

    // A call that Windows would answer with undefined behaviour, a hang or memory
    // corruption, or that relies on what the simulation does not model.
    void Violation(const std::string& what) {
        violations_.push_back("at " + std::to_string(clock_.Now()) + " ms: " + what);
    }
    const std::vector<std::string>& Violations() const { return violations_; }

  private:
    const Clock& clock_;
    std::uint32_t lastError_ = 0;
    std::vector<std::string> violations_;
};

}  // namespace velkaro::sim
