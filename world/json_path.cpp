/*
 * Writes JsonPath chains out as text and renders file text for messages. Text recurses through the
 * parent links up to the root "$" and appends each step on the way back, so a path costs nothing
 * until a message asks for it.
 */
#include "world/json_path.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "world/hex.h"

namespace velkaro::worlds {

namespace {

// Plain means non-empty, not starting with a digit, and only letters, digits and '_': "away_ms" is
// plain, "away ms" and "0x" are not.
bool IsPlainKey(std::string_view key) {
    if (key.empty() || (std::isdigit(static_cast<unsigned char>(key.front())) != 0)) {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
}

}  // namespace

std::string ChildPathText(const std::string& path, std::string_view key) {
    if (IsPlainKey(key)) {
        return path + "." + std::string(key);
    }
    // Keys with blanks or punctuation are written the way JSON would quote them.
    using nlohmann::json;
    // ensure_ascii escapes every non-ASCII character, and the replace handler substitutes invalid
    // UTF-8 rather than throwing, so any key can be written.
    return path + "[" + json(std::string(key)).dump(-1, ' ', true, json::error_handler_t::replace) +
           "]";
}

std::string IndexPathText(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string JsonPath::Text() const {
    if (parent_ == nullptr) {
        return "$";
    }
    const std::string parent = parent_->Text();
    return isIndex_ ? IndexPathText(parent, index_) : ChildPathText(parent, key_);
}

std::string Printable(std::string_view text) {
    constexpr std::size_t kMaxShown = 40;
    std::string out;
    for (const char c : text.substr(0, kMaxShown)) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is doubled so that a \x escape in the output cannot be confused with one
        // that was in the text.
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x" + HexByte(byte);
        }
    }
    // Only the first 40 characters are shown; the count given is the full length, e.g. "... (120
    // characters)".
    if (text.size() > kMaxShown) {
        out += "... (" + std::to_string(text.size()) + " characters)";
    }
    return out;
}

}  // namespace velkaro::worlds
