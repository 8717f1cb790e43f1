/*
 * Builds the knowledge record classes as pydantic models when the module is bound. bind describes
 * each record as a table of field definitions, and make_record turns such a table into annotations
 * and Field objects for a frozen model class. The finished classes live as attributes of the
 * Python module, where record looks them up by name for C++ callers, so the module must be
 * importable before record is used. KnowledgeFact also gets a to_chunk method that packs the fact
 * into a host Chunk.
 */
#include "vorn_memory/knowledge/models/schema.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::models::schema {

namespace {

using namespace nb::literals;
namespace k = constants;

// In the tables an empty {} leaves a null handle, which is not the same as Python None: {} for
// both default and factory makes the field required, while none makes it optional with None as its
// default. The two strings are not copied, so they must outlive the make_record call.
struct FieldDef {
  const char* name;
  nb::object type;
  nb::object default_value;    // null: required (unless a factory is given)
  nb::object default_factory;  // fresh container per record
  const char* description;
};

// Adds the fields to the namespace dict it is given, so entries already there, such as a method,
// end up on the class. Because the model is frozen, assigning to a field of a record raises, but
// lists and dicts held by a record can still be changed in place.
nb::object make_record(const char* name, const char* doc, const std::vector<FieldDef>& fields,
                       nb::dict ns = nb::dict()) {
  nb::object pydantic = host::import("pydantic");
  nb::dict annotations;
  for (const FieldDef& f : fields) {
    annotations[f.name] = f.type;
    // The factory is looked at first, so a default given beside it would be ignored.
    if (f.default_factory.is_valid()) {
      ns[f.name] = pydantic.attr("Field")("default_factory"_a = f.default_factory,
                                          "description"_a = f.description);
    } else {
      // Ellipsis is pydantic's mark for a required field.
      nb::object default_value =
          f.default_value.is_valid() ? f.default_value : nb::borrow(Py_Ellipsis);
      ns[f.name] = pydantic.attr("Field")(default_value, "description"_a = f.description);
    }
  }
  ns["__doc__"] = doc;
  // Undeclared fields are ignored rather than refused.
  ns["model_config"] = pydantic.attr("ConfigDict")("frozen"_a = true,
                                                   "validate_assignment"_a = true);
  return host::make_model(name, nb::make_tuple(pydantic.attr("BaseModel")), annotations, ns,
                          kModule);
}

// A new list with the same items, so that adding to the chunk's list does not alter the fact.
nb::object list_copy(nb::handle values) { return nb::list(values); }

// Runs as a method, so the first argument is the fact itself. Its metadata is copied into a new
// dict, which leaves the record's own dict unchanged.
nb::object to_chunk(host::Args& a) {
  nb::handle fact = a[0];
  nb::dict metadata;
  metadata.update(fact.attr("metadata"));
  // Written after the copy, so these keys replace entries of the same name in the fact's metadata.
  metadata[k::KG_SOURCE_KIND_METADATA_KEY] = fact.attr("source");
  metadata[k::KG_FACT_ID_METADATA_KEY] = fact.attr("fact_id");
  metadata[k::KG_ENTITIES_METADATA_KEY] = list_copy(fact.attr("entities"));
  metadata[k::KG_RELATIONS_METADATA_KEY] = list_copy(fact.attr("relations"));
  metadata[k::KG_PATH_METADATA_KEY] = list_copy(fact.attr("path"));
  return host::import_attr("vorn_core.schema", "Chunk")(
      "id"_a = fact.attr("fact_id"), "content"_a = fact.attr("text"), "metadata"_a = metadata,
      "score"_a = fact.attr("score"));
}

}  // namespace

// Looks the class up on the module at each call instead of caching it here.
nb::object record(const char* name) { return host::import_attr(kModule, name); }

void bind(nb::module_& m) {
  m.doc() =
      "Backend-neutral payloads for text-to-graph extraction, knowledge contributions and "
      "traversal seeds.";
  nb::object typing = host::import("typing");
  nb::object any = typing.attr("Any");
  nb::object optional = typing.attr("Optional");
  // Borrowed handles are enough for these built-in types, which live as long as the interpreter.
  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
  nb::handle list_t = reinterpret_cast<PyObject*>(&PyList_Type);
  nb::handle dict_t = reinterpret_cast<PyObject*>(&PyDict_Type);
  nb::object node_t = host::import_attr("vorn_core.schema", "Node");
  nb::object edge_t = host::import_attr("vorn_core.schema", "Edge");
  // Subscripts the type as Python would, giving list[Node] or list[str], so that pydantic also
  // validates the items.
  auto list_of = [&](nb::handle t) { return list_t.attr("__class_getitem__")(t); };
  nb::object mapping_t = dict_t.attr("__class_getitem__")(nb::make_tuple(str_t, any));
  nb::object opt_str = optional[str_t];
  // The type object itself serves as the factory: calling list or dict without arguments gives
  // each record its own empty container.
  nb::object new_list = nb::borrow(list_t);
  nb::object new_dict = nb::borrow(dict_t);
  nb::object none = nb::none();
  nb::object str_type = nb::borrow(str_t);

  m.attr("ExtractedGraphPayload") = make_record(
      "ExtractedGraphPayload", "One backend-neutral text-to-graph extraction result.",
      {{"nodes", list_of(node_t), {}, new_list, "Extracted graph nodes."},
       {"edges", list_of(edge_t), {}, new_list, "Extracted graph edges."},
       {"facts", list_of(str_t), {}, new_list, "Optional textual fact summaries."},
       {"metadata", mapping_t, {}, new_dict, "Additional extraction metadata."}});

  // Only source_id must be given; a contribution without user, agent or content is still valid.
  m.attr("GraphContribution") = make_record(
      "GraphContribution", "One provenance-aware graph contribution.",
      {{"source_id", str_type, {}, {}, "Stable contribution identifier."},
       {"user_id", opt_str, none, {}, "Canonical user identifier for provenance."},
       {"agent_id", opt_str, none, {}, "Canonical agent identifier for provenance."},
       {"nodes", list_of(node_t), {}, new_list, "Nodes contributed by one extraction event."},
       {"edges", list_of(edge_t), {}, new_list, "Edges contributed by one extraction event."},
       {"facts", list_of(str_t), {}, new_list, "Optional fact summaries."},
       {"metadata", mapping_t, {}, new_dict, "Contribution metadata."}});

  m.attr("KnowledgeDeleteTarget") = make_record(
      "KnowledgeDeleteTarget", "One provenance-aware contribution delete target.",
      {{"memory_id", str_type, {}, {}, "Memory row whose contribution is to be removed."},
       {"source_id", str_type, {}, {}, "Stable contribution identifier to detach."},
       {"user_id", opt_str, none, {}, "Canonical user identifier, for observability."},
       {"agent_id", opt_str, none, {}, "Canonical agent identifier, for observability."},
       {"metadata", mapping_t, {}, new_dict, "Contribution scope metadata."}});

  // The method goes into the namespace before the class is built, so that it becomes part of the
  // class as an ordinary method.
  nb::dict fact_ns;
  fact_ns["to_chunk"] = host::make_function(
      detail::spec(kModule, "to_chunk", "Chunk representation of the fact with KG metadata attached.",
                   {detail::arg("self")}, "KnowledgeFact.to_chunk"),
      to_chunk);
  // A fact created without a source takes the constant here, and to_chunk then writes it to the
  // chunk's metadata.
  m.attr("KnowledgeFact") = make_record(
      "KnowledgeFact", "One normalized knowledge retrieval result.",
      {{"fact_id", str_type, {}, {}, "Stable identifier of the fact."},
       {"text", str_type, {}, {}, "User-facing textual rendering of the fact."},
       {"score", optional[float_t], none, {}, "Optional relevance score."},
       {"entities", list_of(str_t), {}, new_list, "Related entities."},
       {"relations", list_of(str_t), {}, new_list, "Related relations."},
       {"path", list_of(str_t), {}, new_list, "Optional traversal path."},
       {"metadata", mapping_t, {}, new_dict, "Additional knowledge metadata."},
       {"source", str_type, nb::str(k::KG_SOURCE_KIND_VALUE), {}, "Source kind label."}},
      fact_ns);

  // node_properties has no default, unlike the other mapping fields, so a seed must state its
  // matchers, though an empty mapping is accepted.
  m.attr("KnowledgeSeed") = make_record(
      "KnowledgeSeed", "One traversal seed for knowledge-graph retrieval.",
      {{"node_properties", mapping_t, {}, {}, "Node property matchers a traversal starts from."},
       {"seed_text", str_type, {}, {}, "User-facing seed text."},
       {"score", optional[float_t], none, {}, "Optional resolver confidence or ranking score."},
       {"source", str_type, nb::str("heuristic"), {}, "Resolver source label."}});
}

}  // namespace vorn_memory::knowledge::models::schema
