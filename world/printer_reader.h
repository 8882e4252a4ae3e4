// Reading one printer of a world: its replies and the output it has waiting, the
// calls it fails, its settings and its restart. The world reader (world_reader.h)
// reads the rest of the world and puts each printer it meets through ReadPrinter.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>

#include "world/json_path.h"
#include "world/key_table.h"
#include "world/world.h"

namespace velkaro::worlds {

// Upper bounds on the replies of a world, so that one small file cannot make the
// reader hold gigabytes. Far beyond any real scenario.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20U;        // one reply, 1 MiB
inline constexpr std::size_t kMaxWorldReplyBytes = std::size_t{16} << 20U;  // all replies, 16 MiB

PrinterSetup ReadPrinter(const nlohmann::json& value, const JsonPath& path);

// Refuses a world once the replies read so far come to `total` bytes, more than it
// may hold.
void CheckReplyTotal(std::size_t total, const JsonPath& path);

// The objects of a printer that docs/worlds.md documents, in the order of its tables.
std::span<const FormatObject> PrinterObjects();

}  // namespace velkaro::worlds
