// The engine patch module's host surface: its records, constants and functions.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"

#include <functional>
#include <utility>

#include "host/context_vars.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

namespace {

namespace bd = vorn_memory::detail;
using namespace glue;

// --- binding -------------------------------------------------------------------------------------

nb::object record_class(const char* name, std::vector<host::RecordField> fields, bool frozen) {
  // Each record class is created under kModule, so it reports this module as its home. With frozen
  // set, instances refuse field assignment after construction.
  return host::make_record(name, fields, kModule, frozen);
}

// The null nb::object() in the value slot means the field has no default, so the caller must
// supply it. That differs from nb::none(), which is a real default of None.
host::RecordField required(const char* name, nb::object type = nb::object()) {
  return host::RecordField{name, nb::object(), std::move(type), nb::object()};
}
// Defaults passed in here are False or None. Both are immutable, so it does no harm if instances
// of a record share one default object.
host::RecordField defaulted(const char* name, nb::object value, nb::object type = nb::object()) {
  return host::RecordField{name, std::move(value), std::move(type), nb::object()};
}

// Options and documentation rows are frozen because they are read after being built. The stash and
// claim records stay mutable, so their fields can be filled in or changed after construction.
void bind_records(nb::module_& m) {
  nb::object boolean = nb::borrow(builtin("bool"));
  nb::object text = nb::borrow(builtin("str"));
  m.attr("Mem0SDKCompatOptions") =
      record_class("Mem0SDKCompatOptions",
                   {defaulted("enable_custom_fact_extraction_prompt", nb::bool_(false), boolean),
                    defaulted("enable_nested_metadata_filters", nb::bool_(false), boolean)},
                   true);
  // The order of these names is the order of the constructor's arguments. bind_checks builds its
  // rows by position, so reordering or inserting a name here means changing the call there as
  // well, or texts land in the wrong fields.
  std::vector<host::RecordField> doc_fields;
  for (const char* f : {"patch_id", "purpose", "patched_surface", "install_condition",
                        "compatibility", "upstream_path"})
    doc_fields.push_back(required(f, text));
  m.attr("Mem0SDKPatchDocumentation") =
      record_class("Mem0SDKPatchDocumentation", doc_fields, true);

  // Two fields are needed because None alone is ambiguous: had_key can tell an entry that was
  // absent from one that was present with None as its value.
  m.attr("_FactoryProviderStash") =
      record_class("_FactoryProviderStash", {required("had_key", boolean), required("previous")},
                   false);
  m.attr("_MemoryConfigPatchStash") = record_class(
      "_MemoryConfigPatchStash",
      {required("configs_base_memory_config"), required("memory_main_memory_config")}, false);
  m.attr("_VornInferencePatchStash") = record_class(
      "_VornInferencePatchStash",
      {required("llm_provider"), required("embedder_provider"), required("memory_config"),
       required("embedder_create")},
      false);
  // With None for each field, the record can be built without arguments and filled one method at a
  // time. A field still None marks a method with nothing recorded.
  std::vector<host::RecordField> main_fields;
  for (const char* f : {"sync_add", "async_add", "sync_process_metadata_filters",
                        "async_process_metadata_filters"})
    main_fields.push_back(defaulted(f, nb::none()));
  m.attr("_Mem0MainPatchStash") = record_class("_Mem0MainPatchStash", main_fields, false);
  // As with the record above, an empty one can be built first, with a None field standing for a
  // layer that has nothing recorded.
  std::vector<host::RecordField> stash_fields;
  for (const char* f : {"elasticsearch_provider", "embedder_provider", "embedder_create",
                        "llm_provider", "memory_config", "mem0_main"})
    stash_fields.push_back(defaulted(f, nb::none()));
  m.attr("_SDKCompatPatchStash") = record_class("_SDKCompatPatchStash", stash_fields, false);
  // What one install holds: the layers it needs, on the record it took them on.
  m.attr("_SDKCompatPatchClaim") = record_class(
      "_SDKCompatPatchClaim",
      {required("stash"), required("layers"), defaulted("released", nb::bool_(false), boolean)},
      false);
}

// The lists of names and the k-prefixed texts come from the same C++ sources the glue layer
// offers, so the Python attributes are a view of them and not a second list to maintain.
void bind_constants(nb::module_& m) {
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
  // Setting the attribute makes a new Python str. Reassigning such an attribute from Python
  // therefore changes what Python readers see, but not the C++ constant behind it.
  for (const auto& [name, value] : texts) m.attr(name) = value;
  m.attr("_VERSION_PART_COUNT") = 3;
  // Versions are kept as integer tuples because Python compares those part by part: (0, 1, 117)
  // sorts after (0, 1, 20), while the string "0.1.117" would sort before "0.1.20".
  m.attr("_MEM0_MIN_SUPPORTED_VERSION") = nb::make_tuple(0, 1, 117);
  m.attr("_MEM0_V3_VERSION_CEILING") = nb::make_tuple(3, 0, 0);
  // All three bounds have three parts, and keys compared with them need three too. Python sorts
  // the shorter tuple (2, 0) before (2, 0, 0), so an unpadded key for 2.0 would fall below this
  // floor.
  m.attr("_MEM0_V2_VERSION_FLOOR") = nb::make_tuple(2, 0, 0);
  m.attr("_EXPECTED_MEMORY_ADD_PARAMS") = names_tuple(expected_memory_add_params());
  m.attr("_EXPECTED_ASYNC_MEMORY_ADD_PARAMS") = names_tuple(expected_async_memory_add_params());
  m.attr("_OPTIONAL_ASYNC_MEMORY_ADD_PARAMS") = names_tuple(optional_async_memory_add_params());
  m.attr("_EXPECTED_PROCESS_METADATA_FILTERS_PARAMS") =
      names_tuple(expected_process_metadata_filters_params());
  m.attr("_EXPECTED_EMBEDDER_FACTORY_CREATE_PARAMS") =
      names_tuple(expected_embedder_factory_create_params());
  m.attr("_EXPECTED_REMOVE_MEMORY_FROM_ENTITY_STORE_PARAMS") =
      names_tuple(expected_remove_memory_from_entity_store_params());
  m.attr("_EXPECTED_MEMORY_ITEM_FIELDS") = names_tuple(expected_memory_item_fields());
  m.attr("_REMOVED_V2_CONFIG_KEYS") = names_tuple(removed_v2_config_keys());
  m.attr("_LEGACY_CUSTOM_INSTRUCTION_KEYS") = names_tuple(legacy_custom_instruction_keys());

  // The proxy is a read-only view, and the dict under it is not stored anywhere else here, so
  // Python code cannot add or replace operators through the module. Each operator maps to itself,
  // which makes the map a lookup of accepted names.
  nb::object proxy = host::import_attr("types", "MappingProxyType");
  nb::dict operators;
  for (const std::string& op : metadata_filter_operators())
    operators[host::text(op)] = host::text(op);
  m.attr("_METADATA_FILTER_OPERATOR_MAP") = proxy(operators);

  // Subscripting with a tuple is how Python passes several type arguments, so this builds
  // Dict[str, Any].
  nb::object typing = host::import("typing");
  nb::object any = typing.attr("Any");
  nb::object processed = typing.attr("Dict")[nb::make_tuple(builtin("str"), any)];
  m.attr("_ProcessedMetadata") = processed;
  nb::object callable = typing.attr("Callable");
  // Callable takes a pair: the parameter types, then the result. This one describes a function of
  // (Dict[str, Any], Any) that returns None, the shape shared by the AND, OR and NOT merge
  // functions bound further down.
  m.attr("_MergeCompatMetadataFn") =
      callable[nb::make_tuple(nb::make_tuple(processed, any), nb::none())];
  m.attr("_EmbedderFactoryCreateFn") =
      callable[nb::make_tuple(nb::make_tuple(any, builtin("str"), any, any), any)];
}

// Structural types the layer code relies on, as typing protocols.
void bind_protocols(nb::module_& m) {
  // These protocols match by shape, so engine classes need not inherit from them. None is passed
  // through typing.runtime_checkable here, and isinstance against a plain protocol raises
  // TypeError, so use them as annotations and not as runtime tests.
  nb::object protocol = host::import_attr("typing", "Protocol");
  nb::object any = host::import_attr("typing", "Any");
  nb::object dict_of = host::import_attr("typing", "Dict");

  // The attribute appears only under __annotations__, with no value in the namespace. The protocol
  // thus declares that provider_to_class must exist without supplying one itself.
  nb::dict registry_ns;
  nb::dict registry_ann;
  registry_ann["provider_to_class"] = dict_of[nb::make_tuple(builtin("str"), any)];
  registry_ns["__annotations__"] = registry_ann;
  m.attr("_SupportsProviderRegistry") = host::make_class(
      "_SupportsProviderRegistry", nb::make_tuple(protocol), registry_ns, kModule);

  nb::dict fields_ns;
  nb::dict fields_ann;
  fields_ann["model_fields"] = dict_of[nb::make_tuple(builtin("str"), any)];
  fields_ns["__annotations__"] = fields_ann;
  m.attr("_SupportsModelFields") =
      host::make_class("_SupportsModelFields", nb::make_tuple(protocol), fields_ns, kModule);

  // A method cannot be declared by annotation alone, so the protocol carries a function whose body
  // just returns None. The qualified name is given so that the function shows as a member of its
  // class.
  nb::dict dump_ns;
  dump_ns["model_dump"] = host::make_function(
      bd::spec(kModule, "model_dump", "", {bd::arg("self")}, "_SupportsModelDump.model_dump"),
      [](host::Args&) -> nb::object { return nb::none(); });
  m.attr("_SupportsModelDump") =
      host::make_class("_SupportsModelDump", nb::make_tuple(protocol), dump_ns, kModule);
}

// Adapts a void engine function to the object-returning form a Python function needs. An exception
// from f passes straight through. f runs before this returns, which is why callers can capture
// their arguments by reference.
nb::object none_after(const std::function<void()>& f) {
  f();
  return nb::none();
}

// Registers one Python function under the same name in its spec and on the module. impl reads its
// arguments by index in the order of params, so changing that order means changing the a[n] uses
// with it.
void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl) {
  m.attr(name) =
      host::make_function(bd::spec(kModule, name, doc, std::move(params)), std::move(impl));
}

void bind_resolution(nb::module_& m) {
  fn(m, "_get_installed_mem0ai_version", "The installed version of the mem0ai distribution.", {},
     [](host::Args&) -> nb::object { return host::text(installed_mem0ai_version()); });
  fn(m, "_version_key", "The first three numeric parts of a version, zeros appended.",
     {bd::arg("raw_version")},
     [](host::Args& a) -> nb::object { return version_key_tuple(host::str(a[0])); });
  // The optional argument is handed on untouched, so what an omitted version means is decided in
  // v2_or_newer and not in this binding.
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
  // The flag goes through host::truthy, so callers may pass any object with a truth value and not
  // just a bool.
  fn(m, "_resolve_legacy_sdk_compat_config_without_options", "",
     {bd::arg("config"), bd::arg("disable_graph")}, [](host::Args& a) -> nb::object {
       return resolve_legacy_without_options(a[0], host::truthy(a[1]));
     });
  fn(m, "_compat_options_from_raw_options", "", {bd::arg("raw_options")},
     [](host::Args& a) -> nb::object { return options_from_raw(a[0]); });
  // Here disable_graph can be passed by keyword only, unlike in the function above, yet it still
  // arrives as a[1] because indexes follow the declared order.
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
  // The default is an empty tuple, not None, so names_of gets an iterable when the caller names no
  // optional parameters, and the result is an empty list of names.
  fn(m, "_assert_signature_params", "",
     {bd::arg("name"), bd::arg("callable_obj"), bd::arg("expected"),
      bd::opt("optional_params", nb::tuple())},
     [](host::Args& a) {
       return none_after([&] {
         assert_signature_params(host::str(a[0]), a[1], names_of(a[2]), names_of(a[3]));
       });
     });
  fn(m, "_assert_memory_config_surface", "", {bd::arg("memory_config_cls")},
     [](host::Args& a) { return none_after([&] { assert_memory_config_surface(a[0]); }); });
  // This one returns the helper's value directly, without none_after, because the caller needs the
  // timestamp back even when it was left unchanged.
  fn(m, "_normalize_iso_timestamp_to_utc",
     "Move an aware ISO-8601 time to UTC; anything else comes back as it was.",
     {bd::arg("timestamp")},
     [](host::Args& a) { return normalize_iso_timestamp_to_utc(a[0]); });
  fn(m, "_compatibility_note", "", {bd::arg("requirement")}, [](host::Args& a) -> nb::object {
    return host::text(compatibility_note(host::str(a[0])));
  });

  // The class is read back from the module, so bind_records must have run before this function.
  // Otherwise the lookup raises AttributeError and the module fails to load.
  nb::object row_cls = m.attr("Mem0SDKPatchDocumentation");
  nb::list rows;
  // Arguments are positional and must match the field order set in bind_records. The fifth one is
  // not copied from the row: compatibility_note turns the row's requirement into the text, once,
  // while the module loads.
  for (const PatchRow& r : patch_rows())
    rows.append(row_cls(r.patch_id, r.purpose, r.patched_surface, r.install_condition,
                        compatibility_note(r.requirement), r.upstream_path));
  m.attr("_MEM0_SDK_PATCHES") = nb::tuple(rows);
  // The tuple is looked up at each call and not captured, so a replaced _MEM0_SDK_PATCHES is what
  // callers get. Sharing one object between callers works because it is a tuple of frozen records.
  fn(m, "get_mem0_sdk_patch_manifest", "The six engine patches, what they change and why.", {},
     [](host::Args&) -> nb::object { return this_module().attr("_MEM0_SDK_PATCHES"); });
}

// Install functions here return a record of what they replaced, and the matching restore function
// takes that record back. A caller that drops the record has nothing to pass to the restore.
void bind_providers(nb::module_& m) {
  // The pointer from c_str() belongs to a temporary string that lives only until the end of this
  // return statement, so extract_provider must not keep it.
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
  fn(m, "_restore_elasticsearch_vector_factory", "", {bd::arg("stash")},
     [](host::Args& a) { return none_after([&] { restore_elasticsearch_override(a[0]); }); });
  fn(m, "_install_vorn_inference_factory_patches", "", {},
     [](host::Args&) -> nb::object { return install_vorn_inference_factories(); });
  // The LLM and embedder restores use the same provider key and differ only in the factory they
  // act on. Each therefore needs the record taken from its own factory; swapping the two would
  // write one factory's entry into the other.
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

// The two _patch functions take the stash as an argument and return None, so anything they record
// for a later restore has to go into the stash the caller passes in.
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
       // Accepts either an inspect.Signature, whose parameters mapping is keyed by name, or a
       // plain collection of names. For a function declared as add(self, messages, user_id), both
       // forms give self, messages and user_id.
       nb::object sig = a[1];
       Names declared = nb::hasattr(sig, "parameters") ? names_of(sig.attr("parameters"))
                                                       : names_of(sig);
       return call_with_supported_kwargs(a[0], declared, a[2], a[3], a[4]);
     });
  fn(m, "_set_custom_fact_extraction_prompt", "",
     {bd::arg("instance"), bd::arg("prompt"), bd::arg("memory_type")}, [](host::Args& a) {
       return none_after([&] { set_custom_fact_extraction_prompt(a[0], a[1], a[2]); });
     });
  // The first parameter is never read. It holds the place of the instance, so the function has the
  // shape of a method; the filters are therefore a[1] and not a[0].
  fn(m, "_compat_process_metadata_filters",
     "Flatten nested metadata selectors and keep AND/OR/NOT clauses of an engine filter tree.",
     {bd::arg("_self"), bd::arg("metadata_filters")},
     [](host::Args& a) -> nb::object { return compat_process_metadata_filters(a[1]); });
  fn(m, "_compat_process_metadata_condition", "", {bd::arg("key"), bd::arg("condition")},
     [](host::Args& a) -> nb::object { return process_condition(a[0], a[1]); });
  // The three merge functions return None, so their result reaches the caller only through changes
  // made to processed itself. Pass the dict being built, not a copy of it.
  fn(m, "_merge_compat_metadata_and", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_and(a[0], a[1]); }); });
  fn(m, "_merge_compat_metadata_or", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_or(a[0], a[1]); }); });
  fn(m, "_merge_compat_metadata_not", "", {bd::arg("processed"), bd::arg("value")},
     [](host::Args& a) { return none_after([&] { merge_not(a[0], a[1]); }); });
  // The handlers are read back from the module, so this must follow the three registrations above.
  // The map keeps the function objects themselves: replacing _merge_compat_metadata_or on the
  // module later does not change what the map calls. Keys are matched exactly, so a lowercase
  // "and" finds no handler.
  nb::dict handlers;
  handlers["AND"] = m.attr("_merge_compat_metadata_and");
  handlers["OR"] = m.attr("_merge_compat_metadata_or");
  handlers["NOT"] = m.attr("_merge_compat_metadata_not");
  m.attr("_COMPAT_METADATA_TOP_LEVEL_HANDLERS") =
      host::import_attr("types", "MappingProxyType")(handlers);
}

void bind_lifecycle(nb::module_& m) {
  fn(m, "install_sdk_compat_patches",
     "Install each engine patch layer the configuration and options call for, once, and return "
     "the claim on the layers this call needs.",
     {bd::opt("config"), bd::opt("options")},
     [](host::Args& a) { return install_patches(a[0], a[1]); });
  // Leaving out the claim is the wide form: it reaches layers that other claims still hold. Code
  // that shares the process with other holders should pass the claim it got from the install.
  fn(m, "uninstall_sdk_compat_patches",
     "Give up a claim: its layers are restored once no other claim holds them. Without a claim, "
     "restore every recorded layer.",
     {bd::opt("claim")},
     [](host::Args& a) { return none_after([&] { uninstall_patches(a[0]); }); });
  fn(m, "_own_engine_build_records", "", {bd::arg("record")}, [](host::Args& a) -> nb::object {
    return nb::bool_(own_build_record_passes(a[0]));
  });
  fn(m, "_reported_error_records", "", {bd::arg("record")}, [](host::Args& a) -> nb::object {
    return nb::bool_(reported_record_passes(a[0]));
  });
  fn(m, "_restore_mem0_main_add_and_metadata_filters", "", {bd::arg("stash")},
     [](host::Args& a) { return none_after([&] { restore_mem0_main(a[0]); }); });

  // The scoped form holds its own claim, so scoped forms nest: leaving an inner one keeps what
  // the outer one still needs.
  bd::ClassBuilder guard("_SDKCompatPatchGuard", kModule);
  // These are the only attributes an instance has room for, so a new attribute set by one of the
  // methods must be listed here too.
  guard.slots({"config", "options", "claim"})
      .method("__init__", {bd::arg("self"), bd::opt("config"), bd::opt("options")},
              [](host::Args& a) -> nb::object {
                const nb::object &self = a[0], &config = a[1], &options = a[2];
                self.attr("config") = config;
                self.attr("options") = options;
                // The claim starts as None so that __exit__ on a guard that was never entered
                // finds nothing to give up.
                self.attr("claim") = nb::none();
                return nb::none();
              })
      .method("__enter__", {bd::arg("self")},
              [](host::Args& a) -> nb::object {
                const nb::object& self = a[0];
                // The install function is looked up on the module at entry, so a replacement set
                // there is honoured. If it raises, claim stays None and the with statement does
                // not call __exit__. A guard has room for one claim, so nested blocks each need a
                // guard of their own.
                self.attr("claim") = this_module().attr("install_sdk_compat_patches")(
                    self.attr("config"), self.attr("options"));
                return nb::none();
              })
      .method("__exit__", {bd::arg("self"), bd::arg("exc_type"), bd::arg("exc"), bd::arg("tb")},
              [](host::Args& a) -> nb::object {
                const nb::object& self = a[0];
                nb::object claim = self.attr("claim");
                // The claim is cleared before it is given up, so a second __exit__, or one that
                // follows a failed uninstall, does not release the same claim twice.
                self.attr("claim") = nb::none();
                // The None test matters: uninstalling without a claim restores every recorded
                // layer, so passing None on would take away layers that other holders still need.
                if (!claim.is_none()) this_module().attr("uninstall_sdk_compat_patches")(claim);
                return nb::bool_(false);  // an error of the block passes on unchanged
              });
  m.attr("_SDKCompatPatchGuard") = guard.build("Engine patches installed around one block.");
  // Calling this only builds the guard. Nothing is installed until the with block is entered, and
  // the block's "as" name would be bound to None.
  fn(m, "sdk_compat_patches", "Hold the engine patches around one block of work.",
     {bd::opt("config"), bd::opt("options")}, [](host::Args& a) -> nb::object {
       return this_module().attr("_SDKCompatPatchGuard")(a[0], a[1]);
     });
}

}  // namespace

// Order counts: bind_records must come before bind_checks, which builds documentation rows from a
// record class. The other steps mostly register functions without running them, so the state set
// at the end only has to exist by the time this returns.
void bind(nb::module_& m) {
  // The engine's factories are part of the module; without the engine it does not load.
  nb::object factories = host::import("mem0.utils.factory");
  // The classes are stored as module attributes under their own names. A missing name raises
  // AttributeError here, at load, and not at the first install.
  for (const char* name : {"VectorStoreFactory", "LlmFactory", "EmbedderFactory"})
    m.attr(name) = factories.attr(name);
  bind_records(m);
  bind_constants(m);
  bind_protocols(m);
  bind_resolution(m);
  bind_checks(m);
  bind_providers(m);
  bind_engine_methods(m);
  bind_lifecycle(m);
  // Each run of bind sets this state afresh, with no stash and no layer owners, so it must not be
  // repeated on a module whose patches are in place.
  m.attr("_stash") = nb::none();
  m.attr("_layer_owners") = nb::dict();
  m.attr("_keyword_search_warned") = false;
  m.attr("_own_engine_builds") = nb::int_(0);
  // threading.Lock is not reentrant: a thread that holds it and tries to take it again blocks
  // forever. Code running under this lock must not call anything that takes it.
  m.attr("_own_engine_build_lock") = host::import_attr("threading", "Lock")();
  m.attr("_insert_accounting") = nb::none();
  // Context variables keep values per context: each asyncio task works on a copy, so a value set
  // in one task does not show up in its siblings. A plain module attribute would mix the results
  // of concurrent adds. The string is just the variable's name.
  m.attr("_ADD_INSERT_FAILURES") = host::context_var("vorn_memory_add_insert_failures");
  m.attr("_ADD_INSERT_OUTCOMES") = host::context_var("vorn_memory_add_insert_outcomes");
  // A second lock, separate from the build lock, so holding one does not block users of the other.
  // It is not reentrant either. Code that ever needs both should take them in one fixed order, or
  // two threads can wait on each other.
  m.attr("_patch_lock") = host::import_attr("threading", "Lock")();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
