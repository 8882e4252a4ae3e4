// Reading a world file: the JSON description of a world plus what the simulated
// user does during the run. Everything is checked strictly, because a typo that is
// silently ignored would make a scenario test something other than what its author
// believes it tests. A world that is refused is a JsonError naming the JSON path of
// the problem.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "world/key_table.h"
#include "world/strict_json.h"
#include "world/world.h"

namespace velkaro::worlds {

std::span<const FormatObject> DocumentedObjects();

World ParseWorld(std::string_view jsonText);
World LoadWorldFile(const std::string& fileName);

}  // namespace velkaro::worlds
