// The world reader on arbitrary bytes: it returns a world or refuses the text with
// JsonError (the runner's exit status 2). Anything else escaping, or a crash, is
// a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "world/world_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto world = velkaro::worlds::ParseWorld(text);
        static_cast<void>(world);
    } catch (const velkaro::worlds::JsonError&) {
        // The refusal the runner turns into exit status 2.
    }
    return 0;
}
