#include "platform/sim/sim_host.h"

#include <utility>

#include "platform/sim/sim_devices.h"

namespace velkaro::sim {

namespace {

class SimOutputFile final : public platform::OutputFile {
  public:
    explicit SimOutputFile(SimFile& file) : file_(file) {}
    bool Write(std::string_view bytes) override {
        file_.bytes += bytes;
        return true;
    }
    bool Flush() override {
        ++file_.flushes;
        return true;
    }

  private:
    SimFile& file_;
};

}  // namespace

std::string SimHost::ProgramVersion() const { return VELKARO_VERSION; }

std::unique_ptr<platform::OutputFile> SimHost::CreateOutputFile(
    std::string_view fileName, platform::FileOpenFailure& failure) {
    failure = {};
    if (setup_.createFileError) {
        failure.systemError = *setup_.createFileError;
        return nullptr;
    }
    if (setup_.fileRefusal) {
        failure.refusal = *setup_.fileRefusal;
        return nullptr;
    }
    files_.push_back(SimFile{std::string(fileName), {}, 0});
    return std::make_unique<SimOutputFile>(files_.back());
}

std::uint64_t SimHost::NowMs() { return devices_ != nullptr ? devices_->NowMs() : 0; }

void SimHost::StartTimeLimit(std::uint32_t milliseconds, std::function<void()> expired,
                             std::uint32_t exitCode) {
    if (devices_ == nullptr) {
        return;
    }
    devices_->SetTimeLimit(devices_->NowMs() + milliseconds,
                           [this, expired = std::move(expired), exitCode] {
                               expired();
                               if (endProcess_) {
                                   endProcess_(exitCode);
                               }
                           });
}

}  // namespace velkaro::sim

namespace velkaro::sim {

platform::RunLockAttempt SimHost::TakeRunLock(std::uint32_t milliseconds) {
    using State = platform::RunLockAttempt::State;
    const worlds::RunLockSetup& lock = setup_.runLock;
    if (lock.fails) {
        return {State::Unavailable, lock.fails->call, lock.fails->error};
    }
    if (!lock.heldUntilMs) {
        return {};
    }
    // As WaitForSingleObject on a mutex: the wait ends the moment the other run
    // lets go, or when its time is up; a release at that very moment still counts.
    const std::uint64_t now = NowMs();
    const std::uint64_t heldUntil = *lock.heldUntilMs;
    if (heldUntil <= now) {
        return {};
    }
    if (devices_ == nullptr) {
        return platform::RunLockAttempt::Busy();
    }
    const std::uint64_t timeUp = now + milliseconds;
    if (heldUntil <= timeUp) {
        devices_->PassTimeUntil(heldUntil);
        return {};
    }
    devices_->PassTimeUntil(timeUp);
    return platform::RunLockAttempt::Busy();
}

}  // namespace velkaro::sim
