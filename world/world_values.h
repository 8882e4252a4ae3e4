// The values a world file holds, read strictly: numbers within their bounds,
// strings, bytes in hexadecimal, Windows error codes by number or name, lists of
// call numbers, printer settings and detail behaviours. Each refuses what it cannot
// take with a JsonError naming the value's JSON path.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "world/json_path.h"
#include "world/key_table.h"
#include "world/world.h"

namespace velkaro::worlds {

std::uint64_t ReadUnsigned(const nlohmann::json& value, const JsonPath& path, std::uint64_t max);
std::uint32_t ReadUint32(const nlohmann::json& value, const JsonPath& path);
std::string_view ReadString(const nlohmann::json& value, const JsonPath& path);
// A number of milliseconds, or "never" (nothing).
std::optional<std::uint32_t> ReadMsOrNever(const nlohmann::json& value, const JsonPath& path);
bool ReadBool(const nlohmann::json& value, const JsonPath& path);
// Pairs of hex digits; blanks may separate bytes but not split one.
std::vector<std::uint8_t> ParseHex(std::string_view text, const JsonPath& path);
// One byte: two hexadecimal digits in a string, or a number up to 255.
std::uint8_t ReadByte(const nlohmann::json& value, const JsonPath& path);
// A number, a "0x" hexadecimal string, or the name of a Windows error such as
// "ERROR_GEN_FAILURE" (or of one of the simulation's own codes).
std::uint32_t ReadErrorCode(const nlohmann::json& value, const JsonPath& path);
// The numbers of the calls of one kind (`callName`) that a list names, each once.
std::set<std::uint32_t> ReadCallNumbers(const nlohmann::json& value, const JsonPath& path,
                                        std::string_view callName);
// A printer's settings: names and their values.
std::map<std::string, std::string> ReadSettings(const nlohmann::json& value, const JsonPath& path);

// How an interface's detail calls behave, by the name a world gives it.
struct NamedBehaviour {
    std::string_view name;
    DetailBehaviour behaviour;
    bool needsSize;
};
const NamedBehaviour& FindBehaviour(std::string_view name, const JsonPath& path);
std::string_view DetailBehaviourName(DetailBehaviour behaviour);

// The elements of the lists of calls: the call's number first, then what it does.
struct CallFields {
    Found number, value;
};

// An array of {NUMBER_KEY: N, VALUE_KEY: ...}: which calls of a kind fail, and how.
template <typename ReadValue>
std::map<std::uint32_t, std::uint32_t> ReadNumberedCalls(const nlohmann::json& value,
                                                         const JsonPath& path,
                                                         const Slots<CallFields, 2>& keys,
                                                         ReadValue readValue) {
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::map<std::uint32_t, std::uint32_t> calls;
    std::size_t i = 0;
    for (const nlohmann::json& item : value) {
        const JsonPath itemPath = path.Index(i++);
        const auto f = Gather(item, itemPath, keys);
        RequireAll(f, keys);
        const std::uint32_t call = ReadUint32(*f.number, f.number.path);
        if (!calls.emplace(call, readValue(*f.value, f.value.path)).second) {
            Fail(f.number.path,
                 std::string(keys.names[0]) + " " + std::to_string(call) + " is listed twice");
        }
    }
    return calls;
}

}  // namespace velkaro::worlds
