/*
 * Derives a text key from a store section, so that equal store settings give equal keys in
 * different processes. The section is reduced to a payload of provider name and sanitised
 * identity, copied from Python objects into a plain value tree, written as JSON with sorted keys
 * and hashed behind a fixed prefix. Sanitising must come before the copy, because the converter
 * throws on values that sanitising would have dropped or turned into lists. Between the sanitising
 * functions an invalid nb::object means "leave this out"; the bindings turn it into None for
 * Python callers.
 */
#include "vorn_memory/memory_maintenance/store/identity.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <stdexcept>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::memory_maintenance::store::identity {

namespace {

// For Elasticsearch this is an allow-list: a setting not named here has no effect on the key.
// Adding or removing a field changes the key of stores that set it.
constexpr const char* kElasticsearchIdentityFields[] = {"collection_name", "host", "port",
                                                        "cloud_id"};
// Secrets and run-time-only settings: they must never split one store into two keys.
constexpr const char* kExcludedConfigKeys[] = {
    "api_key", "auto_create_index", "ca_certs", "custom_search_query", "headers",
    "password", "token",            "user",     "verify_certs"};

// ---- host side ---------------------------------------------------------------------------------

nb::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// The key must already be known to be a str, as the comparison call requires one. Names match
// exactly, case included.
bool is_excluded_key(nb::handle key) {
  for (const char* name : kExcludedConfigKeys) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
  }
  return false;
}

// Uses the repr of the given base type, not of the value's own class, so an IntEnum member worth
// 9200 is written as 9200. The slot returns a new reference, hence the steal, and null means a
// Python error is pending.
std::string host_repr(PyTypeObject* type, nb::handle value) {
  nb::object text = nb::steal(type->tp_repr(value.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  return host::utf8(text);
}

// A sanitised host tree as plain data: the token forms are those of the host's JSON writer.
IdentityValue to_identity(nb::handle v) {
  // bool is a subclass of int, so it has to be tested before the integer case; otherwise True
  // would be written as 1.
  if (PyBool_Check(v.ptr())) return IdentityValue::boolean(v.ptr() == Py_True);
  if (PyLong_Check(v.ptr())) return IdentityValue::num(host_repr(&PyLong_Type, v));
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AS_DOUBLE(v.ptr());
    // The float repr would give "nan" and "inf", which are not the JSON writer's tokens, so these
    // values are spelled out.
    if (std::isnan(d)) return IdentityValue::num("NaN");
    if (std::isinf(d)) return IdentityValue::num(d > 0 ? "Infinity" : "-Infinity");
    return IdentityValue::num(host_repr(&PyFloat_Type, v));
  }
  if (PyUnicode_Check(v.ptr())) return IdentityValue::str(host::utf8(v));
  if (PyDict_Check(v.ptr())) {
    std::vector<std::pair<std::string, IdentityValue>> members;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and needs the dict to keep its size during the
    // loop; the recursion only reads. Keys are taken as text, which holds because sanitising keeps
    // string keys only.
    while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
      members.emplace_back(host::utf8(key), to_identity(value));
    }
    return IdentityValue::map(std::move(members));
  }
  if (PyList_Check(v.ptr())) {
    std::vector<IdentityValue> items;
    for (nb::handle item : nb::borrow<nb::list>(v)) items.push_back(to_identity(item));
    return IdentityValue::list(std::move(items));
  }
  // None and tuples would also end here; sanitising drops the former and turns the latter into
  // lists.
  throw std::logic_error("identity trees hold only JSON-safe values");
}

}  // namespace

// Sorting the keys makes the text independent of insertion order, so {"port": 1, "host": "a"} and
// {"host": "a", "port": 1} hash alike.
std::string canonical_json(const IdentityValue& value) {
  return detail::to_json(value, detail::KeyOrder::Sorted);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success and sets size to the bytes written, 32 for SHA-256, which
  // gives 64 hex digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // The high half of the byte goes first: 0x3c becomes "3" and then "c".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string scheduler_key_for(const IdentityValue& payload) {
  return std::string(SCHEDULER_KEY_PREFIX) + ":" + sha256_hex(canonical_json(payload));
}

// Example: {"index": " a ", "user": "x", "tags": [None, "", 1]} becomes {"index": "a", "tags":
// [1]}. Containers stay even when emptied, so {"a": None} gives {} and not an invalid object.
nb::object sanitize_identity_value(nb::handle value) {
  if (value.is_none()) return nb::object();
  if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
    return nb::borrow(value);
  }
  if (PyUnicode_Check(value.ptr())) {
    nb::object trimmed = str_type().attr("strip")(value);
    if (PyUnicode_GetLength(trimmed.ptr()) == 0) return nb::object();
    return trimmed;
  }
  if (host::is_mapping(value)) {
    nb::dict out;
    nb::object items = value.attr("items")();
    for (nb::handle pair : items) {
      nb::handle key = pair[0];
      // This runs at each level of nesting, so an excluded name is also removed from inner
      // mappings.
      if (!PyUnicode_Check(key.ptr()) || is_excluded_key(key)) continue;
      // Going through the field function, not straight to the value function, gives a nested
      // "host" the same slash trimming as a top-level one.
      nb::object clean = sanitize_identity_field(key, pair[1]);
      if (clean.is_valid()) out[key] = clean;
    }
    return out;
  }
  // Lists and tuples both come out as lists, so (1, 2) and [1, 2] lead to the same key. Item order
  // is kept and matters.
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    nb::list out;
    for (nb::handle item : value) {
      nb::object clean = sanitize_identity_value(item);
      if (clean.is_valid()) out.append(clean);
    }
    return out;
  }
  // Values of other types are left out without an error and so do not influence the key.
  return nb::object();
}

nb::object sanitize_identity_field(nb::handle field_name, nb::handle value) {
  nb::object clean = sanitize_identity_value(value);
  if (clean.is_valid() && PyUnicode_Check(field_name.ptr()) &&
      PyUnicode_CompareWithASCIIString(field_name.ptr(), "host") == 0 &&
      PyUnicode_Check(clean.ptr())) {
    clean = str_type().attr("rstrip")(clean, "/");
  }
  return clean;
}

// The config must offer get. Absent fields read as None and are dropped. Numbers keep their type,
// so port 9200 and port "9200" produce different JSON and different keys.
nb::dict build_elasticsearch_identity_config(nb::handle config) {
  nb::dict out;
  nb::object get = config.attr("get");
  for (const char* field : kElasticsearchIdentityFields) {
    nb::str name(field);
    nb::object clean = sanitize_identity_field(name, get(name));
    if (clean.is_valid()) out[name] = clean;
  }
  return out;
}

nb::object build_identity_config(nb::handle provider, nb::handle config) {
  // Without a config mapping the identity is empty, and the key then rests on the provider name
  // alone.
  if (!host::is_mapping(config)) return nb::dict();
  if (PyUnicode_Check(provider.ptr())) {
    nb::object normalized = str_type().attr("lower")(str_type().attr("strip")(provider));
    if (PyUnicode_CompareWithASCIIString(normalized.ptr(), "elasticsearch") == 0) {
      return build_elasticsearch_identity_config(config);
    }
  }
  // Other providers have no allow-list: the whole config counts, apart from the excluded keys.
  nb::object clean = sanitize_identity_value(config);
  return clean.is_valid() ? clean : nb::object(nb::dict());
}

// An empty dict is the signal for "no key"; a usable payload holds both provider and identity.
nb::dict build_scheduler_key_payload(nb::handle vector_store) {
  if (!host::is_mapping(vector_store)) return nb::dict();
  nb::object get = vector_store.attr("get");
  nb::object provider = get("provider");
  if (!PyUnicode_Check(provider.ptr())) return nb::dict();
  nb::object trimmed = str_type().attr("strip")(provider);
  if (PyUnicode_GetLength(trimmed.ptr()) == 0) return nb::dict();
  nb::dict payload;
  // Only outer spaces are removed. The case stays as given and is therefore part of the key.
  payload["provider"] = trimmed;
  payload["identity"] = build_identity_config(provider, get("config"));
  return payload;
}

std::optional<std::string> scheduler_key_from_vector_store_config(nb::handle vector_store) {
  nb::dict payload = build_scheduler_key_payload(vector_store);
  if (payload.size() == 0) return std::nullopt;
  return scheduler_key_for(to_identity(payload));
}

void bind(nb::module_& m) {
  using detail::arg;
  m.doc() = "Stable scheduler keys of vector stores, the same in every process.";
  m.attr("_MEMORY_MAINTENANCE_SCHEDULER_KEY_PREFIX") = SCHEDULER_KEY_PREFIX;
  nb::list fields;
  for (const char* f : kElasticsearchIdentityFields) fields.append(f);
  // Python sees immutable copies. The C++ loops read the arrays above, so rebinding these
  // attributes does not alter any key.
  m.attr("_ELASTICSEARCH_SCHEDULER_KEY_IDENTITY_FIELDS") = nb::tuple(fields);
  nb::list excluded;
  for (const char* k : kExcludedConfigKeys) excluded.append(k);
  m.attr("_SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS") =
      host::cached_attr("builtins", "frozenset")(excluded);

  // An invalid nb::object holds a null pointer and cannot stand for a Python result, so it is
  // swapped for None here.
  auto or_none = [](nb::object v) -> nb::object { return v.is_valid() ? v : nb::none(); };
  m.attr("build_memory_maintenance_scheduler_key_from_vector_store_config") = host::make_function(
      detail::spec(kModule, "build_memory_maintenance_scheduler_key_from_vector_store_config",
                   "The scheduler key of a store section, or None when it names no provider.",
                   {arg("vector_store")}),
      [](host::Args& a) -> nb::object {
        std::optional<std::string> key = scheduler_key_from_vector_store_config(a[0]);
        if (!key) return nb::none();
        return host::text(*key);
      });
  m.attr("_build_scheduler_key_payload") = host::make_function(
      detail::spec(kModule, "_build_scheduler_key_payload", "", {arg("vector_store")}),
      [](host::Args& a) -> nb::object { return build_scheduler_key_payload(a[0]); });
  m.attr("_build_identity_config") = host::make_function(
      detail::spec(kModule, "_build_identity_config", "", {arg("provider"), arg("config")}),
      [](host::Args& a) -> nb::object { return build_identity_config(a[0], a[1]); });
  m.attr("_build_elasticsearch_identity_config") = host::make_function(
      detail::spec(kModule, "_build_elasticsearch_identity_config", "", {arg("config")}),
      [](host::Args& a) -> nb::object { return build_elasticsearch_identity_config(a[0]); });
  m.attr("_sanitize_identity_value") = host::make_function(
      detail::spec(kModule, "_sanitize_identity_value", "", {arg("value")}),
      [or_none](host::Args& a) -> nb::object { return or_none(sanitize_identity_value(a[0])); });
  m.attr("_sanitize_identity_field") = host::make_function(
      detail::spec(kModule, "_sanitize_identity_field", "", {arg("field_name"), arg("value")}),
      [or_none](host::Args& a) -> nb::object {
        return or_none(sanitize_identity_field(a[0], a[1]));
      });
}

}  // namespace vorn_memory::memory_maintenance::store::identity
