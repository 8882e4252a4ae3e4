#include "message_file.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "world/json_path.h"
#include "world/strict_json.h"
#include "world/world_reader.h"

namespace velkaro::scenario {

namespace {

constexpr std::array<std::string_view, 1> kMessageFileKeys = {"messages"};

}  // namespace

sim::MessageTable LoadMessageFile(const std::string& fileName) {
    const nlohmann::json root = worlds::ReadJsonDocument(worlds::ReadFileText(fileName, "message"));
    const worlds::JsonPath path;
    worlds::ExpectObject(root, path, kMessageFileKeys);
    const nlohmann::json* messages = worlds::Member(root, "messages");
    const worlds::JsonPath messagesPath = path.Child("messages");
    if (messages == nullptr || !messages->is_object()) {
        worlds::Fail(messagesPath, "expected an object of code -> text");
    }
    sim::MessageTable table;
    for (const auto& entry : messages->items()) {
        // A key that is not a plain name (every code) is quoted the way JSON would,
        // which also keeps the control characters of a bad key off the terminal.
        const std::string& key = entry.key();
        const worlds::JsonPath entryPath = messagesPath.Child(key);
        std::uint32_t code = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), code);
        if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
            worlds::Fail(entryPath, "the key must be a decimal message code");
        }
        if (!entry.value().is_string()) {
            worlds::Fail(entryPath, "expected the text as a string");
        }
        table.emplace(code, entry.value().get<std::string>());
    }
    return table;
}

}  // namespace velkaro::scenario
