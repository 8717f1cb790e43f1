// Host glue shared by the pieces of the engine patch module: the module itself, mapping reads,
// parameter lists, and the operations each piece offers the others.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

// The published module; operations and records are reached through it, so one swapped on the
// module is the one that runs.
nb::object this_module();
nb::handle builtin(const char* name);

[[noreturn]] void raise_runtime_error(const std::string& message);

// The value under `key`, or a null object when the mapping has no such key.
nb::object lookup(nb::handle mapping, const char* key);
nb::object lookup_or_none(nb::handle mapping, const char* key);

nb::tuple names_tuple(const Names& names);
// Texts of a sequence, as UTF-8 (any host text).
Names names_of(nb::handle sequence);
// The declared parameter names of a callable, as the host's introspection reports them.
Names parameter_names(nb::handle callable);
bool contains_name(const Names& names, const std::string& name);

// Undoes the steps of a layer that failed part-way, newest first; a failing step is logged and
// the original failure is the one that propagates.
void roll_back(const std::vector<std::function<void()>>& undo) noexcept;

// Sets `attr` on two engine objects as one step: when the second write fails, the first object
// gets its previous value back and the failure propagates.
void set_on_both(const char* attr, nb::handle first, nb::handle first_value, nb::handle second,
                 nb::handle second_value);

// Runs every step even when one fails, so one broken surface does not keep the others patched;
// the first failure is raised afterwards.
class StepRunner {
 public:
  // Whether the step completed.
  bool run(const std::function<void()>& step) {
    try {
      step();
      return true;
    } catch (...) {
      if (!first_) first_ = std::current_exception();
      return false;
    }
  }
  void rethrow_first() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// --- configuration resolution (config.cpp) ---
std::string installed_mem0ai_version();
nb::object version_key_tuple(std::string_view raw);
nb::object default_options();
nb::object make_options(bool prompt, bool filters);
void remove_config_keys(nb::handle sanitized, nb::handle keys);
void copy_legacy_custom_instruction(nb::handle sanitized);
nb::object resolve_v2_config(nb::handle config);
nb::object sanitize_legacy_config(nb::handle config, bool disable_graph);
nb::tuple resolve_legacy_without_options(nb::handle config, bool disable_graph);
nb::object options_from_raw(nb::handle raw_options);
bool v2_or_newer(nb::handle installed_version);
nb::tuple resolve_config(nb::handle config);

// --- engine surface checks (checks.cpp) ---
void assert_version_supported(const std::string& installed_version);
void assert_factory_provider_mapping(nb::handle factory, const std::string& name);
void assert_signature_params(const std::string& name, nb::handle callable, const Names& expected,
                             const Names& optional_params = {});
void assert_memory_config_surface(nb::handle memory_config_cls);
void assert_model_fields(const std::string& name, nb::handle model_cls, const Names& fields);
void assert_compatibility();
nb::object normalize_iso_timestamp_to_utc(nb::handle timestamp);

// --- provider registrations (providers.cpp) ---
nb::object factory(const char* name);
nb::object extract_provider(nb::handle config, const char* section_key);
nb::object capture_factory_provider_stash(nb::handle factory_cls, nb::handle key);
nb::object install_factory_provider_override(nb::handle factory_cls, nb::handle key,
                                             nb::handle value);
void restore_factory_provider_entry(nb::handle factory_cls, nb::handle key, nb::handle stash);
nb::object install_elasticsearch_override();
void restore_elasticsearch_override(nb::handle stash);
nb::tuple install_vorn_inference_factories();
nb::object install_embedder_create_override();
void restore_embedder_create(nb::handle kept);
nb::object build_memory_config_class();
nb::object install_memory_config_patch();
void restore_memory_config_references(nb::handle stash);
nb::object install_vorn_inference_layer();
void restore_vorn_inference_layer(nb::handle stash);

// --- engine methods (methods.cpp) ---
void set_custom_fact_extraction_prompt(nb::handle instance, nb::handle prompt,
                                       nb::handle memory_type);
nb::object call_with_supported_kwargs(nb::handle callable, const Names& declared,
                                      nb::handle self_arg, nb::handle messages, nb::handle kwargs);
void patch_custom_fact_extraction_add(nb::handle stash, nb::handle sync_cls, nb::handle async_cls);
nb::dict process_condition(nb::handle key, nb::handle condition);
void merge_and(nb::handle processed, nb::handle value);
void merge_or(nb::handle processed, nb::handle value);
void merge_not(nb::handle processed, nb::handle value);
nb::dict compat_process_metadata_filters(nb::handle metadata_filters);
void patch_nested_metadata_filters(nb::handle stash, nb::handle sync_cls, nb::handle async_cls);
nb::object install_mem0_main_patches(nb::handle options);
void restore_mem0_main(nb::handle stash);

// --- insert accounting of the engine's add (inserts.cpp) ---
void install_insert_accounting();
void restore_insert_accounting();

// --- install lifecycle (lifecycle.cpp) ---
nb::object install_patches(nb::handle config, nb::handle options);
void uninstall_patches(nb::handle claim);
// Logging filter of the library's engine builds (see OwnEngineBuild).
bool own_build_record_passes(nb::handle record) noexcept;

// --- failures the host was told of already (reported.cpp) ---
// The record again at DEBUG, traceback and all, where its logger takes DEBUG.
void relog_at_debug(nb::handle record);
// Logging filter of the engine's logger (see mark_reported_to_host).
bool reported_record_passes(nb::handle record) noexcept;

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
