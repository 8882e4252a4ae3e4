#include "platform/sim/sim_host.h"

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

}  // namespace velkaro::sim
