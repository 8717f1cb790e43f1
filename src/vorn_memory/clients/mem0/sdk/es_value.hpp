// Request bodies of the Elasticsearch store as plain data. Values a caller supplied (filter
// operands, query vectors) stay host objects and are referred to by index into a table the
// boundary keeps, so a body built in C++ hands them to the client unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::es_value {

struct Value {
  enum class Kind { Null, Bool, Int, Text, Held, List, Map };
  static constexpr std::size_t kNoHost = static_cast<std::size_t>(-1);

  Kind kind = Kind::Null;
  bool flag = false;        // Bool
  long long number = 0;     // Int
  std::string text;         // Text; for Held input leaves, the host's str() of the value
  std::size_t host = kNoHost;  // Held: index of the host object; input nodes: their own object
  std::vector<Value> items;    // List entries, or Map values
  std::vector<std::string> keys;  // Map keys, in insertion order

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
  static Value map(std::string key, Value value) { return map().with(std::move(key), std::move(value)); }

  bool is_map() const { return kind == Kind::Map; }
  bool is_list() const { return kind == Kind::List; }
  bool is_text() const { return kind == Kind::Text; }

  // Appends an entry (keys are unique by construction where this is used).
  Value with(std::string key, Value value) && {
    keys.push_back(std::move(key));
    items.push_back(std::move(value));
    return std::move(*this);
  }
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // The very input object this node was read from: itself when it came from the host, else a
  // copy of the node.
  Value ref() const { return host == kNoHost ? *this : held(host); }

  bool operator==(const Value& other) const = default;
};

// The host objects a tree refers to.
struct HostTable {
  std::vector<nb::object> objects;
  std::size_t add(nb::handle o) {
    objects.push_back(nb::borrow<nb::object>(o));
    return objects.size() - 1;
  }
};

// Reads a host filter tree: mappings become Map (keys as their str()), lists (exactly `list`)
// become List, text becomes Text, anything else a Held leaf; every node remembers its object.
Value from_host(nb::handle o, HostTable& table);
// Builds fresh host dicts and lists; Held nodes give back the very objects of the table.
nb::object to_host(const Value& v, const HostTable& table);
inline nb::object to_host(const Value& v) { return to_host(v, HostTable{}); }

}  // namespace vorn_memory::clients::mem0::sdk::es_value
