// The front end of the readers of JSON files (world files, message files): the
// file's text, the library's document of it read with every check that does not
// depend on what the values mean (syntax, repeated keys, nesting depth, numbers
// beyond range), and the checks every object of such a file gets.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "world_path.h"

namespace velkaro::simrunner {

// The whole text of a file, refused with WorldError when it is larger than a world
// may be; `what` names the kind of file ("world") in the messages.
std::string ReadFileText(const std::string& fileName, std::string_view what);

// Throws WorldError naming the JSON path and the line of the first problem. Every
// integer that is not negative, "-0" among them, is held as an unsigned number.
nlohmann::json ReadJsonDocument(std::string_view text);

// Throws WorldError: "PATH: PROBLEM".
[[noreturn]] void Fail(const JsonPath& path, const std::string& problem);
// What was found instead of what a place needs, short enough for one error line.
std::string Describe(const nlohmann::json& found);
// The member named `name` of an object, or nullptr.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name);
// Refuses anything but an object whose keys are among `keys`, the object's table,
// and "comment", which every object accepts as a string, so that files can explain
// themselves although JSON has no comments. When several keys are wrong, the one
// first in the order of their bytes is named, whatever their order in the file.
void ExpectObject(const nlohmann::json& value, const JsonPath& path,
                  std::span<const std::string_view> keys);

}  // namespace velkaro::simrunner
