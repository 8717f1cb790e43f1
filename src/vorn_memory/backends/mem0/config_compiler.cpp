/*
 * Turns a memory configuration into a new dictionary with the engine's root keys. A public payload
 * has its sections renamed through PUBLIC_TO_NATIVE_SECTIONS and its root options filled from the
 * backend options or the defaults; a native mapping is copied key for key. Both paths copy
 * sections through clone_as, which shows the shared copy routine the public section name. Two
 * predicates tell callers which path a mapping fits, and both can hold for the same mapping. bind
 * exposes the key names, the tables and the functions to Python.
 */
#include "vorn_memory/backends/mem0/config_compiler.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::backends::mem0::config_compiler {

namespace shared = builder::memory_manager::shared;

std::optional<bool> bool_from_text(std::string_view trimmed) {
  return detail::bool_word(trimmed, TRUE_BOOLEAN_VALUES, FALSE_BOOLEAN_VALUES);
}

namespace {

using detail::arg;
using detail::opt;

constexpr const char* kDefaultsModule = "vorn_memory.backends.mem0.defaults";

// Copies `value` as the copy routine would copy it under the root key `name`, so the routine's
// table of runtime objects for that section applies.
nb::object clone_as(nb::handle name, nb::handle value) {
  // The one-key dictionary only gives the routine a root key to work from; the copied value is
  // taken out again and the wrapper is dropped.
  nb::dict wrapped;
  wrapped[name] = value;
  return shared::clone_memory_config_payload(wrapped)[name];
}

// `options` is a dictionary read by key and `defaults` a record read by attribute, so the two
// names are passed separately.
nb::object option_or_default(nb::handle options, const char* key, nb::handle defaults,
                             const char* field) {
  return host::contains(options, key) ? nb::object(options[key]) : nb::object(defaults.attr(field));
}

}  // namespace

// One native key is enough. `llm` and `reranker` are among them, so a public mapping can pass as
// well; a caller that must tell the two apart has to ask has_public_sections first.
bool looks_like_mem0_native_config(nb::handle config) {
  for (const char* key : MEM0_NATIVE_KEYS) {
    if (host::contains(config, key)) return true;
  }
  return false;
}

// All three sections must be present. `reranker` is optional in a public mapping and does not
// count here.
bool has_public_sections(nb::handle config) {
  for (const char* key : PUBLIC_MEMORY_CONFIG_SECTIONS) {
    if (!host::contains(config, key)) return false;
  }
  return true;
}

// Booleans are tested first because Python's bool is a subclass of int. Integers other than 0 and
// 1, texts outside the two tables and values of other types end in the value error: 1 and " Yes "
// give true, while 2 and "maybe" raise.
bool parse_bool_option(nb::handle value, nb::handle option_name) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) {
    if (value.equal(nb::int_(0))) return false;
    if (value.equal(nb::int_(1))) return true;
  } else if (host::is_text(value)) {
    std::optional<bool> parsed = bool_from_text(host::utf8(host::strip(value)));
    if (parsed) return *parsed;
  }
  host::raise_value_error(host::str(option_name) + " must be a boolean value");
}

bool should_forward_section(nb::handle public_section, nb::handle section_payload) {
  if (!public_section.equal(nb::str(RERANKER_KEY))) return true;
  // A reranker section that is not a dictionary or names no provider is forwarded; only a provider
  // known to be the library's own holds it back.
  if (!PyDict_Check(section_payload.ptr()) || !host::contains(section_payload, "provider")) return true;
  nb::object providers =
      host::import_attr("vorn_memory.builder.memory_manager.shared", "PROVIDERS");
  // The library reranks with these itself; the engine never gets the section.
  nb::object provider = section_payload["provider"];
  return !provider.equal(providers.attr("vorn_retrieval_similarity")) &&
         !provider.equal(providers.attr("llm_reranker"));
}

nb::dict compile_public_payload_to_mem0_config(nb::handle payload, nb::handle backend_options) {
  // A null handle, None and an empty mapping all give empty options, so each root option then
  // comes from the defaults.
  nb::dict options = (backend_options.is_valid() && host::truthy(backend_options))
                         ? shared::dict_of(backend_options)
                         : nb::dict();
  nb::object defaults = host::import_attr(kDefaultsModule, "DEFAULT_MEM0_BACKEND_OPTIONS");
  nb::dict result;
  // Presence decides, not the value: an option given as None is written as None.
  result[VERSION_KEY] = option_or_default(options, VERSION_KEY, defaults, "version");
  result[HISTORY_DB_PATH_KEY] =
      option_or_default(options, HISTORY_DB_PATH_KEY, defaults, "history_db_path");
  // Read as `disable_graph` but written as `vorn_disable_mem0_graph`; the error names the key the
  // caller used. An explicit None is not replaced by the default, so it raises here, whereas
  // `version` and `history_db_path` keep a None.
  result[DISABLE_GRAPH_KEY] = nb::bool_(parse_bool_option(
      option_or_default(options, BACKEND_DISABLE_GRAPH_KEY, defaults, "disable_graph"),
      nb::str(BACKEND_DISABLE_GRAPH_KEY)));
  // Only sections in the table are carried over, each under its native name: `embedding` is
  // written as `embedder`, while `llm` keeps its name. An absent section is skipped without an
  // error, so required sections must be checked by the caller.
  for (const SectionPair& pair : PUBLIC_TO_NATIVE_SECTIONS) {
    if (!host::contains(payload, pair.public_name)) continue;
    nb::object section = payload[pair.public_name];
    if (!should_forward_section(nb::str(pair.public_name), section)) continue;
    result[pair.native_name] = clone_as(nb::str(pair.public_name), section);
  }
  return result;
}

nb::dict clone_mem0_native_config(nb::handle config) {
  nb::dict result;
  for (nb::handle item : config.attr("items")()) {
    nb::object key = item[0];
    nb::object value = item[1];
    // The copy routine names sections publicly; the engine's embedder is the public embedding.
    bool embedder = host::text_equals(key, EMBEDDER_KEY);
    // Only the copy routine sees the public name; the result keeps the caller's own key,
    // `embedder` included.
    result[key] = clone_as(embedder ? nb::object(nb::str(PUBLIC_EMBEDDING_KEY)) : key, value);
  }
  return result;
}

// Values are handed on unparsed, None included. An absent key stays absent, which lets the
// compiler tell it from a given None and use the default.
nb::dict root_backend_options(nb::handle config) {
  nb::dict options;
  for (const char* key : BACKEND_OPTION_KEYS) {
    if (host::contains(config, key)) options[key] = config[key];
  }
  return options;
}

void bind(nb::module_& m) {
  m.doc() =
      "Compilation of the public memory configuration into the engine's native configuration.";
  // The C++ functions read the constants in the header, so rebinding one of these attributes from
  // Python does not change how a configuration is compiled.
  m.attr("VERSION_KEY") = VERSION_KEY;
  m.attr("HISTORY_DB_PATH_KEY") = HISTORY_DB_PATH_KEY;
  m.attr("DISABLE_GRAPH_KEY") = DISABLE_GRAPH_KEY;
  m.attr("BACKEND_DISABLE_GRAPH_KEY") = BACKEND_DISABLE_GRAPH_KEY;
  m.attr("VECTOR_STORE_KEY") = VECTOR_STORE_KEY;
  m.attr("EMBEDDER_KEY") = EMBEDDER_KEY;
  m.attr("LLM_KEY") = LLM_KEY;
  m.attr("RERANKER_KEY") = RERANKER_KEY;
  m.attr("GRAPH_STORE_KEY") = GRAPH_STORE_KEY;
  m.attr("PUBLIC_MEMORY_STORE_KEY") = PUBLIC_MEMORY_STORE_KEY;
  m.attr("PUBLIC_EMBEDDING_KEY") = PUBLIC_EMBEDDING_KEY;

  nb::list sections;
  for (const char* key : PUBLIC_MEMORY_CONFIG_SECTIONS) sections.append(key);
  m.attr("PUBLIC_MEMORY_CONFIG_SECTIONS") = nb::tuple(sections);
  // The tables differ in length, eight native keys against four words for each truth value. Taking
  // the array by reference keeps its length in the type, which the range loop needs.
  auto frozen = [](auto& keys) {
    nb::list items;
    for (const char* key : keys) items.append(key);
    return host::cached_attr("builtins", "frozenset")(items);
  };
  m.attr("MEM0_NATIVE_KEYS") = frozen(MEM0_NATIVE_KEYS);
  m.attr("_TRUE_BOOLEAN_VALUES") = frozen(TRUE_BOOLEAN_VALUES);
  m.attr("_FALSE_BOOLEAN_VALUES") = frozen(FALSE_BOOLEAN_VALUES);
  nb::dict section_map;
  for (const SectionPair& pair : PUBLIC_TO_NATIVE_SECTIONS) {
    section_map[pair.public_name] = pair.native_name;
  }
  // The proxy is a read-only view, so Python code cannot add or change pairs through the module
  // attribute.
  m.attr("_PUBLIC_TO_NATIVE_SECTION_MAP") =
      host::import_attr("types", "MappingProxyType")(section_map);

  m.attr("looks_like_mem0_native_config") = host::make_function(
      detail::spec(kModule, "looks_like_mem0_native_config",
                   "Return whether the mapping holds any of the engine's native root keys.",
                   {arg("config")}),
      [](host::Args& a) -> nb::object { return nb::bool_(looks_like_mem0_native_config(a[0])); });
  m.attr("compile_public_payload_to_mem0_config") = host::make_function(
      detail::spec(kModule, "compile_public_payload_to_mem0_config",
                   "Return a new engine-native configuration built from the public sections and "
                   "the backend options.",
                   {arg("payload"), opt("backend_options", nb::none())}),
      [](host::Args& a) -> nb::object {
        return compile_public_payload_to_mem0_config(a[0], a[1]);
      });
  m.attr("_should_forward_section_to_mem0") = host::make_function(
      detail::spec(kModule, "_should_forward_section_to_mem0",
                   "Return whether a public section reaches the engine; the library's own "
                   "rerankers (similarity and language model) do not.",
                   {arg("public_section"), arg("section_payload")}),
      [](host::Args& a) -> nb::object { return nb::bool_(should_forward_section(a[0], a[1])); });
  m.attr("_parse_bool_option") = host::make_function(
      detail::spec(kModule, "_parse_bool_option",
                   "Return the boolean an option stands for; anything but a boolean, 0, 1 or one "
                   "of the accepted texts is a value error.",
                   {arg("value"), arg("option_name")}),
      [](host::Args& a) -> nb::object { return nb::bool_(parse_bool_option(a[0], a[1])); });
  m.attr("_clone_mem0_native_config") = host::make_function(
      detail::spec(kModule, "_clone_mem0_native_config",
                   "Return a copy of an engine-native mapping that keeps the runtime objects of "
                   "its sections by identity.",
                   {arg("config")}),
      [](host::Args& a) -> nb::object { return clone_mem0_native_config(a[0]); });
}

}  // namespace vorn_memory::backends::mem0::config_compiler
