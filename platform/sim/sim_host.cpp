#include "platform/sim/sim_host.h"

#include <algorithm>
#include <utility>

#include "platform/sim/sim_devices.h"

namespace velkaro::sim {

namespace {

class SimOutputFile final : public platform::OutputFile {
  public:
    SimOutputFile(SimFile& file, const HostSetup& setup, SimDevices* devices)
        : file_(file), setup_(setup), devices_(devices) {}
    bool Write(std::string_view bytes) override {
        file_.bytes += bytes;
        return true;
    }
    bool Flush() override {
        // Counted first: the flush has begun, and the time limit may come during it.
        ++file_.flushes;
        if (setup_.flushMs != 0 && devices_ != nullptr) {
            devices_->PassTime(setup_.flushMs);
        }
        return true;
    }
    bool VolumeKeepsOwners() const override { return !setup_.volumeWithoutOwners; }

  private:
    SimFile& file_;
    const HostSetup& setup_;
    SimDevices* devices_;
};

}  // namespace

std::string SimHost::ProgramVersion() const { return VELKARO_VERSION; }

std::unique_ptr<platform::OutputFile> SimHost::CreateOutputFile(
    std::string_view fileName, platform::FileOpenFailure& failure) {
    failure = {};
    if (setup_.openMs != 0 && devices_ != nullptr) {
        // An open that has not ended by the bound is cancelled there, and the
        // cancel is taken.
        devices_->PassTime(std::min(setup_.openMs, platform::kFileOpenLimitMs));
        if (setup_.openMs > platform::kFileOpenLimitMs) {
            failure.refusal = platform::FileRefusal::OpenStalled;
            return nullptr;
        }
    }
    if (setup_.createFileError) {
        failure.systemError = *setup_.createFileError;
        return nullptr;
    }
    if (setup_.fileRefusal) {
        failure.refusal = *setup_.fileRefusal;
        return nullptr;
    }
    files_.push_back(SimFile{std::string(fileName), {}, 0});
    return std::make_unique<SimOutputFile>(files_.back(), setup_, devices_);
}

std::uint64_t SimHost::NowMs() { return devices_ != nullptr ? devices_->NowMs() : 0; }

void SimHost::StartTimeLimit(std::uint32_t milliseconds, platform::Ending ending) {
    if (devices_ == nullptr) {
        return;
    }
    devices_->SetTimeLimit(devices_->NowMs() + milliseconds, [this, ending = std::move(ending)] {
        const platform::EndClaim claim = ending.claim();
        // A claim that came first is the run's own end, on the one thread of the
        // simulation, in the middle of putting its line on the disk: it goes on and
        // ends the process itself, and waiting here for its line would wait for ever.
        if (!claim.own) {
            return;
        }
        ending.lastWords(true);
        if (endProcess_) {
            endProcess_(claim.exitCode);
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
