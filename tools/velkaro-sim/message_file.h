// Reading a message file: the system message texts of one system, for the
// simulation to show instead of an English Windows' texts. The format is
//   {"comment": "...", "messages": {"2": "File not found.\r\n", ...}}
// with decimal codes as keys and each text exactly as FormatMessageA stores it.
#pragma once

#include <string>

#include "platform/sim/sim_messages.h"

namespace velkaro::scenario {

// Throws JsonError with the JSON path of the problem.
sim::MessageTable LoadMessageFile(const std::string& fileName);

}  // namespace velkaro::scenario
