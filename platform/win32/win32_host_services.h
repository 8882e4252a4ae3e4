// The host on the real system: the version the program was built as, the local
// time and zone from kernel32, the computer's NetBIOS name, and files created
// through the wide API so that any name Windows allows works, but only where the
// name says: never through a link or mount point, and never on a device or pipe.
// The time limit runs on a thread of its own and ends the process with
// TerminateProcess, which needs nothing from the thread it interrupts and runs no
// DLL's shutdown code. The run lock is a mutex in a private namespace bounded by the
// Administrators group.
#pragma once

#include "platform/host_services.h"

namespace velkaro::win32 {

class Win32HostServices final : public platform::HostServices {
  public:
    std::string ProgramVersion() const override;
    platform::LocalDateTime LocalNow() const override;
    std::string ComputerName() const override;
    std::unique_ptr<platform::OutputFile> CreateOutputFile(
        std::string_view fileName, platform::FileOpenFailure& failure) override;
    std::uint64_t NowMs() override;
    void StartTimeLimit(std::uint32_t milliseconds, platform::Ending ending) override;
    platform::RunLockAttempt TakeRunLock(std::uint32_t milliseconds) override;

  private:
    // Made on the first call and kept, with the namespace, until the process ends.
    platform::RunLockAttempt OpenRunLock();
    void* runLock_ = nullptr;
    bool held_ = false;
};

}  // namespace velkaro::win32
