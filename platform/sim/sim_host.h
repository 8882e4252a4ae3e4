// The simulated host: a fixed computer name and local time, and files kept in
// memory, so a run's record can be read back byte for byte. A world can make
// every file creation fail, or refuse every file as a place the program must not
// write to. Its clock is the simulation's virtual clock, and the time limit falls
// due on it like any other happening. Its run lock is a mutex that a world can
// have another run hold until a moment of that clock, or that cannot be made.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host_services.h"
#include "world/world.h"

namespace velkaro::sim {

struct HostSetup {
    std::string computerName = "PC0001";
    platform::LocalDateTime localTime{2026, 1, 15, 9, 30, 0, 60};
    // Creating any file fails with this error.
    std::optional<std::uint32_t> createFileError;
    // Every file is refused for this reason (a link, a device), and none is created.
    std::optional<platform::FileRefusal> fileRefusal;
    worlds::RunLockSetup runLock;
    // Opening a file takes this long: an oplock break, a share that stalls.
    std::uint32_t openMs = 0;
    // Putting a file on the disk takes this long.
    std::uint32_t flushMs = 0;
    // The files' volume keeps no owners (FAT, exFAT).
    bool volumeWithoutOwners = false;
};

struct SimFile {
    std::string name;   // as the program gave it, UTF-8
    std::string bytes;  // everything written, in order
    int flushes = 0;
};

class SimDevices;

class SimHost final : public platform::HostServices {
  public:
    // Without `devices` the clock stands still at 0 and no time limit ever falls due.
    // `endProcess` ends the program with the exit code it is given; it must not
    // return.
    explicit SimHost(HostSetup host = {}, SimDevices* devices = nullptr,
                     std::function<void(std::uint32_t)> endProcess = {})
        : setup_(std::move(host)), devices_(devices), endProcess_(std::move(endProcess)) {}

    std::string ProgramVersion() const override;
    platform::LocalDateTime LocalNow() const override { return setup_.localTime; }
    std::string ComputerName() const override { return setup_.computerName; }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(
        std::string_view fileName, platform::FileOpenFailure& failure) override;
    std::uint64_t NowMs() override;
    void StartTimeLimit(std::uint32_t milliseconds, platform::Ending ending) override;
    platform::RunLockAttempt TakeRunLock(std::uint32_t milliseconds) override;

    // Every file created, in the order of creation.
    const std::deque<SimFile>& Files() const { return files_; }

  private:
    HostSetup setup_;
    SimDevices* devices_;
    std::function<void(std::uint32_t)> endProcess_;
    // A deque, so the files handed out stay where they are as more are created.
    std::deque<SimFile> files_;
};

}  // namespace velkaro::sim
