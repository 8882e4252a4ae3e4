// A strict reader of the JSON files the tools take (world files, message files):
// the file's text, the library's document of it read with every check that does
// not depend on what the values mean (syntax, repeated keys, nesting depth, numbers
// beyond range), and the checks every object of such a file gets. Every problem is
// a JsonError that names the JSON path where it is.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "world/json_path.h"

namespace velkaro::worlds {

// The message names the JSON path of the problem, for example
// "$.interfaces[1].printer.replies[0].hex: ...".
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Upper bounds on what a file may hold, so that one small file cannot make a tool
// hold gigabytes or recurse without end. Far beyond any real file: the deepest
// world is six levels ($, interfaces, an interface, its printer, replies, a reply),
// and a document nested deeper than the limit is refused before anything descends
// into it.
inline constexpr std::size_t kMaxJsonFileBytes = std::size_t{64} << 20U;  // 64 MiB
inline constexpr std::size_t kMaxJsonDepth = 64;

// The whole text of a file, refused when it is larger than kMaxJsonFileBytes;
// `what` names the kind of file ("world") in the messages.
std::string ReadFileText(const std::string& fileName, std::string_view what);

// Throws JsonError naming the JSON path and the line of the first problem. Every
// integer that is not negative, "-0" among them, is held as an unsigned number.
nlohmann::json ReadJsonDocument(std::string_view text);

// Throws JsonError: "PATH: PROBLEM".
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

}  // namespace velkaro::worlds
