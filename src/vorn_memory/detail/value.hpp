// The library's JSON-like value as plain data: query bodies, filter trees and identity payloads
// are built and inspected in C++ (and tested without a host), then handed over in one step.
// Values a caller supplied stay host objects and are carried by index into a HostTable, so a tree
// built in C++ gives them back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::detail {

struct Value {
  enum class Kind { Null, Bool, Int, Number, Text, Held, List, Map };
  static constexpr std::size_t kNoHost = static_cast<std::size_t>(-1);

  Kind kind = Kind::Null;
  bool flag = false;     // Bool
  long long number = 0;  // Int
  // Text: UTF-8, a lone surrogate in its three-byte form (so byte order is code-point order).
  // Number: its JSON token. Held leaves read by from_host: the host's str() of the value.
  std::string text;
  std::size_t host = kNoHost;     // Held: index into the table; nodes read by from_host: their own
  std::vector<Value> items;       // List entries, or Map values
  std::vector<std::string> keys;  // Map keys, in insertion order

  static Value null() { return Value{}; }
  static Value boolean(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.flag = b;
    return v;
  }
  static Value integer(long long n) {
    Value v;
    v.kind = Kind::Int;
    v.number = n;
    return v;
  }
  // A number as its JSON token ("1", "2.5", "NaN").
  static Value num(std::string token) {
    Value v;
    v.kind = Kind::Number;
    v.text = std::move(token);
    return v;
  }
  static Value str(std::string s) {
    Value v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
  }
  static Value held(std::size_t index) {
    Value v;
    v.kind = Kind::Held;
    v.host = index;
    return v;
  }
  static Value list(std::vector<Value> entries = {}) {
    Value v;
    v.kind = Kind::List;
    v.items = std::move(entries);
    return v;
  }
  static Value map() {
    Value v;
    v.kind = Kind::Map;
    return v;
  }
  // A single-key mapping.
  static Value map(std::string key, Value value) {
    return map().with(std::move(key), std::move(value));
  }
  // Entries in order (keys are expected to be unique).
  static Value map(std::vector<std::pair<std::string, Value>> entries) {
    Value v = map();
    for (auto& [key, value] : entries) {
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(value));
    }
    return v;
  }

  bool is_map() const { return kind == Kind::Map; }
  bool is_list() const { return kind == Kind::List; }
  bool is_text() const { return kind == Kind::Text; }

  // Appends an entry (keys are unique by construction where this is used).
  Value with(std::string key, Value value) && {
    keys.push_back(std::move(key));
    items.push_back(std::move(value));
    return std::move(*this);
  }
  // Replaces the value of an existing key in place, else appends the key.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // The very input object this node was read from: itself when it came from the host, else a
  // copy of the node.
  Value ref() const { return host == kNoHost ? *this : held(host); }

  bool operator==(const Value& other) const = default;
};

// How a mapping's keys are written: as built, or sorted by code point (json.dumps(sort_keys=True)).
enum class KeyOrder { Insertion, Sorted };

// Compact JSON as the host's json.dumps(ensure_ascii=True, separators=(",", ":")) writes it:
// printable ASCII only, \uXXXX escapes (surrogate pairs beyond the basic plane), "/" unescaped.
// Held values have no JSON form (std::invalid_argument).
std::string to_json(const Value& value, KeyOrder order = KeyOrder::Insertion);

// ---- host boundary ------------------------------------------------------------------------------

// The host objects a tree refers to.
struct HostTable {
  std::vector<nb::object> objects;
  std::size_t add(nb::handle o) {
    objects.push_back(nb::borrow<nb::object>(o));
    return objects.size() - 1;
  }
  // A Held leaf for the value.
  Value hold(nb::handle o) { return Value::held(add(o)); }
};

// Reads a host tree: mappings become Map (keys as their str()), lists (exactly `list`) become
// List, text becomes Text, anything else a Held leaf; every node remembers its object.
Value from_host(nb::handle o, HostTable& table);
// Builds fresh host dicts and lists; Held nodes give back the very objects of the table.
nb::object to_host(const Value& v, const HostTable& table);
inline nb::object to_host(const Value& v) { return to_host(v, HostTable{}); }

}  // namespace vorn_memory::detail
