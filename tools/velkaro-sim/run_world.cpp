#include "run_world.h"

#include <exception>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "app/frm_main.h"

namespace velkaro::simrunner {

namespace {

std::string Describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

SimulatedRun RunWorld(const World& world, sim::SimOptions options) {
    SimulatedRun run;
    run.devices = std::make_unique<sim::SimDevices>(world.simulated, std::move(options));
    run.window = std::make_unique<sim::RecordingWindow>(run.devices.get());
    switch (world.closeWindow.during) {
        case CloseWindowAction::During::Never:
            break;
        case CloseWindowAction::During::ProcessMessages:
            run.window->CloseDuringProcessMessages(world.closeWindow.index);
            break;
        case CloseWindowAction::During::MessageBox:
            run.window->CloseDuringMessageBox(world.closeWindow.index);
            break;
    }

    run.host = std::make_unique<sim::SimHost>(world.host);
    run.outcome.startMs = run.devices->NowMs();
    try {
        FrmMain form(*run.window, *run.devices, *run.host, ParseCommandLine(world.args));
        form.Run();
    } catch (...) {
        // The program's own termination never gets here (the window absorbs it);
        // anything else is a defect, and the transcript up to it is the best clue.
        run.outcome.abortedBy = Describe(std::current_exception());
    }
    run.outcome.endMs = run.devices->NowMs();
    return run;
}

}  // namespace velkaro::simrunner
