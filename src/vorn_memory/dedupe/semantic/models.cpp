/*
 * Builds the Python records of semantic deduplication and works out which partition a stored row
 * or a target belongs to. Two pydantic classes are assembled from annotation and namespace dicts,
 * and plain records hold the run's counters and the working state. bind publishes them on the
 * module first and then captures host steps on them, because the C++ entry points ask those steps
 * whether the Python names still hold the library's own objects. If they do, keys, scopes and
 * filters are computed directly; if not, the call goes through Python. PartitionKeys also
 * remembers its last row and last target, so a repeated input does not rebuild its key.
 */
#include "vorn_memory/dedupe/semantic/models.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/dedupe/semantic/attr_names.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/store/scanner.hpp"
#include "vorn_memory/utils/memory_partition.hpp"

namespace vorn_memory::dedupe::semantic::models {

// The scope names the speaking side, which becomes the source. With user u1 and agent a1, USER
// gives (u1, a1) and ASSISTANT gives (a1, u1). The comparison is exact, so any other spelling,
// lower case included, yields nullopt.
std::optional<std::pair<std::string, std::string>> scope_source_target(
    std::string_view scope, const std::string& user_id, const std::string& agent_id) {
  if (scope == "USER") return std::make_pair(user_id, agent_id);
  if (scope == "ASSISTANT") return std::make_pair(agent_id, user_id);
  return std::nullopt;
}

// Joins the five parts with colons in a fixed order. Scope USER, user u1, agent a1, source u1 and
// no target give USER:u1:a1:u1:None. A missing part is written as None instead of being left out,
// so the later parts keep their places.
std::string partition_key(std::string_view scope, std::string_view user_id,
                          std::string_view agent_id, const std::optional<std::string>& source,
                          const std::optional<std::string>& target) {
  std::string key(scope);
  for (std::string_view part : {user_id, agent_id}) {
    key += ':';
    key += part;
  }
  // Iterates over pointers so that the optional strings are not copied into the initializer list.
  for (const auto* part : {&source, &target}) {
    key += ':';
    key += *part ? **part : std::string("None");
  }
  return key;
}

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.dedupe.semantic.models";

// What building a row's target consults by name; set when the module is bound.
struct TargetSteps {
  // The order of these members matters: bind fills the struct by position.
  host::Step resolve_partition, partition_record, scope_enum, target_model, normalize_text,
      partition_key;
  // True only while all six names are untouched. PartitionKeys::of_row skips the whole chain of
  // resolver, model and key method, so a single replaced link has to turn that shortcut off.
  bool all_own() const {
    return resolve_partition.attr_is_own() && partition_record.attr_is_own() &&
           scope_enum.attr_is_own() && target_model.attr_is_own() && normalize_text.attr_is_own() &&
           partition_key.attr_is_own();
  }
};
TargetSteps target_steps;
// The target's own scopes() and metadata_filter(), which every search, update and delete reads.
host::Step scopes_step, filter_step;

// Returns a new set on each call, so a caller that changes it does not affect the target.
nb::object own_scopes(nb::handle self) {
  nb::set out;
  out.add(self.attr(attr_names::names().scope));
  return out;
}

// Both source and target must be set. With either one None it raises instead of returning a filter
// that covers only half of the partition.
nb::object own_metadata_filter(nb::handle self) {
  const attr_names::Names& n = attr_names::names();
  nb::object source = self.attr(n.source), target = self.attr(n.target);
  if (source.is_none() || target.is_none()) {
    // Raised as a host error so a direct call fails exactly as the method's call does.
    host::raise(nb::borrow(PyExc_ValueError)(kFilterUnavailableMessage));
  }
  nb::dict out;
  out["source"] = source;
  out["target"] = target;
  return out;
}

// Whether `target.name()` is the own method of the own model: then it is run without a call.
bool runs_own(nb::handle target, const host::Step& step) {
  // The type test is exact, so a subclass, which may override the method, takes the ordinary call.
  if (!is_own_target(target)) return false;
  // The own model finds a method in its class unless the instance dict holds the name.
  nb::object dict = nb::steal(PyObject_GenericGetDict(target.ptr(), nullptr));
  // A null dict means that Python has already set an error; it has to be thrown here before more
  // host code runs.
  if (!dict.is_valid()) throw nb::python_error();
  return step.method_is_own(target, dict);
}

// Looks the helper up by name at each call instead of holding on to the function.
nb::object normalize_text(nb::handle value) {
  return host::import_attr("vorn_memory.dedupe.semantic.helpers", "_normalize_text")(value);
}

nb::str text(const std::string& s) { return host::text(s); }

// Only None becomes nullopt. An empty string stays a present, empty value, so partition_key writes
// nothing for it rather than None.
std::optional<std::string> optional_text(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return host::utf8(value);
}

// The scope as the text of its enumeration value, or after conversion of a text.
nb::object resolve_scope_source_target(nb::handle scope, nb::handle user_id, nb::handle agent_id) {
  // A None scope skips the conversion, leaves the pair empty and so ends in the same error as a
  // scope that has no source and target rule.
  nb::object member = nb::none();
  if (!scope.is_none()) member = host::import_attr("vorn_memory.enums", "MemoryScope")(scope);
  std::optional<std::pair<std::string, std::string>> pair;
  if (!member.is_none()) {
    pair = scope_source_target(host::utf8(member.attr("value")),
                               host::utf8(user_id), host::utf8(agent_id));
  }
  if (!pair) throw nb::value_error(kScopeUnsupportedMessage);
  return nb::make_tuple(text(pair->first), text(pair->second));
}

// Runs before field validation. Input that is not a mapping passes through untouched, and a
// mapping is copied first so that the caller's own dict is not changed.
nb::object populate_source_and_target(nb::handle data) {
  if (!host::isinstance(data, host::import_attr("collections.abc", "Mapping"))) {
    return nb::borrow(data);
  }
  nb::dict copy = nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(data));
  // The normalized identifiers serve only to derive source and target; the copy keeps user_id and
  // agent_id as they were given.
  nb::object user = normalize_text(copy.attr("get")("user_id"));
  nb::object agent = normalize_text(copy.attr("get")("agent_id"));
  // Nothing can be derived without both identifiers, so the data goes on as it is and the rules of
  // the required fields decide.
  if (user.is_none() || agent.is_none()) return copy;
  nb::object source = normalize_text(copy.attr("get")("source"));
  nb::object target = normalize_text(copy.attr("get")("target"));
  if (!source.is_none() && !target.is_none()) return copy;
  nb::object resolved;
  try {
    resolved = resolve_scope_source_target(copy.attr("get")("scope"), user, agent);
  } catch (nb::python_error& e) {
    // The scope field's own rule reports an unusable scope.
    if (!e.matches(PyExc_ValueError)) throw;
    // A scope that the enumeration rejects arrives here as a Python ValueError. Other Python
    // errors are rethrown above.
    return copy;
  } catch (nb::builtin_exception&) {
    // nb::value_error creates a C++ nb::builtin_exception, not a python_error, so an unsupported
    // scope raised by the direct call needs this second clause.
    return copy;
  }
  // Each side is filled on its own. For scope USER, user u1 and agent a1, a given source x stays x
  // while the missing target becomes a1. A value that normalizes to None counts as missing and is
  // overwritten.
  if (source.is_none()) copy["source"] = resolved[0];
  if (target.is_none()) copy["target"] = resolved[1];
  return copy;
}

nb::object normalize_group_memory_ids(nb::handle data) {
  if (!host::isinstance(data, host::import_attr("collections.abc", "Mapping"))) {
    return nb::borrow(data);
  }
  // The current name wins: when both names are present the data is left alone, and the model's
  // extra="ignore" setting drops memory_ids.
  if (host::truthy(data.attr("__contains__")("group_memory_ids")) ||
      !host::truthy(data.attr("__contains__")("memory_ids"))) {
    return nb::borrow(data);
  }
  nb::dict copy = nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(data));
  // pop moves the list instead of duplicating it, so the copy no longer holds the former name.
  copy["group_memory_ids"] = copy.attr("pop")("memory_ids");
  return copy;
}

// An invalid nb::object means that no default is passed, which makes the field required.
// nb::none() is a valid object and gives an optional field whose default is None.
nb::object field(nb::object default_value = nb::object(), nb::dict constraints = nb::dict()) {
  nb::object pydantic_field = host::import_attr("pydantic", "Field");
  if (!default_value.is_valid()) return pydantic_field(**constraints);
  return pydantic_field(default_value, **constraints);
}

// Passes the list type as a factory, so each instance gets a list of its own.
nb::object list_factory() {
  nb::dict kw;
  kw["default_factory"] = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  return host::import_attr("pydantic", "Field")(**kw);
}

nb::object property(nb::object fn) { return host::import_attr("builtins", "property")(fn); }

// ann collects the annotations and ns the class body. scope has an annotation but no entry in ns,
// which makes it required; user_id and agent_id are required through a Field without a default.
nb::object build_target_class() {
  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::object optional_str = host::import_attr("typing", "Optional")[str_t];
  nb::dict ann, ns;
  nb::dict min1;
  min1["min_length"] = 1;
  ann["scope"] = host::import_attr("vorn_memory.enums", "MemoryScope");
  ann["user_id"] = str_t;
  ns["user_id"] = field(nb::object(), min1);
  ann["agent_id"] = str_t;
  ns["agent_id"] = field(nb::object(), min1);
  ann["source"] = optional_str;
  ns["source"] = field(nb::none(), min1);
  ann["target"] = optional_str;
  ns["target"] = field(nb::none(), min1);
  ns["__doc__"] = "One deduplication partition: a scope, a user, an agent, a source and a target.";
  // validate_assignment makes a later assignment to a field pass validation too, so min_length
  // holds after construction as well.
  ns["model_config"] =
      host::import_attr("pydantic", "ConfigDict")("validate_assignment"_a = true,
                                                  "extra"_a = "ignore");

  const char* cls = "SemanticMemoryDedupeTarget";
  // The function is declared with cls and data, so a[0] is the class and a[1] the raw input. Mode
  // "before" lets it supply source and target ahead of the field checks.
  ns["populate_source_and_target"] = host::model_validator(
      host::make_function(
          detail::spec(kModule, "populate_source_and_target",
                       "Fill a missing source and target from the scope and the identifiers.",
                       {detail::arg("cls"), detail::arg("data")},
                       std::string(cls) + ".populate_source_and_target"),
          [](host::Args& a) { return populate_source_and_target(a[1]); }),
      "before");
  ns["scopes"] = host::make_function(
      detail::spec(kModule, "scopes", "The set holding the partition's one scope.",
                   {detail::arg("self")}, std::string(cls) + ".scopes"),
      [](host::Args& a) { return own_scopes(a[0]); });
  ns["metadata_filter"] = host::make_function(
      detail::spec(kModule, "metadata_filter",
                   "The stored-metadata filter {'source': ..., 'target': ...} of the partition.",
                   {detail::arg("self")}, std::string(cls) + ".metadata_filter"),
      [](host::Args& a) { return own_metadata_filter(a[0]); });
  // Reads the fields at call time and uses the same join as PartitionKeys::of_target and
  // target_partition_key. The three must agree, or one partition would appear under two keys.
  ns["partition_key"] = host::make_function(
      detail::spec(kModule, "partition_key", "scope:user_id:agent_id:source:target.",
                   {detail::arg("self")}, std::string(cls) + ".partition_key"),
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        std::string key = partition_key(
            host::utf8(self.attr("scope").attr("value")),
            host::utf8(self.attr("user_id")),
            host::utf8(self.attr("agent_id")),
            optional_text(self.attr("source")), optional_text(self.attr("target")));
        return text(key);
      });
  return host::make_model(cls, nb::make_tuple(host::import_attr("pydantic", "BaseModel")), ann, ns,
                          kModule);
}

// Only event, scope, user_id and agent_id are required; the other fields have defaults, so a
// decision names just what applies to its outcome.
nb::object build_decision_class() {
  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
  nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
  nb::handle list_t = reinterpret_cast<PyObject*>(&PyList_Type);
  nb::object optional = host::import_attr("typing", "Optional");
  nb::object optional_str = optional[str_t];
  nb::object str_list = list_t[str_t];
  nb::dict ann, ns;
  ann["event"] = str_t;
  ann["scope"] = host::import_attr("vorn_memory.enums", "MemoryScope");
  ann["user_id"] = str_t;
  ann["agent_id"] = str_t;
  for (const char* name : {"source", "target"}) {
    ann[name] = optional_str;
    ns[name] = nb::none();
  }
  ann["group_memory_ids"] = str_list;
  ns["group_memory_ids"] = list_factory();
  for (const char* name : {"canonical_candidate_id", "canonical_memory_id"}) {
    ann[name] = optional_str;
    ns[name] = nb::none();
  }
  // list_factory is called once per name, so each field gets its own Field object.
  for (const char* name :
       {"deleted_memory_ids", "failed_delete_memory_ids", "conflicting_metadata_keys",
        "kept_memory_ids"}) {
    ann[name] = str_list;
    ns[name] = list_factory();
  }
  ann["reason"] = optional_str;
  ns["reason"] = nb::none();
  ann["kept_reason"] = optional_str;
  ns["kept_reason"] = nb::none();
  ann["similarity_score"] = optional[float_t];
  ns["similarity_score"] = nb::none();
  ann["updated"] = bool_t;
  ns["updated"] = nb::bool_(false);
  ns["__doc__"] = "The outcome of one evaluated duplicate group.";
  // frozen forbids assigning a field again, but the lists inside a decision can still be changed
  // in place.
  ns["model_config"] =
      host::import_attr("pydantic", "ConfigDict")("frozen"_a = true, "extra"_a = "ignore");

  const char* cls = "SemanticMemoryDedupeDecision";
  ns["normalize_group_memory_ids"] = host::model_validator(
      host::make_function(
          detail::spec(kModule, "normalize_group_memory_ids",
                       "Accept the former name memory_ids for group_memory_ids.",
                       {detail::arg("cls"), detail::arg("data")},
                       std::string(cls) + ".normalize_group_memory_ids"),
          [](host::Args& a) { return normalize_group_memory_ids(a[1]); }),
      "before");
  // A property without an annotation is not a model field: the former name can be read, yet it
  // does not appear among the dumped fields.
  ns["memory_ids"] = property(host::make_function(
      detail::spec(kModule, "memory_ids", "The former name of group_memory_ids.",
                   {detail::arg("self")}, std::string(cls) + ".memory_ids"),
      [](host::Args& a) -> nb::object { return a[0].attr("group_memory_ids"); }));
  return host::make_model(cls, nb::make_tuple(host::import_attr("pydantic", "BaseModel")), ann, ns,
                          kModule);
}

// Role, source and target are all needed. The first one that normalizes to None ends the lookup
// with None, so no partial key is built.
nb::object lookup_key_from_chunk(nb::handle chunk) {
  nb::object metadata = nb::getattr(chunk, "metadata", nb::none());
  if (metadata.is_none() || !host::truthy(metadata)) return nb::none();
  std::string parts[3];
  const char* keys[3] = {"role", "source", "target"};
  for (int i = 0; i < 3; ++i) {
    nb::object v = normalize_text(metadata.attr("get")(keys[i]));
    if (v.is_none()) return nb::none();
    parts[i] = host::utf8(v);
  }
  return text(memory_maintenance::store::scanner::build_memory_partition_lookup_key(
      parts[0], parts[1], parts[2]));
}

// Every scope other than USER maps to the assistant role. Unlike the row version, a missing source
// or target does not give None here but enters the key as empty text.
nb::object lookup_key_from_target(nb::handle target) {
  std::string scope = host::utf8(target.attr("scope").attr("value"));
  std::string role = scope == "USER" ? "user" : "assistant";
  return text(memory_maintenance::store::scanner::build_memory_partition_lookup_key(
      role, optional_text(target.attr("source")).value_or(""),
      optional_text(target.attr("target")).value_or("")));
}

}  // namespace

// Resolves the metadata, then calls the class found by name on the module, so the row's values
// pass through the model's validation. This is the full route that PartitionKeys::of_row shortens.
nb::object build_target_from_chunk(nb::handle chunk) {
  nb::object partition = host::import_attr("vorn_memory.utils.memory_partition",
                                           "resolve_memory_partition")(
      nb::getattr(chunk, "metadata", nb::none()));
  if (partition.is_none()) return nb::none();
  return host::import_attr(kModule, "SemanticMemoryDedupeTarget")(
      "scope"_a = partition.attr("scope"), "user_id"_a = partition.attr("user_id"),
      "agent_id"_a = partition.attr("agent_id"), "source"_a = partition.attr("source"),
      "target"_a = partition.attr("target"));
}

namespace {

// A stored value stripped, as the partition resolver reads it.
std::optional<std::string> stored_text(nb::handle value) {
  // A value that is not text, such as a number, counts as missing and is not converted.
  if (!host::is_text(value)) return std::nullopt;
  // The host's str.strip() over the bytes: no new host string per row.
  std::string bytes = host::utf8(value);
  // The view points into bytes, so bytes must stay alive until the result is copied out below.
  std::string_view stripped = host::strip_utf8(bytes);
  // Text made only of whitespace counts as missing, the same as an absent value.
  if (stripped.empty()) return std::nullopt;
  return std::string(stripped);
}

// The same object, or equal exact text (whose comparison runs no host code).
bool same_value(nb::handle a, nb::handle b) {
  // Identity settles the common case without looking at the characters and also covers two None
  // values. Subclasses of str are refused next because their comparison could be overridden.
  if (a.ptr() == b.ptr()) return true;
  if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr())) return false;
  int equal = PyUnicode_Compare(a.ptr(), b.ptr());
  // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error indicator
  // tells them apart.
  if (equal == -1 && PyErr_Occurred()) throw nb::python_error();
  return equal == 0;
}

}  // namespace

// The result has three outcomes. known false means no answer was worked out here because a step
// was replaced; known true with no key means the row has no partition; otherwise key points at the
// remembered text. That pointer stays good only until a later call replaces the key, so copy the
// text to keep it longer.
RowPartitionKey PartitionKeys::of_row(nb::handle chunk) {
  RowPartitionKey out;
  if (!target_steps.all_own()) return out;
  out.known = true;
  nb::object metadata = nb::getattr(chunk, attr_names::names().metadata, nb::none());
  if (metadata.is_none() || !host::truthy(metadata)) return out;
  const attr_names::Names& n = attr_names::names();
  nb::object values[3] = {attr_names::get(metadata, n.role), attr_names::get(metadata, n.source),
                          attr_names::get(metadata, n.target)};
  // Starting from row_known_ keeps the first row from matching values that were never stored.
  bool same = row_known_;
  for (int i = 0; same && i < 3; ++i) same = same_value(values[i], row_values_[i]);
  if (!same) {
    namespace mp = utils::memory_partition;
    // Resolving comes before any remembered member is touched, so an error while reading the
    // values leaves the previous row's answer intact.
    std::optional<mp::Partition> p =
        mp::resolve({stored_text(values[0]), stored_text(values[1]), stored_text(values[2])});
    // Cleared first, so that a row without a partition does not inherit the key of the row before
    // it.
    row_key_.reset();
    if (p) row_key_ = partition_key(p->scope, p->user_id, p->agent_id, p->source, p->target);
    // The values are stored even when no partition was found, so a run of equal unusable rows is
    // resolved once.
    for (int i = 0; i < 3; ++i) row_values_[i] = std::move(values[i]);
    row_known_ = true;
  }
  if (row_key_) out.key = &*row_key_;
  return out;
}

// Returns a reference to a member that the next call may overwrite. Fields come from the instance
// dict when possible and from attribute access otherwise; the key is rebuilt only if the target or
// one of its field objects differs from last time.
const std::string& PartitionKeys::of_target(nb::handle target) {
  const attr_names::Names& n = attr_names::names();
  // The positions are fixed: the key is built below from fields[0] as the scope member, followed
  // by user, agent, source and target.
  const nb::handle names[5] = {n.scope, n.user_id, n.agent_id, n.source, n.target};
  nb::object fields[5];
  // The library's own model keeps its fields in the instance dict, where they are read directly.
  nb::object dict;
  if (is_own_target(target)) {
    dict = nb::steal(PyObject_GenericGetDict(target.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    // Dropping the dict sends a target with a replaced partition_key method to the slower branch,
    // which calls that method.
    if (!target_steps.partition_key.method_is_own(target, dict)) dict.reset();
    for (int i = 0; dict.is_valid() && i < 5; ++i) {
      PyObject* value = PyDict_GetItemWithError(dict.ptr(), names[i].ptr());  // borrowed
      // A null result without an error only means that the name is absent.
      if (!value && PyErr_Occurred()) throw nb::python_error();
      if (value) {
        // The dict lends its reference, so a counted one is taken before the value is kept.
        fields[i] = nb::borrow(value);
      } else {
        // One absent field gives up the direct route: the loop ends and all five fields are read
        // again as attributes.
        dict.reset();
      }
    }
  }
  if (!dict.is_valid()) {
    // Asked again because targets of other types skipped the first check.
    if (!target_steps.partition_key.method_is_own(target)) {
      // A replaced method answers each time: nothing is remembered for the next call.
      target_key_ = host::utf8(target.attr("partition_key")());
      // Forgetting the target prevents a replaced method's answer from being reused once the own
      // method is back.
      target_.reset();
      return target_key_;
    }
    for (int i = 0; i < 5; ++i) fields[i] = target.attr(names[i]);
  }
  // The same object alone is not enough, since its fields can be assigned. Comparing the field
  // objects by identity catches that; an equal but distinct object merely costs one rebuild.
  bool same = target_.is(target);
  for (int i = 0; i < 5; ++i) same = same && fields[i].is(target_fields_[i]);
  if (!same) {
    target_key_ = partition_key(host::utf8(fields[0].attr("value")), host::utf8(fields[1]),
                                host::utf8(fields[2]), optional_text(fields[3]),
                                optional_text(fields[4]));
    // Holding a reference keeps the target alive, so a new object cannot take its address and pass
    // for it in the identity test.
    target_ = nb::borrow(target);
    for (int i = 0; i < 5; ++i) target_fields_[i] = std::move(fields[i]);
  }
  return target_key_;
}

// Compares with the class recorded by bind, not with whatever the module attribute holds now.
// Subclass instances give false.
bool is_own_target(nb::handle target) {
  return reinterpret_cast<PyObject*>(Py_TYPE(target.ptr())) ==
         target_steps.target_model.original().ptr();
}

// The own method runs directly; a replaced one, or a target of another type, is called by name.
// target_metadata_filter follows the same rule.
nb::object target_scopes(nb::handle target) {
  if (runs_own(target, scopes_step)) return own_scopes(target);
  return attr_names::call_method(target, attr_names::names().scopes);
}

nb::object target_metadata_filter(nb::handle target) {
  if (runs_own(target, filter_step)) return own_metadata_filter(target);
  return attr_names::call_method(target, attr_names::names().metadata_filter);
}

// Gives the same key as PartitionKeys::of_target but remembers nothing, so it needs no state
// between calls.
std::string target_partition_key(nb::handle target) {
  if (!target_steps.partition_key.method_is_own(target)) {
    return host::utf8(target.attr("partition_key")());
  }
  return partition_key(host::utf8(target.attr("scope").attr("value")),
                       host::utf8(target.attr("user_id")), host::utf8(target.attr("agent_id")),
                       optional_text(target.attr("source")), optional_text(target.attr("target")));
}

// The order matters: the classes have to be attributes of m before the steps at the end look them
// up there.
void bind(nb::module_& m) {
  m.doc() = "Records of semantic memory deduplication and the partition of a stored row.";
  m.attr("SemanticMemoryDedupeTarget") = build_target_class();
  m.attr("SemanticMemoryDedupeDecision") = build_decision_class();

  nb::object int_t = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  nb::object list_t = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  nb::object set_t = nb::borrow(reinterpret_cast<PyObject*>(&PySet_Type));
  nb::object bool_t = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  std::vector<host::RecordField> counters;
  for (const char* name :
       {"processed_targets", "processed_groups", "merged_groups", "partial_groups",
        "skipped_groups", "skipped_important_groups", "skipped_large_targets",
        "skipped_rows_missing_partition_metadata", "updated_memories", "deleted_memories"}) {
    counters.push_back({name, nb::int_(0), int_t});
  }
  // Container fields pass an empty nb::object where the counters pass a ready value, because one
  // list object given as the default would be shared.
  counters.push_back({"decisions", nb::object(), list_t, list_t});
  // Canonical memory id -> the ids of the memories merged into it (and deleted) by the run.
  nb::object dict_t = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
  counters.push_back({"merged_memory_ids", nb::object(), dict_t, dict_t});
  m.attr("SemanticMemoryDedupeRunResult") = host::make_record(
      "SemanticMemoryDedupeRunResult", counters, kModule, /*frozen=*/false);
  m.attr("SemanticMemoryDedupeRunResult").attr("__doc__") =
      "Counters of one deduplication run and, when retained, its decisions.";

  m.attr("_SemanticMemoryPartitionState") = host::make_record(
      "_SemanticMemoryPartitionState",
      {{"target"},
       {"memory_count", nb::int_(0), int_t},
       {"over_limit", nb::bool_(false), bool_t},
       {"pending_memories", nb::object(), list_t, list_t},
       {"processed_memory_ids", nb::object(), set_t, set_t}},
      kModule, /*frozen=*/false);
  m.attr("_DuplicateCandidateGroups") = host::make_record(
      "_DuplicateCandidateGroups",
      {{"compatible_group", nb::object(), list_t, list_t},
       {"incompatible_ids", nb::object(), list_t, list_t},
       {"incompatible_keys", nb::object(), set_t, set_t},
       {"compatible_scores", nb::object(), list_t, list_t},
       {"incompatible_scores", nb::object(), list_t, list_t}},
      kModule, /*frozen=*/false);

  m.attr("_build_target_from_chunk") = host::make_function(
      detail::spec(kModule, "_build_target_from_chunk",
                   "The partition target of a stored row, or None without partition metadata.",
                   {detail::arg("chunk")}),
      [](host::Args& a) { return build_target_from_chunk(a[0]); });
  // The three arguments are keyword-only, and a[0] to a[2] follow the order in which they are
  // declared here.
  m.attr("_resolve_scope_source_target") = host::make_function(
      detail::spec(kModule, "_resolve_scope_source_target",
                   "(source, target) of a partition of the given scope.",
                   {detail::kwonly("scope"), detail::kwonly("user_id"),
                    detail::kwonly("agent_id")}),
      [](host::Args& a) { return resolve_scope_source_target(a[0], a[1], a[2]); });
  m.attr("_build_partition_lookup_key_from_chunk") = host::make_function(
      detail::spec(kModule, "_build_partition_lookup_key_from_chunk",
                   "role:source:target of a stored row, or None when one part is missing.",
                   {detail::arg("chunk")}),
      [](host::Args& a) { return lookup_key_from_chunk(a[0]); });
  m.attr("_build_partition_lookup_key_from_target") = host::make_function(
      detail::spec(kModule, "_build_partition_lookup_key_from_target",
                   "role:source:target of a partition target.", {detail::arg("target")}),
      [](host::Args& a) { return lookup_key_from_target(a[0]); });
  // Only these names come with a star import; the underscored ones must be asked for by name.
  m.attr("__all__") = nb::make_tuple("SemanticMemoryDedupeDecision",
                                     "SemanticMemoryDedupeRunResult", "SemanticMemoryDedupeTarget");

  nb::object partitions = host::import("vorn_memory.utils.memory_partition");
  // The values follow the member order of TargetSteps. partition_key is looked up on the class,
  // not the module, since it is a method. Later calls compare against what is captured here.
  target_steps = TargetSteps{
      host::Step(partitions, "resolve_memory_partition"),
      host::Step(partitions, "MemoryPartition"),
      host::Step(host::import("vorn_memory.enums"), "MemoryScope"),
      host::Step(m, "SemanticMemoryDedupeTarget"),
      host::Step(host::import("vorn_memory.dedupe.semantic.helpers"), "_normalize_text"),
      host::Step(m.attr("SemanticMemoryDedupeTarget"), "partition_key")};
  scopes_step = host::Step(m.attr("SemanticMemoryDedupeTarget"), "scopes");
  filter_step = host::Step(m.attr("SemanticMemoryDedupeTarget"), "metadata_filter");
}

}  // namespace vorn_memory::dedupe::semantic::models
