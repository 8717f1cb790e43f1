// The engine-method layer: the custom fact-extraction prompt on the engine's add, and nested
// metadata filters in its filter preprocessing.
#include <string_view>

#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

namespace {
namespace bd = vorn_memory::detail;
}  // namespace

// --- custom fact-extraction prompt on add --------------------------------------------------------

namespace {

// An engine constant that may be missing from the installed engine: null when the module or the
// name cannot be had.
nb::object optional_engine_attr(const char* module, const char* name) {
  try {
    return host::import_attr(module, name);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return nb::object();
    throw;
  }
}

nb::object extraction_template() {
  nb::object tpl =
      optional_engine_attr("mem0.configs.prompts", "USER_MEMORY_EXTRACTION_TEMPLATE_PROMPT");
  if (tpl.is_valid()) return tpl;
  try {
    return host::import_attr("mem0.configs.prompts", "USER_MEMORY_EXTRACTION_PROMPT");
  } catch (nb::python_error&) {
    return nb::object();
  }
}

nb::object procedural_memory_type() {
  try {
    return host::import_attr("mem0.configs.enums", "MemoryType").attr("PROCEDURAL").attr("value");
  } catch (nb::python_error&) {
    return nb::object();
  }
}

}  // namespace

void set_custom_fact_extraction_prompt(nb::handle instance, nb::handle prompt,
                                       nb::handle memory_type) {
  if (prompt.is_none() || !host::truthy(prompt)) return;
  nb::object procedural = procedural_memory_type();
  nb::object tpl = extraction_template();
  if (procedural.is_valid() && memory_type.equal(procedural)) return;
  nb::object effective = nb::borrow(prompt);
  if (tpl.is_valid() && host::truthy(tpl)) {
    nb::str text = host::to_text(prompt);
    nb::str tpl_text = host::to_text(tpl);
    if (!host::contains(text, tpl_text)) effective = nb::str("{}\n{}").format(text, tpl_text);
  }
  nb::setattr(instance, "custom_fact_extraction_prompt", effective);
  nb::object config = nb::getattr(instance, "config", nb::none());
  if (!config.is_none()) nb::setattr(config, "custom_fact_extraction_prompt", effective);
}

// Forwards only what the engine's add declares, so the wrapper's defaults stand in for the
// engine's own and an engine add without `llm` never receives it.
nb::object call_with_supported_kwargs(nb::handle callable, const Names& declared,
                                      nb::handle self_arg, nb::handle messages, nb::handle kwargs) {
  nb::dict kept;
  for (auto [key, value] : nb::borrow<nb::dict>(builtin("dict")(kwargs)))
    if (host::is_text(key) && contains_name(declared, host::utf8(key))) kept[key] = value;
  return host::call_kw(callable, nb::make_tuple(self_arg, messages), kept);
}

namespace {

// The wrappers' parameters after `self` and `messages`, in forwarding order.
constexpr const char* kAddKeywords[] = {"user_id", "agent_id", "run_id",  "metadata",
                                        "infer",   "memory_type", "prompt", "llm"};
constexpr size_t kSyncKeywordCount = 7;
// Where the wrappers' arguments sit.
constexpr size_t kSelf = 0;
constexpr size_t kMessages = 1;
constexpr size_t kFirstKeyword = 2;
constexpr size_t kMemoryType = kFirstKeyword + 5;
constexpr size_t kPrompt = kFirstKeyword + 6;

std::vector<host::Param> add_wrapper_params(size_t keyword_count) {
  std::vector<host::Param> params{bd::arg("self"), bd::arg("messages")};
  for (size_t i = 0; i < keyword_count; ++i) {
    bool infer = std::string_view(kAddKeywords[i]) == "infer";
    params.push_back(bd::kwonly(kAddKeywords[i], infer ? nb::object(nb::bool_(true)) : nb::none()));
  }
  return params;
}

nb::dict add_keywords(const host::Args& a, size_t keyword_count) {
  nb::dict kw;
  for (size_t i = 0; i < keyword_count; ++i) kw[kAddKeywords[i]] = a[kFirstKeyword + i];
  return kw;
}

// One call of a wrapper: the prompt is stored first, then the engine's add read from the stash
// now runs with what it declares.
nb::object forward_add(nb::handle stash, const char* field, const Names& declared,
                       const host::Args& a, size_t keyword_count) {
  const nb::object& self = a[kSelf];
  set_custom_fact_extraction_prompt(self, a[kPrompt], a[kMemoryType]);
  return call_with_supported_kwargs(stash.attr(field), declared, self, a[kMessages],
                                    add_keywords(a, keyword_count));
}

host::Coro async_add_body(nb::object stash, Names declared, host::Args a) {
  nb::object engine_add = forward_add(stash, "async_add", declared, a, kSyncKeywordCount + 1);
  co_return co_await std::move(engine_add);
}

// Gives a wrapper the identity of the engine method it replaces, so introspection of the engine
// class (and the surface check of a later install) still describes the engine's add.
void take_identity(nb::handle wrapper, nb::handle original) {
  host::cached_attr("functools", "update_wrapper")(wrapper, original);
  wrapper.attr("__signature__") = host::cached_attr("inspect", "signature")(original);
}

}  // namespace

void patch_custom_fact_extraction_add(nb::handle stash, nb::handle sync_cls,
                                      nb::handle async_cls) {
  stash.attr("sync_add") = sync_cls.attr("add");
  stash.attr("async_add") = async_cls.attr("add");
  nb::object sync_original = stash.attr("sync_add");
  nb::object async_original = stash.attr("async_add");
  Names sync_declared = parameter_names(sync_original);
  Names async_declared = parameter_names(async_original);

  nb::object record = nb::borrow(stash);
  nb::object sync_wrapper = host::make_function(
      bd::spec(kModule, "sync_add", "", add_wrapper_params(kSyncKeywordCount)),
      [record, sync_declared](host::Args& a) -> nb::object {
        return forward_add(record, "sync_add", sync_declared, a, kSyncKeywordCount);
      });
  nb::object async_wrapper = host::make_async_function(
      bd::spec(kModule, "async_add", "", add_wrapper_params(kSyncKeywordCount + 1)),
      [record, async_declared](host::Args& a) {
        return async_add_body(record, async_declared, a);
      });
  take_identity(sync_wrapper, sync_original);
  take_identity(async_wrapper, async_original);

  set_on_both("add", sync_cls, sync_wrapper, async_cls, async_wrapper);
}

// --- nested metadata filters ---------------------------------------------------------------------

namespace {

// (key, value) pairs of a mapping, in its iteration order.
nb::object items_of(nb::handle mapping) { return mapping.attr("items")(); }

void require_condition_mapping(nb::handle value) {
  if (!host::is_mapping(value))
    host::raise_type_error("Metadata filter conditions must be mappings, got " +
                           host::type_name(value));
}

bool is_filter_operator(nb::handle op) {
  for (const std::string& name : metadata_filter_operators())
    if (host::text_equals(op, name)) return true;
  return false;
}

// Both conditions must hold: the later one joins an "AND" list of the mapping rather than
// replacing the earlier (a replaced condition widened what a search or a delete reached).
void keep_both(nb::dict& into, nb::handle key, nb::handle value) {
  nb::list conjunction;
  if (into.contains("AND")) {
    nb::object held = into["AND"];
    if (PyList_Check(held.ptr())) {
      for (nb::handle c : held) conjunction.append(c);
    } else {
      nb::dict wrapped;
      wrapped["AND"] = held;
      conjunction.append(wrapped);
    }
  }
  nb::dict clause;
  clause[key] = value;
  conjunction.append(clause);
  into["AND"] = conjunction;
}

// Entry by entry. Two operator mappings on one key are combined, operator by operator, so
// {"age": {"gte": 1}} and {"age": {"lte": 9}} keep both bounds; an operator or a key met again
// with another operand keeps both conditions. Operator mappings here are always ones this
// translation built.
void merge_into(nb::handle target, nb::handle source) {
  nb::dict into = nb::borrow<nb::dict>(target);
  for (auto [key, value] : nb::borrow<nb::dict>(source)) {
    if (!into.contains(key)) {
      into[key] = value;
      continue;
    }
    nb::object held = into[key];
    if (held.equal(value)) continue;
    if (PyDict_Check(value.ptr()) && PyDict_Check(held.ptr())) {
      nb::dict combined = nb::borrow<nb::dict>(builtin("dict")(held));
      nb::dict rest;
      for (auto [op, operand] : nb::borrow<nb::dict>(value)) {
        if (!combined.contains(op)) {
          combined[op] = operand;
        } else if (!nb::object(combined[op]).equal(operand)) {
          rest[op] = operand;
        }
      }
      into[key] = combined;
      if (nb::len(rest) > 0) keep_both(into, key, rest);
      continue;
    }
    keep_both(into, key, value);
  }
}

}  // namespace

nb::dict process_condition(nb::handle key, nb::handle condition) {
  nb::dict out;
  if (host::text_equals(key, "metadata") && host::is_mapping(condition)) {
    for (nb::handle item : items_of(condition))
      merge_into(out, process_condition(item[0], item[1]));
    return out;
  }
  if (!host::is_mapping(condition)) {
    out[key] = host::text_equals(condition, "*") ? nb::str("*") : nb::borrow(condition);
    return out;
  }
  for (nb::handle item : items_of(condition)) {
    nb::handle op = item[0];
    if (!is_filter_operator(op))
      host::raise_value_error("Unsupported metadata filter operator: " + host::str(op));
    if (!out.contains(key)) out[key] = nb::dict();
    nb::object ops = out[key];
    ops[op] = item[1];
  }
  return out;
}

void merge_and(nb::handle processed, nb::handle value) {
  if (!PyList_Check(value.ptr()))
    host::raise_value_error("AND operator requires a list of conditions");
  for (nb::handle branch : nb::borrow<nb::list>(value)) {
    require_condition_mapping(branch);
    for (nb::handle item : items_of(branch))
      merge_into(processed, process_condition(item[0], item[1]));
  }
}

namespace {

void merge_branches(nb::handle processed, nb::handle value, const char* target,
                    const char* refusal) {
  if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0)
    host::raise_value_error(refusal);
  nb::list branches;
  for (nb::handle branch : nb::borrow<nb::list>(value)) {
    require_condition_mapping(branch);
    nb::dict flat;
    for (nb::handle item : items_of(branch)) merge_into(flat, process_condition(item[0], item[1]));
    branches.append(flat);
  }
  // A second list of alternatives (or of exclusions) holds beside the first, not instead of it.
  nb::dict into = nb::borrow<nb::dict>(processed);
  if (into.contains(target)) {
    keep_both(into, nb::str(target), branches);
  } else {
    into[target] = branches;
  }
}

}  // namespace

void merge_or(nb::handle processed, nb::handle value) {
  merge_branches(processed, value, "$or", "OR operator requires a non-empty list of conditions");
}
void merge_not(nb::handle processed, nb::handle value) {
  merge_branches(processed, value, "$not", "NOT operator requires a non-empty list of conditions");
}

nb::dict compat_process_metadata_filters(nb::handle metadata_filters) {
  require_condition_mapping(metadata_filters);
  nb::dict result;
  for (nb::handle item : items_of(metadata_filters)) {
    nb::handle key = item[0];
    if (host::text_equals(key, "AND")) {
      merge_and(result, item[1]);
    } else if (host::text_equals(key, "OR")) {
      merge_or(result, item[1]);
    } else if (host::text_equals(key, "NOT")) {
      merge_not(result, item[1]);
    } else {
      merge_into(result, process_condition(key, item[1]));
    }
  }
  return result;
}

void patch_nested_metadata_filters(nb::handle stash, nb::handle sync_cls, nb::handle async_cls) {
  stash.attr("sync_process_metadata_filters") = sync_cls.attr("_process_metadata_filters");
  stash.attr("async_process_metadata_filters") = async_cls.attr("_process_metadata_filters");
  nb::object replacement = this_module().attr("_compat_process_metadata_filters");
  set_on_both("_process_metadata_filters", sync_cls, replacement, async_cls, replacement);
}

// --- the engine-method layer ---------------------------------------------------------------------

nb::object install_mem0_main_patches(nb::handle options) {
  bool prompt = host::truthy(options.attr("enable_custom_fact_extraction_prompt"));
  bool filters = host::truthy(options.attr("enable_nested_metadata_filters"));
  if (!prompt && !filters) return nb::none();
  nb::object memory = host::import_attr("mem0.memory.main", "Memory");
  nb::object async_memory = host::import_attr("mem0.memory.main", "AsyncMemory");
  nb::object stash = this_module().attr("_Mem0MainPatchStash")();
  if (prompt) patch_custom_fact_extraction_add(stash, memory, async_memory);
  if (filters) {
    try {
      patch_nested_metadata_filters(stash, memory, async_memory);
    } catch (...) {
      // The layer is recorded only when it returns: put the wrapped adds back.
      if (prompt)
        roll_back({[&] { memory.attr("add") = stash.attr("sync_add"); },
                   [&] { async_memory.attr("add") = stash.attr("async_add"); }});
      throw;
    }
  }
  return stash;
}

void restore_mem0_main(nb::handle stash) {
  nb::object memory = host::import_attr("mem0.memory.main", "Memory");
  nb::object async_memory = host::import_attr("mem0.memory.main", "AsyncMemory");
  StepRunner steps;
  auto put_back = [&](nb::handle cls, const char* attr, const char* field) {
    nb::object recorded = stash.attr(field);
    if (!recorded.is_none()) steps.run([&] { nb::setattr(cls, attr, recorded); });
  };
  put_back(memory, "add", "sync_add");
  put_back(async_memory, "add", "async_add");
  put_back(memory, "_process_metadata_filters", "sync_process_metadata_filters");
  put_back(async_memory, "_process_metadata_filters", "async_process_metadata_filters");
  steps.rethrow_first();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
