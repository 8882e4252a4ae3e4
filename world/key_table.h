// The tables of keys the world reader reads objects by: each key of the format is
// spelled once, in its object's table, with how its value is read or where it is
// put; the table also gives the checks every object gets its list of keys.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "world/json_path.h"
#include "world/strict_json.h"

namespace velkaro::worlds {

// A key of an object of the format, read into what the object becomes: the key's
// only spelling in the reader. An object's keys are read in the order of its
// table, which is that of the format's tables in docs/worlds.md; an error about a
// key names them in this order too.
template <typename Target>
struct Key {
    std::string_view name;
    void (*read)(const nlohmann::json& value, const JsonPath& path, Target& out);
    // Refuses an object without the key, with this problem.
    std::string_view missing = {};
};

// A key of a small object whose keys are checked together: where its value is put.
struct Found {
    const nlohmann::json* value = nullptr;
    JsonPath path;
    explicit operator bool() const { return value != nullptr; }
    const nlohmann::json& operator*() const { return *value; }
};
template <typename Fields>
struct Slot {
    std::string_view name;
    Found Fields::*field;
};

// A table of keys, and their names for the checks every object gets.
template <typename Entry, std::size_t N>
struct KeyTable {
    std::array<Entry, N> keys;
    std::array<std::string_view, N> names{};
    constexpr explicit KeyTable(std::array<Entry, N> entries) : keys(entries) {
        for (std::size_t i = 0; i < N; ++i) {
            names[i] = keys[i].name;
        }
    }
};
template <typename Target, std::size_t N>
using Keys = KeyTable<Key<Target>, N>;
template <typename Fields, std::size_t N>
using Slots = KeyTable<Slot<Fields>, N>;

template <typename Target, std::size_t N>
void ReadKeys(const nlohmann::json& value, const JsonPath& path, const Keys<Target, N>& table,
              Target& out) {
    ExpectObject(value, path, table.names);
    for (const Key<Target>& key : table.keys) {
        if (const nlohmann::json* member = Member(value, key.name)) {
            key.read(*member, path.Child(key.name), out);
        } else if (!key.missing.empty()) {
            Fail(path.Child(key.name), std::string(key.missing));
        }
    }
}

template <typename Fields, std::size_t N>
Fields Gather(const nlohmann::json& value, const JsonPath& path, const Slots<Fields, N>& table) {
    ExpectObject(value, path, table.names);
    Fields fields;
    for (const Slot<Fields>& slot : table.keys) {
        fields.*slot.field = Found{Member(value, slot.name), path.Child(slot.name)};
    }
    return fields;
}

// Refuses an object that lacks any of the keys of its table.
template <typename Fields, std::size_t N>
void RequireAll(const Fields& fields, const Slots<Fields, N>& table) {
    for (const Slot<Fields>& slot : table.keys) {
        if (!(fields.*slot.field)) {
            Fail((fields.*slot.field).path, "missing");
        }
    }
}

// An object of the format that docs/worlds.md documents with a table of its keys
// (under the heading `heading`), and the keys the reader allows in it besides
// "comment", in the table's order.
struct FormatObject {
    std::string_view heading;
    std::span<const std::string_view> keys;
};

}  // namespace velkaro::worlds
