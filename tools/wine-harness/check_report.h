// The ok/FAIL lines of the Windows programs that check something from inside Wine
// (velkaro-inspector, the device services' test). The harness's one reporter,
// velkaro_harness.checks, reads them back, so a test counts every check such a
// program made as its own.
#pragma once

#include <cstdio>
#include <string>

namespace velkaro::winecheck {

class CheckReport {
  public:
    bool Check(bool ok, const std::string& what, const std::string& detail = {}) {
        std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
                    detail.c_str());
        std::fflush(stdout);
        if (!ok) {
            ++failures_;
        }
        return ok;
    }

    int Failures() const { return failures_; }

    // The summary line, and the program's exit code.
    int Finish() const {
        std::printf("%s %d check(s) failed\n", failures_ == 0 ? "PASSED" : "FAILED", failures_);
        std::fflush(stdout);
        return failures_ == 0 ? 0 : 1;
    }

  private:
    int failures_ = 0;
};

}  // namespace velkaro::winecheck
