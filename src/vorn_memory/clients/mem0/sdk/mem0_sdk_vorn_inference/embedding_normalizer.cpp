/*
 * Reduces an embedding invoker's output to one flat list of finite Python floats, or raises. An
 * output is first searched for the value that holds the vector, then judged flat or nested; a nest
 * of exactly one vector is unwrapped. The elements are converted to floats before the check for
 * emptiness, NaN and infinity. The steps are also exposed to Python one by one.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/embedding_normalizer.hpp"

#include <cmath>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding_normalizer {

namespace {

using detail::arg;

// Tried in this order, so `embedding` wins over `vectors` when an output has both.
constexpr const char* kCandidates[] = {"embedding", "vector", "embeddings", "vectors"};

// Lists and tuples count; text and array objects do not, and arrays are recognised through
// `tolist` instead.
bool is_sequence(nb::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// Treats AttributeError alone as absence. A property that fails in another way raises its own
// error instead of looking like a missing attribute.
bool has_attr_strict(nb::handle o, const char* name) {
  PyObject* value = PyObject_GetAttrString(o.ptr(), name);
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return false;
}

// A list or tuple is flat when no element is itself one, so [1, 2] and [] pass and [[1, 2]] does
// not. An object with `tolist` passes without a look at its dimensions.
bool is_scalar_vector(nb::handle value) {
  if (is_sequence(value)) {
    for (nb::handle item : value) {
      if (is_sequence(item)) return false;
    }
    return true;
  }
  return has_attr_strict(value, "tolist");
}

// A value that is already flat is taken as it is. Otherwise the first named attribute that is not
// None wins: with `embedding` None and `vectors` [[1, 2]], the result is [[1, 2]]. With no match
// the value itself is returned for the caller to judge.
nb::object extract_candidate(nb::handle value) {
  if (is_scalar_vector(value)) return nb::borrow(value);
  for (const char* name : kCandidates) {
    if (!has_attr_strict(value, name)) continue;
    nb::object candidate = value.attr(name);
    if (!candidate.is_none()) return candidate;
  }
  return nb::borrow(value);
}

std::string type_text(nb::handle value) { return host::str(nb::handle(value.type())); }

// Elements go through Python's `float`, so integers are accepted and a nested list, as from a
// two-dimensional array's `tolist`, raises TypeError.
nb::object to_float_vector(nb::handle value) {
  nb::object items;
  if (is_sequence(value)) {
    items = nb::borrow(value);
  } else if (has_attr_strict(value, "tolist")) {
    items = value.attr("tolist")();
  } else {
    host::raise_type_error("Unsupported embedding vector type: " + type_text(value));
  }
  nb::handle to_float = host::cached_attr("builtins", "float");
  nb::list out;
  for (nb::handle item : items) out.append(to_float(item));
  return out;
}

// A vector the store can index and compare: not empty, every element finite. An empty or NaN
// vector would be stored and then match nothing (or everything) in every later search.
nb::object usable_vector(nb::object vector) {
  size_t size = nb::len(vector);
  if (size == 0) host::raise_value_error("EM invoker returned an empty embedding vector");
  for (size_t i = 0; i < size; ++i) {
    double x = PyFloat_AsDouble(PyList_GET_ITEM(vector.ptr(), static_cast<Py_ssize_t>(i)));
    // -1.0 is both a valid element and the error return, so the pending Python error decides which
    // it is.
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!std::isfinite(x)) {
      host::raise_value_error("EM invoker returned an embedding vector holding NaN or infinity "
                              "at position " + std::to_string(i));
    }
  }
  return vector;
}

}  // namespace

// [1, 2] and [[1, 2]] both give [1.0, 2.0]. [[1, 2], [3, 4]] raises ValueError because picking one
// vector would be a guess, and [[[1]]] raises TypeError since just one level is unwrapped.
nb::object normalize_single_embedding_output(nb::handle value) {
  nb::object candidate = extract_candidate(value);
  if (is_scalar_vector(candidate)) return usable_vector(to_float_vector(candidate));
  if (is_sequence(candidate)) {
    if (nb::len(candidate) != 1) {
      host::raise_value_error(
          "EM invoker returned multiple vectors; Mem0 embedder expects a single vector");
    }
    nb::object only = candidate[0];
    if (is_scalar_vector(only)) return usable_vector(to_float_vector(only));
  }
  host::raise_type_error("Unsupported embedding output type: " + type_text(value));
}

void bind(nb::module_& m) {
  m.doc() = "Normalises embedding invoker outputs to one vector of floats.";
  nb::list names;
  // Published from the same array the search uses; the embedder's module re-exports this tuple.
  for (const char* name : kCandidates) names.append(name);
  m.attr("_VECTOR_ATTRIBUTE_CANDIDATES") = nb::tuple(names);
  auto fn = [&](const char* name, const char* doc, std::function<nb::object(host::Args&)> impl) {
    m.attr(name) = host::make_function(detail::spec(kModule, name, doc, {arg("value")}),
                                       std::move(impl));
  };
  fn("normalize_single_embedding_output",
     "One embedding vector, as a list of floats, from one invoker output.",
     [](host::Args& a) { return normalize_single_embedding_output(a[0]); });
  fn("_is_scalar_vector", "Whether the value is a flat vector.",
     [](host::Args& a) -> nb::object { return nb::bool_(is_scalar_vector(a[0])); });
  fn("_to_float_vector", "A flat vector's elements as floats.",
     [](host::Args& a) { return to_float_vector(a[0]); });
  fn("_extract_embedding_candidate", "The value a raw output's vector is looked for in.",
     [](host::Args& a) { return extract_candidate(a[0]); });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_embedding_normalizer
