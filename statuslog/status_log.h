// The status log: the list box lstResults, the run's only record. Progress lines
// are appended; every operating-system call on a printer is reported in three
// lines with the system's text for the error code the call left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device_services.h"
#include "platform/window_toolkit.h"

namespace velkaro {

inline constexpr std::string_view kStatusList = "lstResults";

class StatusLog {
  public:
    StatusLog(platform::WindowToolkit& window, platform::DeviceServices& devices)
        : window_(window), devices_(devices) {}

    // Adds the text as the last line; the selection does not move.
    void AppendStatus(std::string_view text);
    // Selects the last line (nothing on an empty list), scrolling it into view.
    void ScrollStatusToEnd();
    // A blank line, the name, then "  Result = " and the system's text for the
    // error code saved after the most recent device call; the last line ends up
    // selected.
    void LogApiResult(std::string_view name);
    // The system's message text for code without its closing line break, or "".
    std::string SystemErrorText(std::uint32_t code);

  private:
    platform::WindowToolkit& window_;
    platform::DeviceServices& devices_;
};

}  // namespace velkaro
