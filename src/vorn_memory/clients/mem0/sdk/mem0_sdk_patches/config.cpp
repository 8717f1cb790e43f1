// The installed engine version and the configuration the engine receives.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

// Read afresh on every call: a process that replaces the engine package sees the new version.
std::string installed_mem0ai_version() {
  nb::object metadata = host::import("importlib.metadata");
  try {
    return host::str(metadata.attr("version")("mem0ai"));
  } catch (nb::python_error& e) {
    // Only a missing package becomes the RuntimeError below, with the original exception kept as
    // its cause. Any other failure passes through unchanged.
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    nb::object cause = nb::borrow(e.value());
    host::raise_from(nb::handle(PyExc_RuntimeError)(
                         "mem0ai is required for Mem0 SDK compatibility patches"),
                     cause);
  }
}

// Builds a Python tuple of ints from the parsed parts. They arrive as decimal text and go through
// PyLong_FromString, so a very long run of digits cannot overflow a C++ integer.
nb::object version_key_tuple(std::string_view raw) {
  VersionKey key = VersionKey::parse(raw);
  nb::list parts;
  for (const std::string& digits : key.parts()) {
    nb::object n = nb::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    if (!n.is_valid()) throw nb::python_error();
    parts.append(n);
  }
  return nb::tuple(parts);
}

nb::object default_options() { return this_module().attr("Mem0SDKCompatOptions")(); }

nb::object make_options(bool prompt, bool filters) {
  nb::dict kw;
  kw["enable_custom_fact_extraction_prompt"] = prompt;
  kw["enable_nested_metadata_filters"] = filters;
  return host::call_kw(this_module().attr("Mem0SDKCompatOptions"), kw);
}

namespace {

// A new top-level mapping holding the caller's value objects.
nb::object shallow_copy(nb::handle config) { return builtin("dict")(config); }

}  // namespace

// Edits the mapping in place, so callers here pass a copy, not the user's config. Absent keys are
// skipped.
void remove_config_keys(nb::handle sanitized, nb::handle keys) {
  for (nb::handle key : keys) {
    if (host::contains(sanitized, key)) nb::del(sanitized[key]);
  }
}

// A truthy "custom_instructions" wins. Otherwise the first truthy legacy key, in list order,
// supplies it, so an empty string there counts as unset and is overwritten. The legacy key itself
// stays in the mapping.
void copy_legacy_custom_instruction(nb::handle sanitized) {
  if (host::truthy(lookup_or_none(sanitized, "custom_instructions"))) return;
  for (const std::string& key : legacy_custom_instruction_keys()) {
    nb::object value = lookup_or_none(sanitized, key.c_str());
    if (host::truthy(value)) {
      sanitized["custom_instructions"] = value;
      return;
    }
  }
}

nb::object resolve_v2_config(nb::handle config) {
  nb::object copy = shallow_copy(config);
  // Runs before the removal, so a legacy key that is also on the removed list can still be read.
  copy_legacy_custom_instruction(copy);
  remove_config_keys(copy, names_tuple(removed_v2_config_keys()));
  remove_config_keys(copy, nb::make_tuple("vorn_memory_sdk"));
  return copy;
}

// Key removal touches only the new top-level mapping. Nested values are still shared with the
// caller's config.
nb::object sanitize_legacy_config(nb::handle config, bool disable_graph) {
  nb::object copy = shallow_copy(config);
  remove_config_keys(copy, nb::make_tuple("vorn_memory_sdk", "vorn_disable_mem0_graph"));
  if (disable_graph) remove_config_keys(copy, nb::make_tuple("graph_store"));
  return copy;
}

nb::tuple resolve_legacy_without_options(nb::handle config, bool disable_graph) {
  // The caller's own object goes back here, not a copy, with its keys untouched.
  if (!disable_graph) return nb::make_tuple(config, default_options());
  return nb::make_tuple(sanitize_legacy_config(config, true), default_options());
}

// The "edited_main" profile only sets the default for flags that are absent. With that profile and
// enable_nested_metadata_filters set to False, the result is prompt on and filters off; without
// the profile, absent flags are off.
nb::object options_from_raw(nb::handle raw_options) {
  nb::object profile = lookup(raw_options, "compat_profile");
  bool defaults = profile.is_valid() && host::text_equals(profile, "edited_main");
  auto flag = [&](const char* key) {
    nb::object value = lookup(raw_options, key);
    return value.is_valid() ? host::truthy(value) : defaults;
  };
  bool prompt = flag("enable_custom_fact_extraction_prompt");
  bool filters = flag("enable_nested_metadata_filters");
  return make_options(prompt, filters);
}

// An empty or None version falls back to the installed one, which raises if the package is
// missing.
bool v2_or_newer(nb::handle installed_version) {
  if (host::truthy(installed_version)) return is_v2_or_newer(host::str(installed_version));
  return is_v2_or_newer(installed_mem0ai_version());
}

// Returns a (config, options) pair. A falsy config returns before the version lookup, so that path
// works without the engine installed. On version 2 or newer, the caller's "vorn_memory_sdk"
// options are dropped and the defaults apply.
nb::tuple resolve_config(nb::handle config) {
  if (!host::truthy(config)) return nb::make_tuple(config, default_options());
  if (is_v2_or_newer(installed_mem0ai_version()))
    return nb::make_tuple(resolve_v2_config(config), default_options());
  nb::object raw_options = lookup_or_none(config, "vorn_memory_sdk");
  bool disable_graph = host::truthy(lookup_or_none(config, "vorn_disable_mem0_graph"));
  if (!host::is_mapping(raw_options)) return resolve_legacy_without_options(config, disable_graph);
  nb::object options = options_from_raw(raw_options);
  return nb::make_tuple(sanitize_legacy_config(config, disable_graph), options);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
