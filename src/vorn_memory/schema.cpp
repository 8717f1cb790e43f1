/*
 * Builds two pydantic model classes at module initialisation and publishes them as module
 * attributes. Each class starts as a table of FieldDef rows, which make_request_model turns into
 * an annotations dict and a namespace dict before handing both to host::make_model. pydantic and
 * typing are imported when bind runs, so both must be importable by then.
 */
#include "vorn_memory/schema.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::schema {

namespace {

using namespace nb::literals;

constexpr const char* kModule = "vorn_memory.schema";

struct FieldDef {
  const char* name;
  nb::object type;
  nb::object default_value;  // null: required
  const char* description;
};

// Both dicts are keyed by the same field names: pydantic takes the type from the annotation and
// the default and description from the Field object.
nb::object make_request_model(const char* name, const char* doc,
                              const std::vector<FieldDef>& fields) {
  nb::object pydantic = host::import("pydantic");
  nb::dict annotations;
  nb::dict ns;
  for (const FieldDef& f : fields) {
    annotations[f.name] = f.type;
    // Ellipsis is pydantic's mark for a required field. None cannot serve, because it is a real
    // default here: top_k may be omitted and becomes None, while a missing query fails validation.
    nb::object default_value =
        f.default_value.is_valid() ? f.default_value : nb::borrow(Py_Ellipsis);
    ns[f.name] = pydantic.attr("Field")(default_value, "description"_a = f.description);
  }
  ns["__doc__"] = doc;
  // With frozen set, assigning to a field of a built record raises an error, so changed parameters
  // need a new record.
  ns["model_config"] =
      pydantic.attr("ConfigDict")("frozen"_a = true, "validate_assignment"_a = true);
  return host::make_model(name, nb::make_tuple(pydantic.attr("BaseModel")), annotations, ns,
                          kModule);
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Request parameter records of the memory engine calls.";
  nb::object typing = host::import("typing");
  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
  nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
  nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
  nb::object optional = typing.attr("Optional");
  // Builds dict[str, Any] at run time; the two type arguments have to travel as one tuple.
  nb::object filters_t = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))
                             .attr("__class_getitem__")(nb::make_tuple(str_t, typing.attr("Any")));

  m.attr("SearchParams") = make_request_model(
      "SearchParams", "Arguments of one memory engine search.",
      {{"query", nb::borrow(str_t), {}, "Search query string"},
       {"version", nb::borrow(str_t), {}, "API version to use"},
       {"top_k", optional[int_t], nb::none(), "Maximum number of results to return"},
       {"threshold", optional[float_t], nb::none(), "Minimum similarity threshold for results"},
       {"filters", filters_t, {}, "Filter conditions for the search"},
       {"rerank", nb::borrow(bool_t), nb::bool_(false),
        "Whether to apply re-ranking to search results"}});
  // Required filters and version may follow optional fields because pydantic models take their
  // fields by keyword.
  m.attr("GetMemoryParams") =
      make_request_model("GetMemoryParams", "Arguments of one memory engine list call.",
                         {{"page", optional[int_t], nb::none(), "Page number for pagination"},
                          {"page_size", optional[int_t], nb::none(), "Number of items per page"},
                          {"filters", filters_t, {}, "Filter conditions for the search"},
                          {"version", nb::borrow(str_t), {}, "API version to use"}});
}

}  // namespace vorn_memory::schema
