// Reading a world file: the JSON description of a simulated world plus what the
// simulated user does during the run. Everything is checked strictly, because a
// typo that is silently ignored would make a scenario test something other than
// what its author believes it tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_host.h"
#include "platform/sim/sim_window.h"
#include "platform/sim/sim_world.h"

namespace velkaro::simrunner {

// Upper bounds on what a world may ask for, so that one small file cannot make the
// runner hold gigabytes. Far beyond any real scenario.
inline constexpr std::size_t kMaxWorldFileBytes = std::size_t{64} << 20U;   // 64 MiB
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20U;        // one reply, 1 MiB
inline constexpr std::size_t kMaxWorldReplyBytes = std::size_t{16} << 20U;  // all replies, 16 MiB
// The deepest world is six levels ($, interfaces, an interface, its printer, replies,
// a reply); a document nested deeper is refused before anything descends into it.
inline constexpr std::size_t kMaxWorldDepth = 64;

using sim::CloseWindowAction;

struct World {
    std::string description;
    sim::WorldSetup simulated;
    CloseWindowAction closeWindow;
    // The program's command line, without its name.
    std::vector<std::string> args;
    sim::HostSetup host;
    // Whether the session has a visible desktop where a message box can be answered.
    bool interactiveSession = true;
};

// The message names the JSON path of the problem, for example
// "$.interfaces[1].printer.replies[0].hex: ...".
class WorldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An object of the format that docs/worlds.md documents with a table of its keys
// (under the heading `heading`), and the keys the reader allows in it besides
// "comment", in the table's order.
struct FormatObject {
    std::string_view heading;
    std::span<const std::string_view> keys;
};
std::span<const FormatObject> DocumentedObjects();

World ParseWorld(std::string_view jsonText);
World LoadWorldFile(const std::string& fileName);

std::string_view DetailBehaviourName(sim::DetailBehaviour behaviour);

}  // namespace velkaro::simrunner
