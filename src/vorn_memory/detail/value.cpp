/*
 * Holds host data as a tree of Value nodes and converts it to JSON text or back to host objects.
 * from_host builds the tree and records each source object in a HostTable; to_host needs that same
 * table to give held objects back. A map keeps its keys and items in two parallel vectors, so
 * entry i of one belongs to entry i of the other and both must change together.
 */
#include "vorn_memory/detail/value.hpp"

#include <algorithm>
#include <stdexcept>

#include "host/host.hpp"

namespace vorn_memory::detail {

// Replacing a value keeps the key's original position, which insertion-order output shows. The
// search is linear.
void Value::set(std::string key, Value value) {
  if (Value* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
}

const Value* Value::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Shares the const search; the cast only gives back the write access this overload already had.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// ---- JSON ---------------------------------------------------------------------------------------

namespace {

void append_unit_escape(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void write_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    // len receives the number of bytes the character took, which moves i to the next one.
    char32_t c = host::decode_utf8_at(text, i, len);
    i += len;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        // Everything outside printable ASCII is escaped, so the output is pure ASCII, and DEL
        // (0x7F) is escaped too.
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          // Characters above 0xFFFF need a surrogate pair. U+1F600 leaves v = 0xF600, whose upper
          // bits give d83d and lower ten bits de00.
          unsigned v = static_cast<unsigned>(c) - 0x10000;
          append_unit_escape(out, 0xD800 | (v >> 10));
          append_unit_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
          append_unit_escape(out, static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const Value& v, KeyOrder order) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.flag ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.number);
      return;
    case Value::Kind::Number:
      // Written as it stands, without quotes or checks, so the text must already be a JSON number.
      out += v.text;
      return;
    case Value::Kind::Text:
      write_text(out, v.text);
      return;
    case Value::Kind::Held:
      // The exception leaves to_json without a result, even when the held value sits deep inside
      // the tree.
      throw std::invalid_argument("a held host value has no JSON form");
    case Value::Kind::List: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_value(out, v.items[i], order);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      // Sorts positions instead of the entries: the value is const, and one index keeps each key
      // with its item. The order is passed down, so nested maps are sorted too.
      std::vector<std::size_t> at(v.keys.size());
      for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
      // Byte order of the UTF-8 keys is their code-point order.
      if (order == KeyOrder::Sorted) {
        std::stable_sort(at.begin(), at.end(),
                         [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
      }
      out += '{';
      for (std::size_t i = 0; i < at.size(); ++i) {
        if (i) out += ',';
        write_text(out, v.keys[at[i]]);
        out += ':';
        write_value(out, v.items[at[i]], order);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_json(const Value& value, KeyOrder order) {
  std::string out;
  write_value(out, value, order);
  return out;
}

// ---- host boundary ------------------------------------------------------------------------------

Value from_host(nb::handle o, HostTable& table) {
  Value v;
  // Only mappings, lists and text get a structure of their own. Anything else, including None,
  // booleans, numbers and tuples, becomes Held with its str() text, so to_json refuses a tree
  // containing one.
  if (host::is_mapping(o)) {
    v.kind = Value::Kind::Map;
    nb::object items = o.attr("items")();
    for (nb::handle pair : items) {
      nb::handle key = pair[0];
      v.keys.push_back(host::is_text(key) ? host::utf8(key) : host::str(key));
      v.items.push_back(from_host(pair[1], table));
    }
  } else if (nb::isinstance<nb::list>(o)) {
    v.kind = Value::Kind::List;
    for (nb::handle item : o) v.items.push_back(from_host(item, table));
  } else if (nb::isinstance<nb::str>(o)) {
    v.kind = Value::Kind::Text;
    v.text = host::utf8(o);
  } else {
    v.kind = Value::Kind::Held;
    v.text = host::str(o);
  }
  // Containers and text are recorded as well as held values, each after its children.
  v.host = table.add(o);
  return v;
}

namespace {
nb::str host_text(const std::string& text) { return host::text(text); }
}  // namespace

// Lists and maps are rebuilt as new host containers, so changing the result leaves the originals
// alone. Only a Held node returns the very object that was read.
nb::object to_host(const Value& v, const HostTable& table) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nb::none();
    case Value::Kind::Bool:
      return nb::bool_(v.flag);
    case Value::Kind::Int:
      return nb::int_(v.number);
    case Value::Kind::Number:
      // The number's text goes through the host's JSON reader, which chooses the host number type.
      return host::json_loads(v.text);
    case Value::Kind::Text:
      return host_text(v.text);
    case Value::Kind::Held:
      return table.objects.at(v.host);
    case Value::Kind::List: {
      nb::list out;
      for (const Value& item : v.items) out.append(to_host(item, table));
      return out;
    }
    case Value::Kind::Map: {
      nb::dict out;
      for (std::size_t i = 0; i < v.keys.size(); ++i)
        out[host_text(v.keys[i])] = to_host(v.items[i], table);
      return out;
    }
  }
  // Each case above returns, so only a kind outside those listed gets here.
  return nb::none();
}

}  // namespace vorn_memory::detail
