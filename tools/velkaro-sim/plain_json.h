// A quick reader for the plain JSON that world files nearly always are: ASCII
// text, the short escapes (\" \\ \/ \b \f \n \r \t) and integers of up to 18
// digits. It hands a SAX handler the same events, in the same order, as the JSON
// library's parser, and gives up on everything else, every syntax error included:
// the library then reads the text, and its findings name the problem. Both read
// plain text alike; this one only does it several times faster.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velkaro::simrunner {

// Whether the whole text was plain JSON and went to `handler`. When it was not,
// the handler has seen the events of some beginning of the text.
bool ParsePlainJson(std::string_view text, nlohmann::json::json_sax_t& handler);

}  // namespace velkaro::simrunner
