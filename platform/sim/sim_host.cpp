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

void SimHost::StartTimeLimit(std::uint32_t milliseconds, platform::Ending ending) {
    if (devices_ == nullptr) {
        return;
    }
    devices_->SetTimeLimit(devices_->NowMs() + milliseconds, [this, ending = std::move(ending)] {
        const platform::EndClaim claim = ending.claim();
        ending.lastWords(claim.own);
        // A claim that came first is the run's own end, on the one thread of the
        // simulation: it goes on and ends the process itself.
        if (claim.own && endProcess_) {
            endProcess_(claim.exitCode);
        }
    });
}

}  // namespace velkaro::sim
