// The status log reports the thread's last-error value as the program's own device
// calls left it. Calls made around them for other reasons (the window toolkit's:
// Wine's list boxes, for one, reset it to 0; the write watchdog's) hand the value
// back unchanged through this guard.
#pragma once

#include <windows.h>

namespace velkaro::win32 {

class PreserveLastError {
  public:
    PreserveLastError() : saved_(::GetLastError()) {}
    ~PreserveLastError() { ::SetLastError(saved_); }
    PreserveLastError(const PreserveLastError&) = delete;
    PreserveLastError& operator=(const PreserveLastError&) = delete;

  private:
    DWORD saved_;
};

}  // namespace velkaro::win32
