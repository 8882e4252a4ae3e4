// Reading a world file: the JSON description of a world plus what the simulated
// user does during the run. Everything is checked strictly, because a typo that is
// silently ignored would make a scenario test something other than what its author
// believes it tests. A world that is refused is a JsonError naming the JSON path of
// the problem.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "world/strict_json.h"
#include "world/world.h"

namespace velkaro::worlds {

// Upper bounds on the replies of a world, so that one small file cannot make the
// reader hold gigabytes. Far beyond any real scenario.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20U;        // one reply, 1 MiB
inline constexpr std::size_t kMaxWorldReplyBytes = std::size_t{16} << 20U;  // all replies, 16 MiB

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

}  // namespace velkaro::worlds
