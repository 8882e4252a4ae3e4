#include "message_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "world_file.h"
#include "world_path.h"

namespace velkaro::simrunner {

sim::MessageTable LoadMessageFile(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw WorldError("cannot open the file: " + std::string(std::strerror(errno)));
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    const auto root = nlohmann::json::parse(contents.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        throw WorldError("not a JSON object");
    }
    for (const auto& [key, value] : root.items()) {
        if (key != "messages" && key != "comment") {
            throw WorldError(ChildPathText("$", key) +
                             ": unknown key (allowed here: messages, comment)");
        }
    }
    const auto messages = root.find("messages");
    if (messages == root.end() || !messages->is_object()) {
        throw WorldError("$.messages: expected an object of code -> text");
    }
    sim::MessageTable table;
    for (const auto& [key, value] : messages->items()) {
        // A key that is not a plain name (every code) is quoted the way JSON would,
        // which also keeps the control characters of a bad key off the terminal.
        const std::string path = ChildPathText("$.messages", key);
        std::uint32_t code = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), code);
        if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
            throw WorldError(path + ": the key must be a decimal message code");
        }
        if (!value.is_string()) {
            throw WorldError(path + ": expected the text as a string");
        }
        table.emplace(code, value.get<std::string>());
    }
    return table;
}

}  // namespace velkaro::simrunner
