/*
 * Replaces chosen registry entries, configuration classes and methods of the installed mem0 engine
 * at run time, and puts the displaced objects back on request. An install checks the engine's
 * version and surfaces, reads provider names from the configuration, then installs the layers that
 * these and the options call for. What was displaced is kept in the module attribute _stash under
 * _patch_lock; a field that is not None marks its layer as installed, so a repeated install skips
 * it and an uninstall knows what to restore. The first half is plain string and version logic, the
 * rest drives Python objects, and bind publishes both.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

// ---------------------------------------------------------------------------------------------
// Plain data: constants, version keys, parameter-list checks, the manifest.

const Names& expected_memory_add_params() {
  // Order counts: signature_mismatch_message compares whole sequences, so these names have to
  // stand in the engine's declaration order, with self first.
  static const Names names{"self",     "messages", "user_id",     "agent_id", "run_id",
                           "metadata", "infer",    "memory_type", "prompt"};
  return names;
}
const Names& expected_async_memory_add_params() {
  // Built once from the sync list by a lambda that is called on the spot, so a name added there
  // reaches this list too. The extra llm goes last, after prompt.
  static const Names names = [] {
    Names n = expected_memory_add_params();
    n.push_back("llm");
    return n;
  }();
  return names;
}
const Names& optional_async_memory_add_params() {
  // A name has effect here only if it is also in the expected list, because
  // signature_mismatch_message skips the others.
  static const Names names{"llm"};
  return names;
}
const Names& expected_process_metadata_filters_params() {
  // The replacement installed by this module calls its first parameter _self, so it would not
  // match this list; filters_method_to_check deals with that case.
  static const Names names{"self", "metadata_filters"};
  return names;
}
const Names& expected_embedder_factory_create_params() {
  static const Names names{"provider_name", "config", "vector_config"};
  return names;
}
const Names& removed_v2_config_keys() {
  // The two prompt keys are also legacy instruction keys, so resolve_v2_config has to copy their
  // value before it removes the keys in this list.
  static const Names names{"vorn_disable_mem0_graph", "graph_store", "enable_graph",
                           "custom_fact_extraction_prompt", "custom_update_memory_prompt"};
  return names;
}
const Names& legacy_custom_instruction_keys() {
  // The order is a precedence: copy_legacy_custom_instruction takes the first key that holds a
  // truthy value and ignores the other.
  static const Names names{"custom_fact_extraction_prompt", "custom_update_memory_prompt"};
  return names;
}
const Names& metadata_filter_operators() {
  // Matched as exact, case-sensitive text, so "gte" is an operator and "GTE" is refused by
  // process_condition.
  static const Names names{"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains",
                           "icontains"};
  return names;
}

namespace {

// Drops leading zeros, since VersionKey::compare ranks parts by their length first: "007" becomes
// "7", while "000" and an empty run become "0". Parts stay text, so a very long run of digits
// cannot overflow an integer.
std::string normalise_digits(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

const VersionKey& min_supported() {
  // Inclusive lower bound: 0.1.117 itself is accepted. The same number is written out again as a
  // tuple in bind_constants, so the two have to change together.
  static const VersionKey key("0", "1", "117");
  return key;
}
const VersionKey& v3_ceiling() {
  // Exclusive upper bound: 3.0.0 is already refused. It too has a hand-written twin in
  // bind_constants.
  static const VersionKey key("3", "0", "0");
  return key;
}
const VersionKey& v2_floor() {
  // Decides which path resolve_config takes; it does not affect whether an engine version is
  // supported.
  static const VersionKey key("2", "0", "0");
  return key;
}

bool contains(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

VersionKey::VersionKey(std::string major, std::string minor, std::string patch)
    : parts_{normalise_digits(major), normalise_digits(minor), normalise_digits(patch)} {}

VersionKey VersionKey::parse(std::string_view raw) {
  // Parts that are not found keep their zero, so a short version compares as if padded.
  std::array<std::string, 3> parts{"0", "0", "0"};
  size_t found = 0;
  size_t i = 0;
  // The second condition ends the scan once three parts are filled, so later runs of digits have
  // no influence.
  while (i < raw.size() && found < parts.size()) {
    if (raw[i] < '0' || raw[i] > '9') {
      ++i;
      continue;
    }
    // The inner loop moves i to the first character after the run, which makes i - start its
    // length and lets the outer loop go on from there.
    size_t start = i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
    parts[found++] = std::string(raw.substr(start, i - start));
  }
  return VersionKey(parts[0], parts[1], parts[2]);
}

// Three-way result: negative, zero or positive, settled by the first part that differs. It relies
// on the constructor having normalised both sides.
int VersionKey::compare(const VersionKey& other) const {
  for (size_t i = 0; i < parts_.size(); ++i) {
    const std::string& a = parts_[i];
    const std::string& b = other.parts_[i];
    // Both are digit runs without leading zeros: the longer one is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths, character order is also numeric order: 117 against 120 is settled at the
    // second digit, whereas 9 against 117 was already settled by length above.
    int c = a.compare(b);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool is_v2_or_newer(std::string_view installed_version) {
  // Goes by the parsed parts alone, so "2.0.0b1" counts as 2.0.0 and gives true, while "1.9.9"
  // gives false.
  return VersionKey::parse(installed_version) >= v2_floor();
}

// An empty result means the version is supported; otherwise the text is the complete error
// message. The caller's raw version string is quoted, not the parsed key, so suffixes stay visible
// to the reader.
std::optional<std::string> unsupported_version_message(std::string_view installed_version) {
  VersionKey key = VersionKey::parse(installed_version);
  // Accepts the half-open range from the minimum up to the ceiling: "0.1.116" is refused,
  // "0.1.117" and "2.5" pass, and "3.0.0b1" is refused because it parses to 3.0.0.
  if (!(key < min_supported()) && key < v3_ceiling()) return std::nullopt;
  return "Unsupported mem0ai version for vorn-memory SDK patches: " +
         std::string(installed_version) + ". Expected " + kSupportedRange + "; validated with " +
         kValidatedVersion + ".";
}

// Writes the names the way Python prints a tuple, for use in error messages: two names give ('a',
// 'b') and no names give (). Names are put between quotes without escaping.
std::string render_name_tuple(const Names& names) {
  std::string out = "(";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  // Python marks a tuple of one with a trailing comma, so a single llm gives ('llm',).
  if (names.size() == 1) out += ",";
  return out + ")";
}

// An empty result means the signature is acceptable: either equal to the expected list, or equal
// to it with exactly one optional name left out. Two optional names missing at once would not
// match, since each variant drops a single one. For the async add this accepts the list both with
// and without llm.
std::optional<std::string> signature_mismatch_message(const std::string& name, const Names& actual,
                                                      const Names& expected,
                                                      const Names& optional_params) {
  if (actual == expected) return std::nullopt;
  for (const std::string& optional : optional_params) {
    // An optional name that is not expected would produce a variant equal to the full list, which
    // has already failed to match.
    if (!contains(expected, optional)) continue;
    Names variant;
    for (const std::string& n : expected)
      if (n != optional) variant.push_back(n);
    // The remaining names still have to agree in order, so an engine that merely moved a parameter
    // is refused.
    if (actual == variant) return std::nullopt;
  }
  return "Incompatible Mem0 SDK: " + name + " signature changed. Expected parameters " +
         render_name_tuple(expected) + ", got " + render_name_tuple(actual) + ".";
}

std::string compatibility_note(std::string_view requirement) {
  // Built from the same two constants as the version error, so the manifest and the refusal quote
  // the same range.
  return std::string("Supported for mem0ai ") + kSupportedRange + "; validated with " +
         kValidatedVersion + ". " + std::string(requirement);
}

// Descriptive data for the manifest. Installation does not read it, so a changed condition in
// install_patches has to be written here by hand as well.
const std::array<PatchRow, 6>& patch_rows() {
  static const char* const kInferenceCondition =
      "llm.provider == 'vorn_inference' or embedder.provider == 'vorn_inference'";
  // Values are assigned by position, so the strings of a row have to follow the field order of
  // PatchRow. A new row also needs a larger array size here and in the return type.
  static const std::array<PatchRow, 6> rows{{
      {"elasticsearch-vector-factory",
       "Route Mem0's Elasticsearch vector-store provider to the local adapter that matches "
       "vorn-memory filter, sorting, and read-after-write behavior.",
       "mem0.utils.factory.VectorStoreFactory.provider_to_class['elasticsearch']",
       "vector_store.provider == 'elasticsearch' or memory_store.provider == 'elasticsearch'",
       "Requires VectorStoreFactory.provider_to_class to remain a mutable mapping.",
       "Candidate for upstreaming as provider-level extension hooks or configurable class "
       "registration in Mem0."},
      {"vorn-inference-factories",
       "Register local LLM and embedding adapters so Mem0 can instantiate vorn_inference-backed "
       "runtime objects.",
       "LlmFactory.provider_to_class['vorn_inference'] and "
       "EmbedderFactory.provider_to_class['vorn_inference']",
       kInferenceCondition, "Requires LlmFactory and EmbedderFactory provider_to_class mappings.",
       "Candidate for upstreaming as a public provider-registration API, avoiding direct factory "
       "mutation."},
      {"vorn-inference-memory-config",
       "Allow Mem0 MemoryConfig validation to accept provider='vorn_inference' and preserve "
       "non-standard invoker config objects.",
       "mem0.configs.base.MemoryConfig and mem0.memory.main.MemoryConfig", kInferenceCondition,
       "Requires MemoryConfig to expose llm and embedder model fields.",
       "Candidate for upstreaming as pluggable provider validation or a relaxed custom-provider "
       "config path."},
      {"vorn-inference-embedder-create",
       "Bypass Mem0's default embedder config coercion for vorn_inference so em_invoker objects "
       "survive creation.",
       "mem0.utils.factory.EmbedderFactory.create", "embedder.provider == 'vorn_inference'",
       "Requires EmbedderFactory.create(provider_name, config, vector_config).",
       "Candidate for upstreaming as provider-specific config construction in EmbedderFactory."},
      {"custom-fact-extraction-prompt",
       "Mirror the local edited-main behavior that stores a custom fact-extraction prompt before "
       "Memory.add runs.",
       "mem0.memory.main.Memory.add and mem0.memory.main.AsyncMemory.add",
       "Mem0SDKCompatOptions.enable_custom_fact_extraction_prompt is true",
       "Requires current Memory.add and AsyncMemory.add keyword-only signatures.",
       "Candidate for upstreaming as first-class custom prompt support on Memory.add."},
      {"nested-metadata-filters",
       "Mirror the local edited-main behavior that flattens nested metadata filters and preserves "
       "AND/OR/NOT clauses.",
       "Memory._process_metadata_filters and AsyncMemory._process_metadata_filters",
       "Mem0SDKCompatOptions.enable_nested_metadata_filters is true",
       "Requires _process_metadata_filters(self, metadata_filters) on sync and async Memory "
       "classes.",
       "Candidate for upstreaming as native nested metadata filter parsing in Mem0."},
  }};
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Host side.

namespace {

namespace bd = vorn_memory::detail;

// Follows Python's form for the qualified name of a class defined inside a function, so the
// generated configuration classes read as locals of their builder.
constexpr const char* kBuildConfigQualname = "_build_vorn_inference_memory_config_class.<locals>.";
constexpr const char* kElasticsearchStoreModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

// Fetched on each call instead of being cached, so helpers see the module attributes as they are
// at that moment, including _stash and replaced functions.
nb::object this_module() { return host::import(kModule); }

// Builds the exception by calling its type with the message. Being noreturn, it lets callers with
// a return value end on this call without a dummy return.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  host::raise(nb::borrow<nb::object>(type)(message));
}

// Gives false for a value that is not a string, so callers can pass None directly, for instance
// the result of extract_provider. The comparison is exact and case-sensitive.
bool is_text(nb::handle o, const char* text) {
  return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

bool is_mapping(nb::handle o) {
  // The direct dict test comes first and spares ordinary dicts the import and the abstract-class
  // check.
  return PyDict_Check(o.ptr()) ||
         host::isinstance(o, host::import_attr("collections.abc", "Mapping"));
}

// (key, value) pairs of a mapping, in its iteration order.
nb::object items_of(nb::handle mapping) { return mapping.attr("items")(); }

// The value under `key`, or a null object when the mapping has no such key.
nb::object lookup(nb::handle mapping, const char* key) {
  nb::str k(key);
  int has = PySequence_Contains(mapping.ptr(), k.ptr());
  // A negative answer means Python has an error pending, for example from a mapping's own
  // __contains__; throwing python_error carries it on.
  if (has < 0) throw nb::python_error();
  // The null object tells a missing key apart from a key whose stored value is None.
  // options_from_raw depends on that difference.
  if (!has) return nb::object();
  return mapping[k];
}
// For callers to whom a missing key and a stored None mean the same, so that they can test the
// result without checking for null.
nb::object lookup_or_none(nb::handle mapping, const char* key) {
  nb::object v = lookup(mapping, key);
  return v.is_valid() ? v : nb::none();
}

nb::object builtin(const char* name) { return host::import_attr("builtins", name); }

nb::tuple names_tuple(const Names& names) {
  nb::list out;
  for (const std::string& n : names) out.append(nb::str(n.c_str()));
  return nb::tuple(out);
}

Names names_of(nb::handle sequence) {
  Names out;
  // An item that is not a string makes the cast throw, so it cannot slip into a signature
  // comparison.
  for (nb::handle n : sequence) out.push_back(nb::cast<std::string>(n));
  return out;
}

// The declared parameter names of a callable, as the host's introspection reports them.
Names parameter_names(nb::handle callable) {
  // Iterating the parameters mapping yields names in declaration order. inspect.signature also
  // honours __signature__, which is how the wrapped add methods still report the engine's
  // parameter list on a later install.
  nb::object sig = host::import_attr("inspect", "signature")(callable);
  return names_of(sig.attr("parameters"));
}

// Undoes the steps of a layer that failed part-way, so that a failed install leaves nothing
// behind that no record could restore. The original failure is the one that propagates.
void roll_back(const std::vector<std::function<void()>>& undo) noexcept {
  // Steps run last to first, and each has its own try block, so one that fails is logged and the
  // remaining ones still run. The function is noexcept because it is called while another
  // exception is being handled.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    try {
      (*it)();
    } catch (nb::python_error& e) {
      host::get_logger(kModule).warning("Mem0 SDK patch rollback step failed: %s",
                                        client_support::type_name(e.value()));
    } catch (...) {
      host::get_logger(kModule).warning("Mem0 SDK patch rollback step failed");
    }
  }
}

// --- engine version and configuration resolution -------------------------------------------------

// Read afresh on every call: a process that replaces the engine package sees the new version.
std::string installed_mem0ai_version() {
  nb::object metadata = host::import("importlib.metadata");
  try {
    return host::str(metadata.attr("version")("mem0ai"));
  } catch (nb::python_error& e) {
    // Only the case of a missing distribution is reworded. Other errors from the metadata lookup
    // pass through as they are.
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    // Takes its own reference to the caught exception, which is then attached as the cause of the
    // new error.
    nb::object cause = nb::borrow(e.value());
    host::raise_from(nb::borrow<nb::object>(PyExc_RuntimeError)(
                         "mem0ai is required for Mem0 SDK compatibility patches"),
                     cause);
  }
}

// The Python-side form of a version key: "2.0" gives the integer tuple (2, 0, 0), which compares
// directly with the bound version tuples.
nb::object version_key_tuple(std::string_view raw) {
  VersionKey key = VersionKey::parse(raw);
  nb::list parts;
  for (const std::string& digits : key.parts()) {
    nb::object n = nb::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    // PyLong_FromString returns null with a Python error set when it fails, so the null has to be
    // turned into an exception before the value is used.
    if (!n.is_valid()) throw nb::python_error();
    parts.append(n);
  }
  return nb::tuple(parts);
}

// Both switches are off in a default record, so options obtained here ask for no engine-method
// patches.
nb::object default_options() { return this_module().attr("Mem0SDKCompatOptions")(); }

// Passes the switches by keyword, so the order of the record's fields does not matter here.
nb::object make_options(bool prompt, bool filters) {
  nb::dict kw;
  kw["enable_custom_fact_extraction_prompt"] = prompt;
  kw["enable_nested_metadata_filters"] = filters;
  return this_module().attr("Mem0SDKCompatOptions")(**kw);
}

// A new top-level mapping holding the caller's value objects.
nb::object shallow_copy(nb::handle config) { return builtin("dict")(config); }

// Edits the given mapping in place, so callers pass a copy. The loop runs over the list of keys,
// not over the mapping, which is why deleting during it is allowed.
void remove_config_keys(nb::handle sanitized, nb::handle keys) {
  for (nb::handle key : keys) {
    int has = PySequence_Contains(sanitized.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (has) nb::del(sanitized[key]);
  }
}

void copy_legacy_custom_instruction(nb::handle sanitized) {
  // An instruction already present wins over the legacy keys. The test is for truth, so a None
  // stored there counts as not given.
  if (host::truthy(lookup_or_none(sanitized, "custom_instructions"))) return;
  for (const std::string& key : legacy_custom_instruction_keys()) {
    nb::object value = lookup_or_none(sanitized, key.c_str());
    if (host::truthy(value)) {
      // Stores the same value object under the new key and stops, so a custom_update_memory_prompt
      // is used only when custom_fact_extraction_prompt holds nothing truthy.
      sanitized["custom_instructions"] = value;
      return;
    }
  }
}

// Returns a new mapping and leaves the caller's top level unchanged. For example,
// {"custom_fact_extraction_prompt": "P", "graph_store": g} becomes {"custom_instructions": "P"}.
nb::object resolve_v2_config(nb::handle config) {
  nb::object copy = shallow_copy(config);
  // Has to come before the removal below, which deletes the very keys the legacy instruction is
  // read from.
  copy_legacy_custom_instruction(copy);
  remove_config_keys(copy, names_tuple(removed_v2_config_keys()));
  // The options key is taken out as well, so the engine does not receive it even though its
  // switches are not consulted on this path.
  remove_config_keys(copy, nb::make_tuple("vorn_memory_sdk"));
  return copy;
}

// Drops the two control keys meant for this module. The graph section goes too, but only when the
// caller asked for that.
nb::object sanitize_legacy_config(nb::handle config, bool disable_graph) {
  nb::object copy = shallow_copy(config);
  remove_config_keys(copy, nb::make_tuple("vorn_memory_sdk", "vorn_disable_mem0_graph"));
  // The flag is passed in, not looked up, because the key that carried it has just been removed
  // from the copy.
  if (disable_graph) remove_config_keys(copy, nb::make_tuple("graph_store"));
  return copy;
}

nb::tuple resolve_legacy_without_options(nb::handle config, bool disable_graph) {
  // With nothing to disable, the caller's own configuration object is returned, not a copy, so a
  // later change to the result is a change to the input.
  if (!disable_graph) return nb::make_tuple(config, default_options());
  return nb::make_tuple(sanitize_legacy_config(config, true), default_options());
}

// Turns the raw options into the two switches. The profile sets the default and an explicit key
// overrides it: {"compat_profile": "edited_main", "enable_nested_metadata_filters": False} gives
// prompt on and filters off. Without that profile, both default to off.
nb::object options_from_raw(nb::handle raw_options) {
  nb::object profile = lookup(raw_options, "compat_profile");
  bool defaults = profile.is_valid() && is_text(profile, "edited_main");
  auto flag = [&](const char* key) {
    nb::object value = lookup(raw_options, key);
    // The null check means an explicit None counts as given and reads as off, even under the
    // profile.
    return value.is_valid() ? host::truthy(value) : defaults;
  };
  bool prompt = flag("enable_custom_fact_extraction_prompt");
  bool filters = flag("enable_nested_metadata_filters");
  return make_options(prompt, filters);
}

// A falsy argument, such as None, means the version is read from the installed package. A given
// one is judged as it stands, without a look at what is installed.
bool v2_or_newer(nb::handle installed_version) {
  if (host::truthy(installed_version)) return is_v2_or_newer(host::str(installed_version));
  return is_v2_or_newer(installed_mem0ai_version());
}

// Returns a pair: the configuration for the engine and the options record for the engine-method
// patches. Engines from 2.0.0 on get the rewritten configuration with default switches; older ones
// get the legacy treatment, in which the options key is honoured if it holds a mapping.
nb::tuple resolve_config(nb::handle config) {
  // An empty or None configuration comes back as the same object, before the engine version is
  // looked up.
  if (!host::truthy(config)) return nb::make_tuple(config, default_options());
  if (is_v2_or_newer(installed_mem0ai_version()))
    return nb::make_tuple(resolve_v2_config(config), default_options());
  nb::object raw_options = lookup_or_none(config, "vorn_memory_sdk");
  // Read from the caller's mapping first, since sanitize_legacy_config removes this key from its
  // copy.
  bool disable_graph = host::truthy(lookup_or_none(config, "vorn_disable_mem0_graph"));
  if (!is_mapping(raw_options)) return resolve_legacy_without_options(config, disable_graph);
  nb::object options = options_from_raw(raw_options);
  return nb::make_tuple(sanitize_legacy_config(config, disable_graph), options);
}

// --- engine surface checks -----------------------------------------------------------------------

void assert_version_supported(const std::string& installed_version) {
  // The message is present only for a version outside the range, so the test doubles as the
  // decision to raise.
  if (auto message = unsupported_version_message(installed_version))
    raise_error(PyExc_RuntimeError, *message);
}

void assert_factory_provider_mapping(nb::handle factory, const std::string& name) {
  // The None default lets a missing attribute and one of the wrong type end in the same error
  // message.
  nb::object registry = nb::getattr(factory, "provider_to_class", nb::none());
  // Requires a real dict or a subclass of it, because the overrides write entries into this
  // registry in place.
  if (!PyDict_Check(registry.ptr()))
    raise_error(PyExc_RuntimeError,
                "Incompatible Mem0 SDK: " + name + ".provider_to_class must be a dict");
}

// Names may be any label; it goes only into the message. The real comparison is on the parameter
// names that introspection reports for the callable.
void assert_signature_params(const std::string& name, nb::handle callable, const Names& expected,
                             const Names& optional_params = {}) {
  if (auto message =
          signature_mismatch_message(name, parameter_names(callable), expected, optional_params))
    raise_error(PyExc_RuntimeError, *message);
}

void assert_memory_config_surface(nb::handle memory_config_cls) {
  nb::object fields = nb::getattr(memory_config_cls, "model_fields", nb::none());
  auto has = [&](const char* name) {
    return PySequence_Contains(fields.ptr(), nb::str(name).ptr()) == 1;
  };
  // The dict test has to stand first: the short-circuit keeps the containment checks from running
  // on None or on some other object.
  bool ok = PyDict_Check(fields.ptr()) && has("llm") && has("embedder");
  if (!ok)
    raise_error(
        PyExc_RuntimeError,
        "Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields");
}

// The metadata-filter preprocessing to check on an engine class. The system's own replacement
// names its instance parameter `_self`, so while it is installed the check looks at the engine
// method it replaced; a repeated install then passes as the lifecycle expects.
nb::object filters_method_to_check(nb::handle memory_cls, const char* stash_field) {
  nb::object current = memory_cls.attr("_process_metadata_filters");
  nb::object module = this_module();
  // Compares by identity, which works because patch_nested_metadata_filters assigns this very
  // module attribute to the engine classes.
  if (!current.is(module.attr("_compat_process_metadata_filters"))) return current;
  nb::object stash = module.attr("_stash");
  if (!stash.is_none()) {
    nb::object main = stash.attr("mem0_main");
    if (!main.is_none()) {
      nb::object original = main.attr(stash_field);
      // The engine method kept by the earlier install is what the expected parameter list
      // describes, so that one is returned for checking.
      if (!original.is_none()) return original;
    }
  }
  return nb::object();  // the system's replacement with no record of what it replaced
}

// Checks run from general to specific, and the first failure raises. The version comes first, so
// an unsupported engine is reported as such and not as a changed signature. Nothing is modified
// here.
void assert_compatibility() {
  assert_version_supported(installed_mem0ai_version());
  host::import("mem0.configs.base");
  nb::object memory = host::import_attr("mem0.memory.main", "Memory");
  nb::object async_memory = host::import_attr("mem0.memory.main", "AsyncMemory");
  nb::object module = this_module();
  // The factories are taken from this module's attributes, the same references the installation
  // steps write to.
  for (const char* factory : {"VectorStoreFactory", "LlmFactory", "EmbedderFactory"})
    assert_factory_provider_mapping(module.attr(factory), factory);
  assert_signature_params("Memory.add", memory.attr("add"), expected_memory_add_params());
  // The optional list lets an engine pass whose async add has no llm parameter.
  assert_signature_params("AsyncMemory.add", async_memory.attr("add"),
                          expected_async_memory_add_params(), optional_async_memory_add_params());
  nb::object sync_filters = filters_method_to_check(memory, "sync_process_metadata_filters");
  // A null result means there is no engine method left to look at, and the check is skipped.
  if (sync_filters.is_valid())
    assert_signature_params("Memory._process_metadata_filters", sync_filters,
                            expected_process_metadata_filters_params());
  nb::object async_filters =
      filters_method_to_check(async_memory, "async_process_metadata_filters");
  if (async_filters.is_valid())
    assert_signature_params("AsyncMemory._process_metadata_filters", async_filters,
                            expected_process_metadata_filters_params());
  // Read through the class, a classmethod comes bound, so introspection leaves out cls. That is
  // why the expected list begins with provider_name.
  assert_signature_params("EmbedderFactory.create", module.attr("EmbedderFactory").attr("create"),
                          expected_embedder_factory_create_params());
  // While the relaxed configuration is installed, this looks at that class, which declares both
  // fields itself.
  assert_memory_config_surface(host::import_attr("mem0.configs.base", "MemoryConfig"));
}

// --- provider registrations ----------------------------------------------------------------------

nb::object factory(const char* name) { return this_module().attr(name); }

// The non-empty provider text of one section, or None; never raises for a mapping or None.
nb::object extract_provider(nb::handle config, const char* section_key) {
  if (!host::truthy(config)) return nb::none();
  nb::object section = lookup(config, section_key);
  // A section that is missing or not a mapping counts as naming no provider, for example when a
  // caller passes a ready-made object there.
  if (!section.is_valid() || !is_mapping(section)) return nb::none();
  nb::object provider = lookup(section, "provider");
  if (!provider.is_valid() || !PyUnicode_Check(provider.ptr()) ||
      PyUnicode_GetLength(provider.ptr()) == 0)
    return nb::none();
  return provider;
}

// Records whether the key existed next to its value. Without had_key, an entry that held None
// could not be told from one that was absent, and a restore would not know whether to write or to
// delete.
nb::object capture_factory_provider_stash(nb::handle factory_cls, nb::handle key) {
  nb::object registry = factory_cls.attr("provider_to_class");
  int has = PySequence_Contains(registry.ptr(), key.ptr());
  if (has < 0) throw nb::python_error();
  nb::object previous = has ? nb::object(registry[key]) : nb::none();
  return this_module().attr("_FactoryProviderStash")(bool(has), previous);
}

// Captures the old entry before writing the new one; in the other order the record would hold the
// override itself. The caller owns the returned record and needs it for
// restore_factory_provider_entry.
nb::object install_factory_provider_override(nb::handle factory_cls, nb::handle key,
                                             nb::handle value) {
  nb::object stash = capture_factory_provider_stash(factory_cls, key);
  factory_cls.attr("provider_to_class")[key] = value;
  return stash;
}

void restore_factory_provider_entry(nb::handle factory_cls, nb::handle key, nb::handle stash) {
  // Looks the registry up again, so the entry is restored in the mapping the factory holds now.
  // Entries under other keys are left alone.
  nb::object registry = factory_cls.attr("provider_to_class");
  if (host::truthy(stash.attr("had_key"))) {
    registry[key] = stash.attr("previous");
    return;
  }
  // A key that is already gone is accepted, so restoring an entry that did not exist before can be
  // repeated without an error.
  int has = PySequence_Contains(registry.ptr(), key.ptr());
  if (has < 0) throw nb::python_error();
  if (has) nb::del(registry[key]);
}

nb::object install_elasticsearch_override() {
  return install_factory_provider_override(factory("VectorStoreFactory"),
                                           nb::str(kElasticsearchProvider),
                                           nb::str(kElasticsearchVectorClass));
}

// Registers the inference provider with both factories and returns the two records, LLM first.
// install_vorn_inference_layer reads them by that position.
nb::tuple install_vorn_inference_factories() {
  // Imported before either registry is touched, so a failing import leaves nothing to undo.
  nb::object llm_config = host::import_attr(kVornInferenceModule, "VornInferenceLlmConfig");
  nb::str key(kVornInferenceProvider);
  nb::object llm_factory = factory("LlmFactory");
  nb::object embedder_factory = factory("EmbedderFactory");
  // The LLM entry is a pair of class path and configuration class, while the embedder entry below
  // is the class path alone.
  nb::object llm_stash = install_factory_provider_override(
      llm_factory, key, nb::make_tuple(kVornInferenceLlmClass, llm_config));
  try {
    nb::object embedder_stash = install_factory_provider_override(
        embedder_factory, key, nb::str(kVornInferenceEmbedderClass));
    return nb::make_tuple(llm_stash, embedder_stash);
  } catch (...) {
    // The caller has not received the LLM record yet when the embedder step fails, so the entry is
    // put back here.
    roll_back({[&] { restore_factory_provider_entry(llm_factory, key, llm_stash); }});
    throw;
  }
}

// --- embedder creation override ------------------------------------------------------------------

// The adapter configuration for the inference embedder, keeping the caller's invoker object.
nb::object inference_embedder_config(nb::handle config) {
  nb::object config_cls =
      host::import_attr(kVornInferenceEmbeddingModule, "VornInferenceEmbedderConfig");
  // The copy into a plain dict lets other mapping types be spread into keyword arguments too.
  if (is_mapping(config)) return config_cls(**builtin("dict")(config));
  // A configuration already of the right class is handed back as the same object, with nothing
  // rebuilt.
  if (host::isinstance(config, config_cls)) return nb::borrow(config);
  // Other objects are unpacked through model_dump if they have a callable one; failing that,
  // dict() has to accept them, and its error reaches the caller.
  nb::object dump = nb::getattr(config, "model_dump", nb::none());
  nb::object payload = !dump.is_none() && PyCallable_Check(dump.ptr()) ? dump()
                                                                       : builtin("dict")(config);
  return config_cls(**builtin("dict")(payload));
}

nb::object create_embedder(nb::handle kept, nb::handle cls, nb::handle provider_name,
                           nb::handle config, nb::handle vector_config) {
  // Other providers take the engine's own path with their arguments unchanged. The kept function
  // is the bare one beneath the classmethod, so cls has to be passed by hand.
  if (!is_text(provider_name, kVornInferenceProvider))
    return kept(cls, provider_name, config, vector_config);
  nb::object load_class = host::import_attr("mem0.utils.factory", "load_class");
  // The lookup with get turns a missing registration into the ValueError below instead of a
  // KeyError.
  nb::object entry = cls.attr("provider_to_class").attr("get")(provider_name);
  if (!host::truthy(entry))
    raise_error(PyExc_ValueError, "Unsupported Embedder provider: " + host::str(provider_name));
  nb::object embedder_cls = load_class(entry);
  // The configuration goes to the adapter as prepared above; vector_config plays no part for this
  // provider.
  return embedder_cls(inference_embedder_config(config));
}

// Replaces EmbedderFactory.create and returns the bare function it displaced. The parameters after
// cls carry the names assert_compatibility expects of this method.
nb::object install_embedder_create_override() {
  nb::object embedder_factory = factory("EmbedderFactory");
  // The attribute reads as a bound method; __func__ takes the plain function out of it. That form
  // can be wrapped in classmethod again on restore and be called with whichever class arrives.
  nb::object kept = embedder_factory.attr("create").attr("__func__");
  nb::object create = host::make_function(
      bd::spec(kModule, "create",
               "Build an embedder; the inference provider keeps the caller's invoker object.",
               {bd::arg("cls"), bd::arg("provider_name"), bd::arg("config"),
                bd::opt("vector_config")},
               "_install_vorn_inference_embedder_factory_create_patch.<locals>.create"),
      [kept](host::Args& a) -> nb::object {
        // The lambda holds its own reference to the kept function, so it stays available after the
        // factory attribute has been replaced.
        return create_embedder(kept, a[0], a[1], a[2], a[3]);
      });
  // Needs the classmethod wrapper so that a call on the factory class passes cls as the first
  // argument.
  embedder_factory.attr("create") = builtin("classmethod")(create);
  return kept;
}

// Expects the bare function returned by install_embedder_create_override. The classmethod around
// it is a new object, while the function inside is the engine's own.
void restore_embedder_create(nb::handle kept) {
  factory("EmbedderFactory").attr("create") = builtin("classmethod")(kept);
}

// --- relaxed engine memory configuration ---------------------------------------------------------

Names provider_names(nb::handle providers) {
  // Takes the text form of each entry, so a list whose items are not plain strings still yields
  // names to compare with.
  Names out;
  for (nb::handle p : providers) out.push_back(host::str(p));
  return out;
}

// A section record over the engine's own whose check of `config` accepts the given providers and
// hands the value back untouched, invoker objects included. Same-named, it replaces the engine's
// check rather than running beside it.
nb::object relaxed_section_class(const char* name, nb::handle base, Names providers,
                                 std::string refusal) {
  std::string qualname = std::string(kBuildConfigQualname) + name;
  nb::object check = host::make_function(
      bd::spec(kModule, "validate_config",
               "Accept the section's configuration for a known provider.",
               {bd::arg("cls"), bd::arg("value"), bd::arg("values")},
               qualname + ".validate_config"),
      [providers = std::move(providers),
       refusal = std::move(refusal)](host::Args& a) -> nb::object {
        // The third argument is pydantic's validation info, whose data holds the fields validated
        // before this one. A provider that is absent there reads as None and is refused below.
        nb::object provider = a[2].attr("data").attr("get")("provider");
        // The type test keeps a non-string provider from matching through its text form. On a
        // match the given value is returned as the same object, which is what preserves invoker
        // objects inside it.
        if (PyUnicode_Check(provider.ptr()) && contains(providers, host::str(provider)))
          return a[1];
        raise_error(PyExc_ValueError, refusal + host::str(provider));
      });
  nb::dict ns;
  ns["validate_config"] = host::field_validator(check, {"config"});
  // The annotations are empty because the derived class adds no field; it changes only how the
  // inherited config field is checked.
  nb::object cls = host::make_model(name, nb::make_tuple(base), nb::dict(), ns, kModule);
  cls.attr("__qualname__") = qualname;
  return cls;
}

// Builds a new class on every call, deriving from whatever mem0.configs.base currently binds as
// MemoryConfig. The accepted provider names are read at that time and then fixed inside the
// validators.
nb::object build_memory_config_class() {
  nb::object memory_config = host::import_attr("mem0.configs.base", "MemoryConfig");
  nb::object embedder_config = host::import_attr("mem0.embeddings.configs", "EmbedderConfig");
  nb::object llm_config = host::import_attr("mem0.llms.configs", "LlmConfig");
  Names llm_providers = provider_names(
      host::import_attr(kVornInferenceModule, "VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS"));
  Names embedder_providers = provider_names(
      host::import_attr(kVornInferenceEmbeddingModule, "VornInferenceAwareEmbedderConfig")
          .attr("SUPPORTED_PROVIDERS"));

  nb::object relaxed_llm =
      relaxed_section_class("VornInferenceLlmConfig", llm_config, std::move(llm_providers),
                            "Unsupported LLM provider: ");
  nb::object relaxed_embedder =
      relaxed_section_class("VornInferenceEmbedderConfig", embedder_config,
                            std::move(embedder_providers), "Unsupported embedding provider: ");

  nb::object field = host::import_attr("pydantic", "Field");
  nb::dict annotations;
  // The fields are declared again because an inherited declaration would keep validating against
  // the engine's stricter section classes.
  annotations["llm"] = relaxed_llm;
  annotations["embedder"] = relaxed_embedder;
  nb::dict ns;
  // The default comes from the relaxed class too, so a configuration that omits the section still
  // gets an instance of it.
  ns["llm"] = field(nb::arg("description") = "Configuration for the language model",
                    nb::arg("default_factory") = relaxed_llm);
  ns["embedder"] = field(nb::arg("description") = "Configuration for the embedding model",
                         nb::arg("default_factory") = relaxed_embedder);
  nb::object cls = host::make_model("VornInferenceMemoryConfig", nb::make_tuple(memory_config),
                                    annotations, ns, kModule);
  cls.attr("__qualname__") = std::string(kBuildConfigQualname) + "VornInferenceMemoryConfig";
  return cls;
}

// Swaps MemoryConfig in both modules that hold a reference to it. mem0.memory.main has a name of
// its own, so replacing the one in mem0.configs.base would not reach code that looks it up there.
nb::object install_memory_config_patch() {
  nb::object base_module = host::import("mem0.configs.base");
  nb::object base_binding = base_module.attr("MemoryConfig");
  nb::object main_module = host::import("mem0.memory.main");
  // Built while both bindings are still untouched, so a failure in building leaves the engine as
  // it was.
  nb::object relaxed = build_memory_config_class();
  // The two bindings are recorded separately, since they need not be the same object at this
  // point.
  nb::object stash = this_module().attr("_MemoryConfigPatchStash")(
      base_binding, main_module.attr("MemoryConfig"));
  base_module.attr("MemoryConfig") = relaxed;
  try {
    main_module.attr("MemoryConfig") = relaxed;
  } catch (...) {
    // If the second assignment fails, the first is reversed here, because the caller never gets
    // the record.
    roll_back({[&] { base_module.attr("MemoryConfig") = base_binding; }});
    throw;
  }
  return stash;
}

void restore_memory_config_references(nb::handle stash) {
  // Each module gets back the object that was recorded for it, not one shared value.
  host::import("mem0.configs.base").attr("MemoryConfig") = stash.attr("configs_base_memory_config");
  host::import("mem0.memory.main").attr("MemoryConfig") = stash.attr("memory_main_memory_config");
}

// --- the inference-provider layer ----------------------------------------------------------------

// All of the layer or none of it: a step that fails undoes the steps before it, because a layer
// that fails is never recorded and so could never be restored later.
nb::object install_vorn_inference_layer() {
  nb::str key(kVornInferenceProvider);
  nb::tuple entries = install_vorn_inference_factories();
  nb::object llm_stash = entries[0];
  nb::object embedder_stash = entries[1];
  std::vector<std::function<void()>> undo{
      [&] { restore_factory_provider_entry(factory("LlmFactory"), key, llm_stash); },
      [&] { restore_factory_provider_entry(factory("EmbedderFactory"), key, embedder_stash); }};
  try {
    nb::object memory_config = install_memory_config_patch();
    undo.push_back([&] { restore_memory_config_references(memory_config); });
    nb::object kept_create = install_embedder_create_override();
    // The arguments are positional and have to follow the field order given to
    // _VornInferencePatchStash in bind_records.
    return this_module().attr("_VornInferencePatchStash")(llm_stash, embedder_stash,
                                                           memory_config, kept_create);
  } catch (...) {
    roll_back(undo);
    throw;
  }
}

// Runs every step even when one fails, so one broken surface does not keep the others patched;
// the first failure is raised afterwards.
class StepRunner {
 public:
  // A success does not clear the failure mark, so a caller that asks last_failed after each step
  // has to call reset_last in between, as uninstall_patches does.
  void run(const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      // Later failures are swallowed: only the first is kept, and rethrow_first raises that one.
      if (!first_) first_ = std::current_exception();
      failed_ = true;
    }
  }
  bool last_failed() const { return failed_; }
  void reset_last() { failed_ = false; }
  void rethrow_first() const {
    // Does nothing when no step has failed, so callers can end with it unconditionally.
    if (first_) std::rethrow_exception(first_);
  }

 private:
  // Null until a step fails. reset_last leaves it alone, so the first failure survives to the end
  // of the sequence.
  std::exception_ptr first_;
  // Set by a failing step and cleared only by reset_last.
  bool failed_ = false;
};

// Reads just four fields by name, so it accepts the layer's own record as well as the module-wide
// one, which carries the same names; uninstall_patches passes the latter. Fields that are None are
// skipped, so a record without this layer makes the call a no-op.
void restore_vorn_inference_layer(nb::handle stash) {
  nb::str key(kVornInferenceProvider);
  StepRunner steps;
  nb::object llm = stash.attr("llm_provider");
  if (!llm.is_none())
    steps.run([&] { restore_factory_provider_entry(factory("LlmFactory"), key, llm); });
  nb::object embedder = stash.attr("embedder_provider");
  if (!embedder.is_none())
    steps.run([&] { restore_factory_provider_entry(factory("EmbedderFactory"), key, embedder); });
  nb::object memory_config = stash.attr("memory_config");
  if (!memory_config.is_none()) steps.run([&] { restore_memory_config_references(memory_config); });
  nb::object create = stash.attr("embedder_create");
  if (!create.is_none()) steps.run([&] { restore_embedder_create(create); });
  // Comes after the four steps, so a failure in one of them does not keep the others from being
  // restored.
  steps.rethrow_first();
}

// --- custom fact-extraction prompt on add --------------------------------------------------------

// An engine constant that may be missing from the installed engine: null when the module or the
// name cannot be had.
nb::object optional_engine_attr(const char* module, const char* name) {
  try {
    return host::import_attr(module, name);
  } catch (nb::python_error& e) {
    // Only a missing module or name counts as absent. An engine module that fails for another
    // reason still raises.
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return nb::object();
    throw;
  }
}

// Prefers the template constant and falls back to the other prompt constant. A null result tells
// the caller to use the custom prompt without any engine text.
nb::object extraction_template() {
  nb::object tpl =
      optional_engine_attr("mem0.configs.prompts", "USER_MEMORY_EXTRACTION_TEMPLATE_PROMPT");
  if (tpl.is_valid()) return tpl;
  try {
    return host::import_attr("mem0.configs.prompts", "USER_MEMORY_EXTRACTION_PROMPT");
  } catch (nb::python_error&) {
    // The fallback is forgiving: a Python error of whatever kind here reads as no template.
    return nb::object();
  }
}

// A null result means the engine offers no such value; the caller then treats no memory type as
// procedural.
nb::object procedural_memory_type() {
  try {
    return host::import_attr("mem0.configs.enums", "MemoryType").attr("PROCEDURAL").attr("value");
  } catch (nb::python_error&) {
    return nb::object();
  }
}

// Stores the prompt on the memory instance, and on its config if there is one, before the engine's
// add runs. The engine text is appended unless the prompt already contains it: prompt "P" with
// template "T" becomes "P", a line break and "T", while "P T" is stored unchanged.
void set_custom_fact_extraction_prompt(nb::handle instance, nb::handle prompt,
                                       nb::handle memory_type) {
  // Without a prompt, neither the instance nor its config is touched.
  if (prompt.is_none() || !host::truthy(prompt)) return;
  nb::object procedural = procedural_memory_type();
  nb::object tpl = extraction_template();
  // Procedural memories are left out, so the prompt given with such an add is not stored.
  if (procedural.is_valid() && memory_type.equal(procedural)) return;
  nb::object effective = nb::borrow(prompt);
  if (tpl.is_valid() && host::truthy(tpl)) {
    std::string text = host::str(prompt);
    std::string tpl_text = host::str(tpl);
    if (text.find(tpl_text) == std::string::npos) {
      std::string composed = text + "\n" + tpl_text;
      // The length is passed along, so text with an embedded null character is not cut short.
      effective = nb::str(composed.data(), composed.size());
    }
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
  // Copying into a new dict accepts mappings of other types and keeps the caller's own untouched.
  // Keys that the engine's add does not declare are dropped without an error.
  for (auto [key, value] : nb::borrow<nb::dict>(builtin("dict")(kwargs)))
    if (PyUnicode_Check(key.ptr()) && contains(declared, host::str(key))) kept[key] = value;
  // The instance and the messages go by position, the remaining values by name.
  return callable(self_arg, messages, **kept);
}

// The wrappers' parameters after `self` and `messages`, in forwarding order.
constexpr const char* kAddKeywords[] = {"user_id", "agent_id", "run_id",  "metadata",
                                        "infer",   "memory_type", "prompt", "llm"};
// The sync wrapper uses the first seven names; the async one takes one more, llm. That is why llm
// has to stay last in the list.
constexpr size_t kSyncKeywordCount = 7;
// Argument slots 0 and 1 hold self and messages, and prompt has index 6 in kAddKeywords, which
// makes slot 8. Reordering the list means adjusting this number.
constexpr size_t kPromptSlot = 2 + 6;
// In the same way, memory_type has index 5 and so sits in slot 7.
constexpr size_t kMemoryTypeSlot = 2 + 5;

// Declares the parameters in the slot order that add_keywords and the two slot constants rely on.
std::vector<host::Param> add_wrapper_params(size_t keyword_count) {
  std::vector<host::Param> params{bd::arg("self"), bd::arg("messages")};
  for (size_t i = 0; i < keyword_count; ++i) {
    bool infer = std::string_view(kAddKeywords[i]) == "infer";
    // Only infer defaults to true; the others default to None. All of them are keyword-only, which
    // assert_signature_params does not look at, as it compares names.
    params.push_back(bd::kwonly(kAddKeywords[i], infer ? nb::object(nb::bool_(true)) : nb::none()));
  }
  return params;
}

nb::dict add_keywords(const host::Args& a, size_t keyword_count) {
  nb::dict kw;
  // The reverse of add_wrapper_params: keyword i is found in slot 2 + i. Values the caller left
  // out are passed on as the wrapper's defaults.
  for (size_t i = 0; i < keyword_count; ++i) kw[kAddKeywords[i]] = a[2 + i];
  return kw;
}

// Parameters are taken by value so that they live in the coroutine frame; references to the
// calling lambda's arguments would not outlast its return.
host::Coro async_add_body(nb::object stash, Names declared, host::Args a) {
  set_custom_fact_extraction_prompt(a[0], a[kPromptSlot], a[kMemoryTypeSlot]);
  // The engine method is read from the record when the body runs. The prompt is set before this
  // call, so the engine's add finds it on the instance.
  nb::object pending = call_with_supported_kwargs(
      stash.attr("async_add"), declared, a[0], a[1], add_keywords(a, kSyncKeywordCount + 1));
  nb::object result = co_await std::move(pending);
  co_return result;
}

// Gives a wrapper the identity of the engine method it replaces, so introspection of the engine
// class (and the surface check of a later install) still describes the engine's add.
void take_identity(nb::handle wrapper, nb::handle original) {
  host::import_attr("functools", "update_wrapper")(wrapper, original);
  // States the signature outright, so introspection reports the engine's parameters and not the
  // wrapper's keyword-only list.
  wrapper.attr("__signature__") = host::import_attr("inspect", "signature")(original);
}

// Wraps add on both engine classes and stores the methods it displaces in the given record. The
// wrappers keep using that record afterwards, so its two add fields have to stay filled while they
// are installed.
void patch_custom_fact_extraction_add(nb::handle stash, nb::handle sync_cls,
                                      nb::handle async_cls) {
  stash.attr("sync_add") = sync_cls.attr("add");
  stash.attr("async_add") = async_cls.attr("add");
  nb::object sync_original = stash.attr("sync_add");
  nb::object async_original = stash.attr("async_add");
  // Taken from the engine's methods before they are replaced; these names decide which keywords
  // the wrappers forward.
  Names sync_declared = parameter_names(sync_original);
  Names async_declared = parameter_names(async_original);

  // An owning reference for the lambdas: the wrappers may be called long after the handle passed
  // in here has gone.
  nb::object record = nb::borrow(stash);
  nb::object sync_wrapper = host::make_function(
      bd::spec(kModule, "sync_add", "", add_wrapper_params(kSyncKeywordCount)),
      [record, sync_declared](host::Args& a) -> nb::object {
        set_custom_fact_extraction_prompt(a[0], a[kPromptSlot], a[kMemoryTypeSlot]);
        return call_with_supported_kwargs(record.attr("sync_add"), sync_declared, a[0], a[1],
                                          add_keywords(a, kSyncKeywordCount));
      });
  nb::object async_wrapper = host::make_async_function(
      bd::spec(kModule, "async_add", "", add_wrapper_params(kSyncKeywordCount + 1)),
      [record, async_declared](host::Args& a) {
        return async_add_body(record, async_declared, a);
      });
  // Done before either class is changed, so a failure here leaves both engine methods in place.
  take_identity(sync_wrapper, sync_original);
  take_identity(async_wrapper, async_original);

  sync_cls.attr("add") = sync_wrapper;
  try {
    async_cls.attr("add") = async_wrapper;
  } catch (...) {
    // Undoes the sync half when the async class refuses the assignment, so the two classes do not
    // end up with different behaviour.
    roll_back({[&] { sync_cls.attr("add") = sync_original; }});
    throw;
  }
}

// --- nested metadata filters ---------------------------------------------------------------------

void require_condition_mapping(nb::handle value) {
  // The message names the type of the offending value, not its contents.
  if (!is_mapping(value))
    raise_error(PyExc_TypeError, "Metadata filter conditions must be mappings, got " +
                                     client_support::type_name(value));
}

bool is_filter_operator(nb::handle op) {
  // A key that is not a string is no operator, so it leads to the same refusal as an unknown name.
  if (!PyUnicode_Check(op.ptr())) return false;
  for (const std::string& name : metadata_filter_operators())
    if (is_text(op, name.c_str())) return true;
  return false;
}

// Entry by entry; a later entry replaces the whole value under its key.
void merge_into(nb::handle target, nb::handle source) {
  for (auto [key, value] : nb::borrow<nb::dict>(source)) target[key] = value;
}

// Turns one filter entry into flat form. {"price": {"gte": 1, "lte": 5}} keeps both operators
// under price, a plain value stays as it is, and {"metadata": {"lang": "en"}} becomes {"lang":
// "en"}. The result is a new dict; the input is not changed.
nb::dict process_condition(nb::handle key, nb::handle condition) {
  nb::dict out;
  if (is_text(key, "metadata") && is_mapping(condition)) {
    for (nb::handle item : items_of(condition))
      merge_into(out, process_condition(item[0], item[1]));
    return out;
  }
  // A value that is not a mapping is passed on unchanged, lists and None included.
  if (!is_mapping(condition)) {
    out[key] = is_text(condition, "*") ? nb::str("*") : nb::borrow(condition);
    return out;
  }
  for (nb::handle item : items_of(condition)) {
    nb::handle op = item[0];
    // A nested mapping is allowed only under the metadata key. Elsewhere its keys have to be
    // operators, so {"user": {"name": "x"}} is refused with name as the unsupported operator.
    if (!is_filter_operator(op))
      raise_error(PyExc_ValueError, "Unsupported metadata filter operator: " + host::str(op));
    // Created when the first operator is met, so an empty mapping of operators contributes no
    // entry at all.
    if (!out.contains(key)) out[key] = nb::dict();
    nb::object ops = out[key];
    ops[op] = item[1];
  }
  return out;
}

// Flattens the branches into the surrounding dict, where entries stand side by side: [{"a": 1},
// {"b": 2}] becomes {"a": 1, "b": 2}. An empty list is accepted and adds nothing, unlike with OR
// and NOT.
void merge_and(nb::handle processed, nb::handle value) {
  if (!PyList_Check(value.ptr()))
    raise_error(PyExc_ValueError, "AND operator requires a list of conditions");
  for (nb::handle branch : nb::borrow<nb::list>(value)) {
    require_condition_mapping(branch);
    for (nb::handle item : items_of(branch))
      merge_into(processed, process_condition(item[0], item[1]));
  }
}

// Keeps the branches apart: each becomes its own flat dict in a list stored under the target key.
// [{"a": 1}, {"b": {"gt": 2}}] for OR ends up as that same list under $or. The refusal text is
// supplied by the caller and covers both a wrong type and an empty list.
void merge_branches(nb::handle processed, nb::handle value, const char* target,
                    const char* refusal) {
  if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0)
    raise_error(PyExc_ValueError, refusal);
  nb::list branches;
  // The list is stored before it is filled. Both names refer to the same Python list, so the
  // branches appended below appear in the result.
  processed[target] = branches;
  for (nb::handle branch : nb::borrow<nb::list>(value)) {
    require_condition_mapping(branch);
    // A new dict per branch keeps equal keys in different branches from overwriting each other.
    nb::dict flat;
    for (nb::handle item : items_of(branch)) merge_into(flat, process_condition(item[0], item[1]));
    branches.append(flat);
  }
}

void merge_or(nb::handle processed, nb::handle value) {
  merge_branches(processed, value, "$or", "OR operator requires a non-empty list of conditions");
}
void merge_not(nb::handle processed, nb::handle value) {
  merge_branches(processed, value, "$not", "NOT operator requires a non-empty list of conditions");
}

// Walks the top level once and sends each entry to the logic for its key. The three logical names
// have to be upper case; another spelling is handled as an ordinary field name. For example,
// {"AND": [{"x": 1}], "metadata": {"y": 2}} gives {"x": 1, "y": 2}.
nb::dict compat_process_metadata_filters(nb::handle metadata_filters) {
  require_condition_mapping(metadata_filters);
  nb::dict result;
  for (nb::handle item : items_of(metadata_filters)) {
    nb::handle key = item[0];
    if (is_text(key, "AND")) {
      merge_and(result, item[1]);
    } else if (is_text(key, "OR")) {
      merge_or(result, item[1]);
    } else if (is_text(key, "NOT")) {
      merge_not(result, item[1]);
    } else {
      merge_into(result, process_condition(key, item[1]));
    }
  }
  return result;
}

void patch_nested_metadata_filters(nb::handle stash, nb::handle sync_cls, nb::handle async_cls) {
  // Both engine methods are recorded before either is replaced; restore_mem0_main and
  // filters_method_to_check read them from here.
  stash.attr("sync_process_metadata_filters") = sync_cls.attr("_process_metadata_filters");
  stash.attr("async_process_metadata_filters") = async_cls.attr("_process_metadata_filters");
  // Both classes get the same object, taken from the module attribute, so a later compatibility
  // check can recognise it by identity.
  nb::object replacement = this_module().attr("_compat_process_metadata_filters");
  sync_cls.attr("_process_metadata_filters") = replacement;
  try {
    async_cls.attr("_process_metadata_filters") = replacement;
  } catch (...) {
    roll_back({[&] {
      sync_cls.attr("_process_metadata_filters") = stash.attr("sync_process_metadata_filters");
    }});
    throw;
  }
}

// --- the engine-method layer ---------------------------------------------------------------------

nb::object install_mem0_main_patches(nb::handle options) {
  bool prompt = host::truthy(options.attr("enable_custom_fact_extraction_prompt"));
  bool filters = host::truthy(options.attr("enable_nested_metadata_filters"));
  // None means there is nothing to record, so the layer still counts as not installed and a later
  // install with a switch turned on can add it.
  if (!prompt && !filters) return nb::none();
  nb::object memory = host::import_attr("mem0.memory.main", "Memory");
  nb::object async_memory = host::import_attr("mem0.memory.main", "AsyncMemory");
  // Its fields start as None, and only the patched methods are filled in, which tells
  // restore_mem0_main what to leave alone.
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
  // Runs its step at once, so the references it captures are valid for as long as they are used. A
  // field that is None belongs to a method that was not patched.
  auto put_back = [&](nb::handle cls, const char* attr, const char* field) {
    nb::object recorded = stash.attr(field);
    if (!recorded.is_none()) steps.run([&] { nb::setattr(cls, attr, recorded); });
  };
  put_back(memory, "add", "sync_add");
  put_back(async_memory, "add", "async_add");
  put_back(memory, "_process_metadata_filters", "sync_process_metadata_filters");
  put_back(async_memory, "_process_metadata_filters", "async_process_metadata_filters");
  // Raised after the four attempts, so one failing assignment does not stop the others.
  steps.rethrow_first();
}

// --- install lifecycle ---------------------------------------------------------------------------

// Holds the module's patch lock; the host lock releases the GIL while it waits.
class PatchLock {
 public:
  // If acquire raises, the object was never constructed and its destructor does not run, so a lock
  // that is not held is not released.
  explicit PatchLock(nb::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~PatchLock() {
    // An exception must not leave a destructor, least of all while another one is unwinding the
    // stack.
    try {
      lock_.attr("release")();
    } catch (...) {
      // Releasing a lock we hold does not fail; nothing sensible to do if it did.
    }
  }
  // A copy would release the same lock a second time.
  PatchLock(const PatchLock&) = delete;
  PatchLock& operator=(const PatchLock&) = delete;

 private:
  // Holds the lock object itself, so the release goes to the one that was acquired even if the
  // module attribute is replaced in between.
  nb::object lock_;
};

// These names exist both in the layer's own record and in the module-wide one. Install copies them
// across by name and uninstall sets them back to None, so a field added to the layer belongs in
// both records and here.
constexpr const char* kInferenceLayerFields[] = {"llm_provider", "embedder_provider",
                                                 "memory_config", "embedder_create"};

// Layer operations are reached through the module, so one swapped on it is the one that runs.
nb::object layer_op(nb::handle module, const char* name) { return module.attr(name); }

void install_patches(nb::handle config, nb::handle options) {
  nb::object module = this_module();
  // Runs on every install, ahead of the lock and of any change, so an incompatible engine is
  // refused while nothing new has been patched.
  layer_op(module, "assert_mem0_sdk_patch_compatibility")();
  nb::object opts = host::truthy(options) ? nb::borrow(options) : default_options();
  nb::object store = extract_provider(config, "vector_store");
  // The memory_store section counts only if vector_store names no provider. A different provider
  // in vector_store therefore hides an elasticsearch memory_store.
  if (store.is_none()) store = extract_provider(config, "memory_store");
  nb::object llm = extract_provider(config, "llm");
  nb::object embedder = extract_provider(config, "embedder");

  // The attribute is a plain threading.Lock, which is not reentrant: a layer operation called
  // below must not itself install or uninstall patches.
  PatchLock guard(module.attr("_patch_lock"));
  nb::object stash = module.attr("_stash");
  if (stash.is_none()) {
    stash = module.attr("_SDKCompatPatchStash")();
    // Published before the first layer goes in, and each layer is recorded as soon as it returns.
    // If a later one raises, the earlier ones can still be found and undone by uninstall_patches.
    module.attr("_stash") = stash;
  }
  // The None test makes the step run once: a second install must not capture the override as if it
  // were the engine's entry.
  if (is_text(store, kElasticsearchProvider) && stash.attr("elasticsearch_provider").is_none())
    stash.attr("elasticsearch_provider") =
        layer_op(module, "_install_elasticsearch_vector_factory_patch")();
  // The store's extension keys pass the engine's validation of the store section.
  if (is_text(store, kElasticsearchProvider) && stash.attr("elasticsearch_config").is_none())
    stash.attr("elasticsearch_config") =
        host::import_attr(kElasticsearchStoreModule, "_install_engine_config_class")();
  // Either section naming the provider brings in the whole layer, both factories and the
  // configuration class included.
  bool inference =
      is_text(llm, kVornInferenceProvider) || is_text(embedder, kVornInferenceProvider);
  // The llm_provider field stands for the layer as a whole, since the four fields are filled
  // together and cleared together.
  if (inference && stash.attr("llm_provider").is_none()) {
    nb::object layer = layer_op(module, "_install_vorn_inference_patches")();
    for (const char* field : kInferenceLayerFields)
      nb::setattr(stash, field, layer.attr(field));
  }
  // Once this layer is recorded, the options of later installs are not consulted; changing the
  // switches takes an uninstall first. With both switches off the result is None, so the layer
  // stays open.
  if (stash.attr("mem0_main").is_none())
    stash.attr("mem0_main") = layer_op(module, "_install_mem0_main_patches")(opts);
}

// Restores every recorded layer in the order of installation. A layer whose restore fails stays
// recorded (the others are restored and forgotten), so a later uninstall retries exactly it and a
// later install does not mistake a restored layer for an installed one.
void uninstall_patches() {
  nb::object module = this_module();
  PatchLock guard(module.attr("_patch_lock"));
  nb::object stash = module.attr("_stash");
  // Nothing has been installed, or the last uninstall finished, so a surplus call has no effect.
  if (stash.is_none()) return;
  StepRunner steps;

  nb::object es = stash.attr("elasticsearch_provider");
  if (!es.is_none()) {
    steps.run([&] { layer_op(module, "_restore_elasticsearch_vector_factory")(es); });
    // Cleared only after success; a layer that failed keeps its record for the next attempt.
    if (!steps.last_failed()) stash.attr("elasticsearch_provider") = nb::none();
    steps.reset_last();
  }

  nb::object es_config = stash.attr("elasticsearch_config");
  if (!es_config.is_none()) {
    steps.run([&] {
      host::import_attr(kElasticsearchStoreModule, "_restore_engine_config_class")(es_config);
    });
    if (!steps.last_failed()) stash.attr("elasticsearch_config") = nb::none();
    steps.reset_last();
  }

  // Needs no None test of its own, because the restore function skips fields that are None.
  steps.run([&] { layer_op(module, "_restore_vorn_inference_patches")(stash); });
  // The four fields are cleared as a group or kept as a group, so after a failure the next attempt
  // runs the whole layer again.
  if (!steps.last_failed())
    for (const char* field : kInferenceLayerFields)
      nb::setattr(stash, field, nb::none());
  steps.reset_last();

  nb::object main = stash.attr("mem0_main");
  if (!main.is_none()) {
    steps.run([&] { layer_op(module, "_restore_mem0_main_add_and_metadata_filters")(main); });
    if (!steps.last_failed()) stash.attr("mem0_main") = nb::none();
    steps.reset_last();
  }

  // Leaves before the line below when a step has failed, which keeps the record with its remaining
  // fields on the module.
  steps.rethrow_first();
  module.attr("_stash") = nb::none();
}

// --- binding -------------------------------------------------------------------------------------

nb::object record_class(const char* name, std::vector<host::RecordField> fields, bool frozen) {
  return host::make_record(name, fields, kModule, frozen);
}

host::RecordField required(const char* name, nb::object type = nb::object()) {
  // The null object in second place means the field has no default. A default of None is a real
  // Python object and goes through defaulted instead.
  return host::RecordField{name, nb::object(), std::move(type), nb::object()};
}
host::RecordField defaulted(const char* name, nb::object value, nb::object type = nb::object()) {
  return host::RecordField{name, std::move(value), std::move(type), nb::object()};
}

// Defines the option, manifest and record types that the other functions fetch from the module by
// name. The two types meant for callers are frozen, while the stash types stay mutable because
// install and uninstall fill and clear them.
void bind_records(nb::module_& m) {
  nb::object boolean = builtin("bool");
  nb::object text = builtin("str");
  m.attr("Mem0SDKCompatOptions") =
      record_class("Mem0SDKCompatOptions",
                   {defaulted("enable_custom_fact_extraction_prompt", nb::bool_(false), boolean),
                    defaulted("enable_nested_metadata_filters", nb::bool_(false), boolean)},
                   true);
  std::vector<host::RecordField> doc_fields;
  for (const char* f : {"patch_id", "purpose", "patched_surface", "install_condition",
                        "compatibility", "upstream_path"})
    doc_fields.push_back(required(f, text));
  m.attr("Mem0SDKPatchDocumentation") =
      record_class("Mem0SDKPatchDocumentation", doc_fields, true);

  // Created by position in capture_factory_provider_stash, so had_key has to stay in front of
  // previous.
  m.attr("_FactoryProviderStash") =
      record_class("_FactoryProviderStash", {required("had_key", boolean), required("previous")},
                   false);
  m.attr("_MemoryConfigPatchStash") = record_class(
      "_MemoryConfigPatchStash",
      {required("configs_base_memory_config"), required("memory_main_memory_config")}, false);
  // install_vorn_inference_layer also fills this one by position.
  m.attr("_VornInferencePatchStash") = record_class(
      "_VornInferencePatchStash",
      {required("llm_provider"), required("embedder_provider"), required("memory_config"),
       required("embedder_create")},
      false);
  std::vector<host::RecordField> main_fields;
  // The None defaults carry meaning: a field still at None belongs to a method that was not
  // patched.
  for (const char* f : {"sync_add", "async_add", "sync_process_metadata_filters",
                        "async_process_metadata_filters"})
    main_fields.push_back(defaulted(f, nb::none()));
  m.attr("_Mem0MainPatchStash") = record_class("_Mem0MainPatchStash", main_fields, false);
  std::vector<host::RecordField> stash_fields;
  // Has to contain the four names of kInferenceLayerFields, since install_patches sets them by
  // name on this record.
  for (const char* f : {"elasticsearch_provider", "embedder_provider", "embedder_create",
                        "llm_provider", "memory_config", "mem0_main", "elasticsearch_config"})
    stash_fields.push_back(defaulted(f, nb::none()));
  m.attr("_SDKCompatPatchStash") = record_class("_SDKCompatPatchStash", stash_fields, false);
}

void bind_constants(nb::module_& m) {
  // Copies for Python readers. The C++ code uses its own constants and literals, so assigning
  // another value to one of these attributes does not change how the patches behave.
  const std::pair<const char*, const char*> texts[] = {
      {"_PROVIDER_KEY", "provider"},
      {"_VECTOR_STORE_KEY", "vector_store"},
      {"_MEMORY_STORE_KEY", "memory_store"},
      {"_LLM_KEY", "llm"},
      {"_EMBEDDER_KEY", "embedder"},
      {"_ELASTICSEARCH_PROVIDER", kElasticsearchProvider},
      {"_ELASTICSEARCH_VECTOR_CLASS", kElasticsearchVectorClass},
      {"_VORN_INFERENCE_PROVIDER", kVornInferenceProvider},
      {"_VORN_INFERENCE_LLM_CLASS", kVornInferenceLlmClass},
      {"_VORN_INFERENCE_EMBEDDER_CLASS", kVornInferenceEmbedderClass},
      {"_INTERNAL_SDK_OPTIONS_KEY", "vorn_memory_sdk"},
      {"_DISABLE_GRAPH_KEY", "vorn_disable_mem0_graph"},
      {"_COMPAT_PROFILE_KEY", "compat_profile"},
      {"_EDITED_MAIN_PROFILE", "edited_main"},
      {"_SUPPORTED_MEM0AI_VERSION_RANGE", kSupportedRange},
      {"_VALIDATED_MEM0AI_VERSION", kValidatedVersion},
      {"_CUSTOM_INSTRUCTIONS_KEY", "custom_instructions"},
  };
  for (const auto& [name, value] : texts) m.attr(name) = value;
  m.attr("_VERSION_PART_COUNT") = 3;
  // These tuples repeat the bounds held by min_supported, v3_ceiling and v2_floor and are not
  // derived from them.
  m.attr("_MEM0_MIN_SUPPORTED_VERSION") = nb::make_tuple(0, 1, 117);
  m.attr("_MEM0_V3_VERSION_CEILING") = nb::make_tuple(3, 0, 0);
  m.attr("_MEM0_V2_VERSION_FLOOR") = nb::make_tuple(2, 0, 0);
  m.attr("_EXPECTED_MEMORY_ADD_PARAMS") = names_tuple(expected_memory_add_params());
  m.attr("_EXPECTED_ASYNC_MEMORY_ADD_PARAMS") = names_tuple(expected_async_memory_add_params());
  m.attr("_OPTIONAL_ASYNC_MEMORY_ADD_PARAMS") = names_tuple(optional_async_memory_add_params());
  m.attr("_EXPECTED_PROCESS_METADATA_FILTERS_PARAMS") =
      names_tuple(expected_process_metadata_filters_params());
  m.attr("_EXPECTED_EMBEDDER_FACTORY_CREATE_PARAMS") =
      names_tuple(expected_embedder_factory_create_params());
  m.attr("_REMOVED_V2_CONFIG_KEYS") = names_tuple(removed_v2_config_keys());
  m.attr("_LEGACY_CUSTOM_INSTRUCTION_KEYS") = names_tuple(legacy_custom_instruction_keys());

  nb::object proxy = host::import_attr("types", "MappingProxyType");
  nb::dict operators;
  // Maps each operator to itself, so the mapping serves as a lookup of accepted names.
  for (const std::string& op : metadata_filter_operators()) operators[op.c_str()] = op.c_str();
  // The proxy is a read-only view, and the dict behind it is not published, so the table cannot be
  // edited through the module.
  m.attr("_METADATA_FILTER_OPERATOR_MAP") = proxy(operators);

  nb::object typing = host::import("typing");
  nb::object any = typing.attr("Any");
  nb::object processed = typing.attr("Dict")[nb::make_tuple(builtin("str"), any)];
  m.attr("_ProcessedMetadata") = processed;
  nb::object callable = typing.attr("Callable");
  // Describes the merge helpers: they take the processed dict and a value, change the dict in
  // place and return None.
  m.attr("_MergeCompatMetadataFn") =
      callable[nb::make_tuple(nb::make_tuple(processed, any), nb::none())];
  m.attr("_EmbedderFactoryCreateFn") =
      callable[nb::make_tuple(nb::make_tuple(any, builtin("str"), any, any), any)];
}

// Structural types the layer code relies on, as typing protocols.
void bind_protocols(nb::module_& m) {
  nb::object protocol = host::import_attr("typing", "Protocol");
  nb::object any = host::import_attr("typing", "Any");
  nb::object dict_of = host::import_attr("typing", "Dict");

  nb::dict registry_ns;
  nb::dict registry_ann;
  registry_ann["provider_to_class"] = dict_of[nb::make_tuple(builtin("str"), any)];
  // A class built by a call has no body for Python to collect annotations from, so they are put
  // into the namespace by hand.
  registry_ns["__annotations__"] = registry_ann;
  m.attr("_SupportsProviderRegistry") = host::make_class(
      "_SupportsProviderRegistry", nb::make_tuple(protocol), registry_ns, kModule);

  nb::dict fields_ns;
  nb::dict fields_ann;
  fields_ann["model_fields"] = dict_of[nb::make_tuple(builtin("str"), any)];
  fields_ns["__annotations__"] = fields_ann;
  m.attr("_SupportsModelFields") =
      host::make_class("_SupportsModelFields", nb::make_tuple(protocol), fields_ns, kModule);

  nb::dict dump_ns;
  // A placeholder body: the protocol describes the shape of a method, and this function returns
  // None if it is called.
  dump_ns["model_dump"] = host::make_function(
      bd::spec(kModule, "model_dump", "", {bd::arg("self")}, "_SupportsModelDump.model_dump"),
      [](host::Args&) -> nb::object { return nb::none(); });
  m.attr("_SupportsModelDump") =
      host::make_class("_SupportsModelDump", nb::make_tuple(protocol), dump_ns, kModule);
}

// Adapts a void helper to the bound-function shape, which has to return an object. An exception
// from the helper passes straight through.
nb::object none_after(const std::function<void()>& f) {
  f();
  return nb::none();
}

// Publishes one function as a module attribute. Replacing that attribute affects callers that look
// it up through the module, such as layer_op; C++ helpers that call each other directly are not
// redirected.
void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl) {
  m.attr(name) =
      host::make_function(bd::spec(kModule, name, doc, std::move(params)), std::move(impl));
}

void bind_resolution(nb::module_& m) {
  fn(m, "_get_installed_mem0ai_version", "The installed version of the mem0ai distribution.", {},
     [](host::Args&) -> nb::object { return nb::str(installed_mem0ai_version().c_str()); });
  fn(m, "_version_key", "The first three numeric parts of a version, zeros appended.",
     {bd::arg("raw_version")},
     [](host::Args& a) -> nb::object { return version_key_tuple(host::str(a[0])); });
  fn(m, "is_mem0ai_v2_or_newer", "Whether the engine version is 2.0.0 or newer.",
     {bd::opt("installed_version")},
     [](host::Args& a) -> nb::object { return nb::bool_(v2_or_newer(a[0])); });
  fn(m, "resolve_sdk_compat_config",
     "The configuration the engine receives and the switches of the engine-method patches.",
     {bd::arg("config")}, [](host::Args& a) -> nb::object { return resolve_config(a[0]); });
  fn(m, "_resolve_v2_sdk_compat_config", "", {bd::arg("config")},
     [](host::Args& a) -> nb::object { return resolve_v2_config(a[0]); });
  fn(m, "_copy_legacy_custom_instruction", "", {bd::arg("sanitized")},
     [](host::Args& a) { return none_after([&] { copy_legacy_custom_instruction(a[0]); }); });
  fn(m, "_remove_config_keys", "", {bd::arg("sanitized"), bd::arg("keys")},
     [](host::Args& a) { return none_after([&] { remove_config_keys(a[0], a[1]); }); });
  fn(m, "_resolve_legacy_sdk_compat_config_without_options", "",
     {bd::arg("config"), bd::arg("disable_graph")}, [](host::Args& a) -> nb::object {
       return resolve_legacy_without_options(a[0], host::truthy(a[1]));
     });
  fn(m, "_compat_options_from_raw_options", "", {bd::arg("raw_options")},
     [](host::Args& a) -> nb::object { return options_from_raw(a[0]); });
  // disable_graph is keyword-only here, unlike in the function bound just before the options
  // helper.
  fn(m, "_sanitize_legacy_sdk_config", "", {bd::arg("config"), bd::kwonly("disable_graph")},
     [](host::Args& a) -> nb::object { return sanitize_legacy_config(a[0], host::truthy(a[1])); });
}

void bind_checks(nb::module_& m) {
  fn(m, "assert_mem0_sdk_patch_compatibility",
     "Refuse an engine whose version or patched surfaces the patches cannot handle.", {},
     [](host::Args&) { return none_after(assert_compatibility); });
  fn(m, "_assert_mem0ai_version_supported", "", {bd::arg("installed_version")},
     [](host::Args& a) { return none_after([&] { assert_version_supported(host::str(a[0])); }); });
  fn(m, "_assert_factory_provider_mapping", "", {bd::arg("factory"), bd::arg("name")},
     [](host::Args& a) {
       return none_after([&] { assert_factory_provider_mapping(a[0], host::str(a[1])); });
     });
  fn(m, "_assert_signature_params", "",
     {bd::arg("name"), bd::arg("callable_obj"), bd::arg("expected"),
      bd::opt("optional_params", nb::tuple())},
     [](host::Args& a) {
       // The expected names may come from Python as any iterable of strings; names_of turns both
       // lists into the C++ form.
       return none_after([&] {
         assert_signature_params(host::str(a[0]), a[1], names_of(a[2]), names_of(a[3]));
       });
     });
  fn(m, "_assert_memory_config_surface", "", {bd::arg("memory_config_cls")},
     [](host::Args& a) { return none_after([&] { assert_memory_config_surface(a[0]); }); });
  fn(m, "_compatibility_note", "", {bd::arg("requirement")}, [](host::Args& a) -> nb::object {
    return nb::str(compatibility_note(host::str(a[0])).c_str());
  });

  // Taken from the module, so bind_records has to have run before this function.
  nb::object row_cls = m.attr("Mem0SDKPatchDocumentation");
  nb::list rows;
  // The requirement text is expanded by compatibility_note on the way, so the manifest's
  // compatibility field also states the supported range.
  for (const PatchRow& r : patch_rows())
    rows.append(row_cls(r.patch_id, r.purpose, r.patched_surface, r.install_condition,
                        compatibility_note(r.requirement), r.upstream_path));
  m.attr("_MEM0_SDK_PATCHES") = nb::tuple(rows);
  fn(m, "get_mem0_sdk_patch_manifest", "The six engine patches, what they change and why.", {},
     [](host::Args&) -> nb::object { return this_module().attr("_MEM0_SDK_PATCHES"); });
}

void bind_providers(nb::module_& m) {
  fn(m, "_extract_provider", "", {bd::arg("config"), bd::arg("section_key")},
     [](host::Args& a) -> nb::object {
       return extract_provider(a[0], host::str(a[1]).c_str());
     });
  fn(m, "_capture_factory_provider_stash", "", {bd::arg("factory"), bd::arg("provider_key")},
     [](host::Args& a) -> nb::object { return capture_factory_provider_stash(a[0], a[1]); });
  fn(m, "_install_factory_provider_override", "",
     {bd::arg("factory"), bd::arg("provider_key"), bd::arg("provider_value")},
     [](host::Args& a) -> nb::object {
       return install_factory_provider_override(a[0], a[1], a[2]);
     });
  fn(m, "_restore_mem0_factory_provider_entry", "",
     {bd::arg("factory"), bd::arg("provider_key"), bd::arg("stash")}, [](host::Args& a) {
       return none_after([&] { restore_factory_provider_entry(a[0], a[1], a[2]); });
     });
  fn(m, "_install_elasticsearch_vector_factory_patch", "", {},
     [](host::Args&) -> nb::object { return install_elasticsearch_override(); });
  fn(m, "_restore_elasticsearch_vector_factory", "", {bd::arg("stash")}, [](host::Args& a) {
    return none_after([&] {
      // The key is fixed here, so the stash has to be one captured for the elasticsearch entry.
      restore_factory_provider_entry(factory("VectorStoreFactory"), nb::str(kElasticsearchProvider),
                                     a[0]);
    });
  });
  fn(m, "_install_vorn_inference_factory_patches", "", {},
     [](host::Args&) -> nb::object { return install_vorn_inference_factories(); });
  fn(m, "_restore_vorn_inference_llm_factory", "", {bd::arg("stash")}, [](host::Args& a) {
    return none_after([&] {
      restore_factory_provider_entry(factory("LlmFactory"), nb::str(kVornInferenceProvider), a[0]);
    });
  });
  fn(m, "_restore_vorn_inference_embedder_factory", "", {bd::arg("stash")}, [](host::Args& a) {
    return none_after([&] {
      restore_factory_provider_entry(factory("EmbedderFactory"), nb::str(kVornInferenceProvider),
                                     a[0]);
    });
  });
  fn(m, "_install_vorn_inference_patches", "", {},
     [](host::Args&) -> nb::object { return install_vorn_inference_layer(); });
  fn(m, "_restore_vorn_inference_patches", "", {bd::arg("stash")},
     [](host::Args& a) { return none_after([&] { restore_vorn_inference_layer(a[0]); }); });
  fn(m, "_install_vorn_inference_embedder_factory_create_patch", "", {},
     [](host::Args&) -> nb::object { return install_embedder_create_override(); });
  fn(m, "_restore_embedder_factory_create", "", {bd::arg("kept")},
     [](host::Args& a) { return none_after([&] { restore_embedder_create(a[0]); }); });
  fn(m, "_build_vorn_inference_memory_config_class", "", {},
     [](host::Args&) -> nb::object { return build_memory_config_class(); });
  fn(m, "_install_vorn_inference_memory_config_patch", "", {},
     [](host::Args&) -> nb::object { return install_memory_config_patch(); });
  fn(m, "_restore_memory_config_references", "", {bd::arg("stash")},
     [](host::Args& a) { return none_after([&] { restore_memory_config_references(a[0]); }); });
}

void bind_engine_methods(nb::module_& m) {
  fn(m, "_install_mem0_main_patches", "", {bd::arg("options")},
     [](host::Args& a) -> nb::object { return install_mem0_main_patches(a[0]); });
  fn(m, "_patch_mem0_main_custom_fact_extraction_add", "",
     {bd::arg("stash"), bd::arg("sync_memory_cls"), bd::arg("async_memory_cls")},
     [](host::Args& a) {
       return none_after([&] { patch_custom_fact_extraction_add(a[0], a[1], a[2]); });
     });
  fn(m, "_patch_mem0_main_nested_metadata_filters", "",
     {bd::arg("stash"), bd::arg("sync_memory_cls"), bd::arg("async_memory_cls")},
     [](host::Args& a) {
       return none_after([&] { patch_nested_metadata_filters(a[0], a[1], a[2]); });
     });
  fn(m, "_call_with_supported_kwargs", "",
     {bd::arg("callable_obj"), bd::arg("signature_obj"), bd::arg("self_arg"), bd::arg("messages"),
      bd::arg("kwargs")},
     [](host::Args& a) -> nb::object {
       nb::object sig = a[1];
       // Accepts either a signature object or a plain sequence of names, so a caller need not
       // build a signature to use the filter.
       Names declared = nb::hasattr(sig, "parameters") ? names_of(sig.attr("parameters"))
                                                       : names_of(sig);
       return call_with_supported_kwargs(a[0], declared, a[2], a[3], a[4]);
     });
  fn(m, "_set_custom_fact_extraction_prompt", "",
     {bd::arg("instance"), bd::arg("prompt"), bd::arg("memory_type")}, [](host::Args& a) {
       return none_after([&] { set_custom_fact_extraction_prompt(a[0], a[1], a[2]); });
     });
  // The function is assigned to engine classes as a method, so the instance arrives first. It is
  // not used, which is why only the second argument is passed on.
  fn(m, "_compat_process_metadata_filters",
     "Flatten nested metadata selectors and keep AND/OR/NOT clauses of an engine filter tree.",
     {bd::arg("_self"), bd::arg("metadata_filters")},
     [](host::Args& a) -> nb::object { return compat_process_metadata_filters(a[1]); });
  fn(m, "_compat_process_metadata_condition", "", {bd::arg("key"), bd::arg("condition")},
     [](host::Args& a) -> nb::object { return process_condition(a[0], a[1]); });
  fn(m, "_merge_compat_metadata_and", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_and(a[0], a[1]); }); });
  fn(m, "_merge_compat_metadata_or", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_or(a[0], a[1]); }); });
  fn(m, "_merge_compat_metadata_not", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_not(a[0], a[1]); }); });
  nb::dict handlers;
  // The table is for readers of the module: compat_process_metadata_filters branches on the three
  // names itself, so a new logical operator has to be added in both places.
  handlers["AND"] = m.attr("_merge_compat_metadata_and");
  handlers["OR"] = m.attr("_merge_compat_metadata_or");
  handlers["NOT"] = m.attr("_merge_compat_metadata_not");
  m.attr("_COMPAT_METADATA_TOP_LEVEL_HANDLERS") =
      host::import_attr("types", "MappingProxyType")(handlers);
}

void bind_lifecycle(nb::module_& m) {
  fn(m, "install_sdk_compat_patches",
     "Install each engine patch layer the configuration and options call for, once.",
     {bd::opt("config"), bd::opt("options")},
     [](host::Args& a) { return none_after([&] { install_patches(a[0], a[1]); }); });
  fn(m, "uninstall_sdk_compat_patches", "Restore every recorded engine patch layer.", {},
     [](host::Args&) { return none_after(uninstall_patches); });
  fn(m, "_restore_mem0_main_add_and_metadata_filters", "", {bd::arg("stash")},
     [](host::Args& a) { return none_after([&] { restore_mem0_main(a[0]); }); });

  // A context manager that only stores its arguments when created; the patching happens on entry
  // and the restoring on exit.
  bd::ClassBuilder guard("_SDKCompatPatchGuard", kModule);
  guard.slots({"config", "options"})
      .method("__init__", {bd::arg("self"), bd::opt("config"), bd::opt("options")},
              [](host::Args& a) -> nb::object {
                a[0].attr("config") = a[1];
                a[0].attr("options") = a[2];
                return nb::none();
              })
      .method("__enter__", {bd::arg("self")},
              [](host::Args& a) -> nb::object {
                // Goes through the module attribute, so a replaced install function is the one
                // that runs.
                this_module().attr("install_sdk_compat_patches")(a[0].attr("config"),
                                                                 a[0].attr("options"));
                return nb::none();
              })
      .method("__exit__", {bd::arg("self"), bd::arg("exc_type"), bd::arg("exc"), bd::arg("tb")},
              [](host::Args&) -> nb::object {
                // Installs are not counted: leaving a block restores every recorded layer,
                // whichever install put it there.
                this_module().attr("uninstall_sdk_compat_patches")();
                return nb::bool_(false);  // an error of the block passes on unchanged
              });
  m.attr("_SDKCompatPatchGuard") = guard.build("Engine patches installed around one block.");
  fn(m, "sdk_compat_patches", "Hold the engine patches around one block of work.",
     {bd::opt("config"), bd::opt("options")}, [](host::Args& a) -> nb::object {
       // Returns the guard without entering it, so nothing is patched until the with statement
       // begins.
       return this_module().attr("_SDKCompatPatchGuard")(a[0], a[1]);
     });
}

}  // namespace

void bind(nb::module_& m) {
  // The engine's factories are part of the module; without the engine it does not load.
  nb::object factories = host::import("mem0.utils.factory");
  // These attributes are what the factory helper returns later, so they have to be present before
  // a check or an install runs.
  for (const char* name : {"VectorStoreFactory", "LlmFactory", "EmbedderFactory"})
    m.attr(name) = factories.attr(name);
  // Records come first because bind_checks builds the manifest rows from one of them. The
  // functions bound afterwards look up their names only when called.
  bind_records(m);
  bind_constants(m);
  bind_protocols(m);
  bind_resolution(m);
  bind_checks(m);
  bind_providers(m);
  bind_engine_methods(m);
  bind_lifecycle(m);
  // None means that nothing is installed; install_patches creates the record on first use.
  m.attr("_stash") = nb::none();
  // One lock for the whole module, shared by install and uninstall, so the two cannot change
  // _stash at the same time.
  m.attr("_patch_lock") = host::import_attr("threading", "Lock")();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
