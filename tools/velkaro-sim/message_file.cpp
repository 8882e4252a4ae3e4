#include "message_file.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "world_document.h"
#include "world_file.h"
#include "world_path.h"

namespace velkaro::simrunner {

namespace {

constexpr std::array<std::string_view, 1> kMessageFileKeys = {"messages"};

}  // namespace

sim::MessageTable LoadMessageFile(const std::string& fileName) {
    const nlohmann::json root = ReadJsonDocument(ReadFileText(fileName, "message"));
    const JsonPath path;
    ExpectObject(root, path, kMessageFileKeys);
    const nlohmann::json* messages = Member(root, "messages");
    const JsonPath messagesPath = path.Child("messages");
    if (messages == nullptr || !messages->is_object()) {
        Fail(messagesPath, "expected an object of code -> text");
    }
    sim::MessageTable table;
    for (const auto& entry : messages->items()) {
        // A key that is not a plain name (every code) is quoted the way JSON would,
        // which also keeps the control characters of a bad key off the terminal.
        const std::string& key = entry.key();
        const JsonPath entryPath = messagesPath.Child(key);
        std::uint32_t code = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), code);
        if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
            Fail(entryPath, "the key must be a decimal message code");
        }
        if (!entry.value().is_string()) {
            Fail(entryPath, "expected the text as a string");
        }
        table.emplace(code, entry.value().get<std::string>());
    }
    return table;
}

}  // namespace velkaro::simrunner
