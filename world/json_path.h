// How the world reader names a place in the file: a JSON path such as
// "$.interfaces[1].printer.replies[0].hex", and text of the file shown safely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkaro::worlds {

// "path.key", or path["key"] for a key that is not a plain name.
std::string ChildPathText(const std::string& path, std::string_view key);
// "path[index]"
std::string IndexPathText(const std::string& path, std::size_t index);

// The path of a value the reader is looking at. Reading a world visits every
// value, and almost every value is fine, so the path is a chain of links into the
// callers' own paths and is written out only when a message needs it. A path
// therefore never outlives the path it was made from.
class JsonPath {
  public:
    // "$", the whole document.
    JsonPath() = default;

    JsonPath Child(std::string_view key) const& { return JsonPath(this, key, 0, false); }
    JsonPath Index(std::size_t index) const& { return JsonPath(this, {}, index, true); }
    // A path made from a temporary would point at it once it is gone.
    JsonPath Child(std::string_view key) const&& = delete;
    JsonPath Index(std::size_t index) const&& = delete;

    std::string Text() const;

  private:
    JsonPath(const JsonPath* parent, std::string_view key, std::size_t index, bool isIndex)
        : parent_(parent), key_(key), index_(index), isIndex_(isIndex) {}

    const JsonPath* parent_ = nullptr;  // none for "$"
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

// The text of a token or a value from the file, safe to print: printable ASCII as
// it is, every other byte as \xNN, so neither invalid UTF-8 nor control characters
// reach the terminal raw.
std::string Printable(std::string_view text);

}  // namespace velkaro::worlds
