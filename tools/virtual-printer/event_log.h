// The virtual printer's log: one line per event, which the Wine harness reads
// while the server runs and after it was killed.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <string>

namespace virtual_printer {

// Which side of a printer's connection a pipe instance carries.
enum class Role { None, Read, Write };

class EventLog {
  public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    bool Open(const std::wstring& path);
    // One event per line: "<ms> <serial> <role> <event> [<argument>]", flushed at once.
    void Line(const std::string& serial, Role role, const std::string& event,
              const std::string& argument = {});

  private:
    std::FILE* file_ = nullptr;
    ULONGLONG start_ = 0;
};

}  // namespace virtual_printer
