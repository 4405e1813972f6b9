// Tables of values by their system names (statuses, codes), and the two
// look-ups every such table needs.
#pragma once

#include <string_view>

namespace platform {

template <class T>
struct NamedValue {
    T Value;
    const char* Name;
};

// The name of a value in the table, or null.
template <class Table, class Value>
const char* NameIn(const Table& table, Value value)
{
    for (const auto& entry : table) {
        if (entry.Value == value) {
            return entry.Name;
        }
    }
    return nullptr;
}

// The value of a name in the table; false when the table has no such name.
template <class Table, class Value>
bool ValueIn(const Table& table, std::string_view name, Value* value)
{
    for (const auto& entry : table) {
        if (name == entry.Name) {
            *value = entry.Value;
            return true;
        }
    }
    return false;
}

} // namespace platform
