/*
 * Converts between host objects and the plain Value tree. Reading records each node's host object
 * in a HostTable and keeps its index; writing builds new containers and uses the table only for
 * Held nodes. A tree must therefore be written with the table it was read into.
 */
#include "vorn_memory/clients/mem0/sdk/es_value.hpp"

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::es_value {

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
  // Dropping const is allowed because this overload runs on a non-const Value, whose items are
  // then non-const too.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value from_host(nb::handle o, HostTable& table) {
  Value v;
  if (host::isinstance(o, host::import_attr("collections.abc", "Mapping"))) {
    v.kind = Value::Kind::Map;
    nb::object items = o.attr("items")();
    for (nb::handle pair : items) {
      nb::handle key = pair[0];
      v.keys.push_back(nb::isinstance<nb::str>(key) ? nb::cast<std::string>(key) : host::str(key));
      v.items.push_back(from_host(pair[1], table));
    }
  } else if (nb::isinstance<nb::list>(o)) {
    v.kind = Value::Kind::List;
    for (nb::handle item : o) v.items.push_back(from_host(item, table));
  } else if (nb::isinstance<nb::str>(o)) {
    v.kind = Value::Kind::Text;
    v.text = nb::cast<std::string>(o);
  } else {
    // Numbers, flags, none and tuples all end here, so a tree read from the host holds no Bool,
    // Int or Null nodes.
    v.kind = Value::Kind::Held;
    v.text = host::str(o);
  }
  // Added after the children: with an empty table, {"a": [1]} gives the 1 index 0, the list 1 and
  // the mapping 2.
  v.host = table.add(o);
  return v;
}

nb::object to_host(const Value& v, const HostTable& table) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nb::none();
    case Value::Kind::Bool:
      return nb::bool_(v.flag);
    case Value::Kind::Int:
      return nb::int_(v.number);
    case Value::Kind::Text:
      return nb::str(v.text.data(), v.text.size());
    case Value::Kind::Held:
      // An index outside the table throws std::out_of_range, as any Held node does under the
      // one-argument overload, whose table is empty.
      return table.objects.at(v.host);
    case Value::Kind::List: {
      nb::list out;
      for (const Value& item : v.items) out.append(to_host(item, table));
      return out;
    }
    case Value::Kind::Map: {
      nb::dict out;
      for (std::size_t i = 0; i < v.keys.size(); ++i)
        out[nb::str(v.keys[i].data(), v.keys[i].size())] = to_host(v.items[i], table);
      return out;
    }
  }
  return nb::none();
}

}  // namespace vorn_memory::clients::mem0::sdk::es_value
