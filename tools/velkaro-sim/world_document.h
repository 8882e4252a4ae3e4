// The JSON text of a world file as a tree of values, read with every check that
// does not depend on what the values mean: syntax, repeated keys, nesting depth
// and numbers beyond range. The world reader then walks the tree.
//
// A world file of tens of thousands of interfaces is read on every run, so the
// tree is kept lean: its values and their text live in one arena that the
// document frees as a whole, and the long list of interfaces is handed on one
// element at a time instead of being kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory_resource>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velkaro::simrunner {

// One value of a document; it lives as long as the document.
struct JsonValue {
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Integer,   // a negative integer
        Unsigned,  // a non-negative integer
        Float,
        String,
        Object,
        Array
    };

    // The members of an object or the elements of an array, in the file's order.
    class Children {
      public:
        class Iterator {
          public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = JsonValue;
            using difference_type = std::ptrdiff_t;
            using pointer = const JsonValue*;
            using reference = const JsonValue&;

            explicit Iterator(const JsonValue* at = nullptr) : at_(at) {}
            const JsonValue& operator*() const { return *at_; }
            const JsonValue* operator->() const { return at_; }
            Iterator& operator++() {
                at_ = at_->next;
                return *this;
            }
            Iterator operator++(int) {
                Iterator before = *this;
                at_ = at_->next;
                return before;
            }
            bool operator==(const Iterator& other) const { return at_ == other.at_; }

          private:
            const JsonValue* at_;
        };

        explicit Children(const JsonValue* first) : first_(first) {}
        Iterator begin() const { return Iterator(first_); }
        Iterator end() const { return Iterator(); }

      private:
        const JsonValue* first_;
    };

    bool IsObject() const { return kind == Kind::Object; }
    bool IsArray() const { return kind == Kind::Array; }
    bool IsString() const { return kind == Kind::String; }
    bool IsUnsigned() const { return kind == Kind::Unsigned; }

    Children Items() const { return Children(first); }
    // The member named `name` of an object, or nullptr.
    const JsonValue* Member(std::string_view name) const;
    // The same value as the JSON library holds it, to show it the way the library
    // writes it.
    nlohmann::json ToJson() const;

    Kind kind = Kind::Null;
    // Objects and arrays: how many members or elements (a world file is far too
    // small for more).
    std::uint32_t size = 0;
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsignedNumber;
        double floating = 0;
    };
    std::string_view string{};
    std::string_view key{};  // its name, when an object holds it
    // Objects and arrays: the first member or element; each links to the next.
    JsonValue* first = nullptr;
    JsonValue* next = nullptr;
};

// Takes an element of a streamed array as soon as the parser has completed it.
// The element and the values in it live only until it returns.
using ElementSink = std::function<void(const JsonValue& element, std::size_t index)>;

class WorldDocument {
  public:
    // Throws WorldError naming the JSON path and the line of the first problem.
    //
    // The array the top-level object holds under `streamed`, the long list of a
    // world, is not kept whole: `sink` takes each of its elements in turn, and the
    // tree keeps only the array's size.
    WorldDocument(std::string_view text, std::string_view streamed, const ElementSink& sink);
    WorldDocument(const WorldDocument&) = delete;
    WorldDocument& operator=(const WorldDocument&) = delete;

    const JsonValue& Root() const { return *root_; }

  private:
    std::pmr::monotonic_buffer_resource arena_;
    const JsonValue* root_ = nullptr;
};

}  // namespace velkaro::simrunner
