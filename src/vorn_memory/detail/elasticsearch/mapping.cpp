#include "vorn_memory/detail/elasticsearch/mapping.hpp"

#include <algorithm>
#include <string>

#include "host/host.hpp"

namespace vorn_memory::detail::elasticsearch {

namespace {

nb::object builtin(const char* name) { return nb::borrow(host::cached_attr("builtins", name)); }

}  // namespace

nb::object as_dict(nb::handle value) {
  if (host::is_mapping(value)) return nb::borrow(value);
  try {
    return builtin("dict")(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::dict();
  }
}

nb::object mapping_entry(nb::handle mapping, nb::handle collection_name) {
  nb::object response = as_dict(mapping);
  nb::object entry = as_dict(response.attr("get")(collection_name));
  if (nb::len(entry) == 0 && nb::len(response) > 0) {
    nb::object first = builtin("next")(builtin("iter")(response));
    entry = as_dict(response[first]);
  }
  return entry;
}

nb::object vector_similarity_of(nb::handle entry) {
  nb::object node = nb::borrow(entry);
  for (const char* step : {"mappings", "properties", "vector"})
    node = as_dict(host::mapping_get(node, step));
  if (nb::len(node) == 0) return nb::none();
  nb::object similarity = host::mapping_get(node, "similarity");
  return host::is_text(similarity) ? similarity : nb::object(nb::str("cosine"));
}

bool vector_is_quantized(nb::handle entry) {
  nb::object node = nb::borrow(entry);
  for (const char* step : {"mappings", "properties", "vector", "index_options"})
    node = as_dict(host::mapping_get(node, step));
  nb::object type = host::mapping_get(node, "type");
  if (!host::is_text(type)) return false;
  const std::string kind = host::utf8(type);
  return kind.starts_with("int8_") || kind.starts_with("int4_") || kind.starts_with("bbq_");
}

void rescore_from_raw_vectors(nb::dict knn, long long k, long long num_candidates) {
  const double oversample = k > 0 ? std::max(1.0, double(num_candidates) / double(k)) : 1.0;
  nb::dict rescore;
  rescore["oversample"] = oversample;
  knn["rescore_vector"] = rescore;
}

bool has_library_mapping(nb::handle entry) {
  nb::object properties = nb::borrow(entry);
  for (const char* step : {"mappings", "properties"})
    properties = as_dict(host::mapping_get(properties, step));
  nb::object vector = as_dict(host::mapping_get(properties, "vector"));
  nb::object owners = nb::borrow(properties);
  for (const char* step : {"metadata", "properties", "user_id"})
    owners = as_dict(host::mapping_get(owners, step));
  // A field the library maps, mapped otherwise; a field not mapped yet proves nothing.
  auto typed_otherwise = [](nb::handle field, const char* type) {
    return nb::len(field) > 0 && !host::text_equals(host::mapping_get(field, "type"), type);
  };
  return !typed_otherwise(vector, "dense_vector") && !typed_otherwise(owners, "keyword");
}

nb::object metadata_mapping_properties(nb::handle mapping, nb::handle collection_name) {
  nb::object node = mapping_entry(mapping, collection_name);
  for (const char* step : {"mappings", "properties", "metadata", "properties"})
    node = as_dict(host::mapping_get(node, step));
  return node;
}

}  // namespace vorn_memory::detail::elasticsearch
