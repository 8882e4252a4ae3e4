#include "sim_run.h"

#include <exception>
#include <utility>

#include "app/command_line.h"
#include "app/frm_main.h"

namespace velkaro::sim {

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

SimRun::SimRun(RunSetup setup)
    : devices(std::move(setup.world), std::move(setup.options)),
      window(&devices),
      // The time limit ends the process as the window's termination does.
      host(std::move(setup.host), &devices,
           [this](std::uint32_t code) {
               window.SetExitCode(code);
               window.Terminate();
           }),
      args(std::move(setup.args)) {
    window.SetSession(setup.session);
    switch (setup.closeWindow.during) {
        case worlds::CloseWindowAction::During::Never:
            break;
        case worlds::CloseWindowAction::During::ProcessMessages:
            window.CloseDuringProcessMessages(setup.closeWindow.index);
            break;
        case worlds::CloseWindowAction::During::MessageBox:
            window.CloseDuringMessageBox(setup.closeWindow.index);
            break;
    }
}

void SimRun::Run() { Run(devices); }

void SimRun::Run(platform::DeviceServices& through) {
    startMs = devices.NowMs();
    try {
        if (args) {
            FrmMain form(window, through, host, ParseCommandLine(*args));
            form.Run();
        } else {
            FrmMain form(window, through);
            form.Run();
        }
    } catch (...) {
        // The program's own termination never gets here (the window absorbs it);
        // anything else is a defect, and what the run left up to it is the best clue.
        abortedBy = Describe(std::current_exception());
    }
    // The limit's work refers to the program, which is gone.
    devices.ClearTimeLimit();
    endMs = devices.NowMs();
}

std::unique_ptr<SimRun> RunProgram(RunSetup setup) {
    auto run = std::make_unique<SimRun>(std::move(setup));
    run->Run();
    return run;
}

}  // namespace velkaro::sim
