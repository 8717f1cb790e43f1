/*
 * Reports configurations the engine cannot take as MemoryConfigurationError, at two points.
 * check_root_keys looks at a plain mapping's root keys before it is compiled and stops at the
 * first fault. raise_engine_configuration_error takes the exception from a failed engine build and
 * puts its scrubbed text into the message, or words the message anew when the store could not be
 * reached. Scrubbing drops input echoes, masks URL credentials, then gathers the configuration's
 * secret values by key name and has mask_secrets replace them.
 */
#include "vorn_memory/backends/mem0/config_errors.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "host/host.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/backends/mem0/config_compiler.hpp"

namespace vorn_memory::backends::mem0::config_errors {

namespace {

constexpr const char* kPrefix = "The memory configuration is invalid: ";

// `field_kind` is the key in debug_info, `invalid_fields` or `missing_fields`, under which the
// field is listed; a null `field` leaves that entry out.
[[noreturn]] void raise_configuration_error(const std::string& message, const char* operation,
                                            const char* field_kind, nb::handle field) {
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = operation;
  if (field.is_valid()) {
    nb::list fields;
    fields.append(field);
    info[field_kind] = fields;
  }
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = info;
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise_bare(host::call_kw(cls, nb::tuple(), kwargs));
}

std::vector<std::string> names_of(std::initializer_list<const char*> groups_a,
                                  nb::handle extra = nb::handle()) {
  std::vector<std::string> out(groups_a.begin(), groups_a.end());
  if (extra.is_valid()) {
    // Iterating over a mapping yields its keys, so passing model_fields adds the field names. Keys
    // that are not text are skipped.
    for (nb::handle k : extra) {
      if (host::is_text(k)) out.push_back(host::utf8(k));
    }
  }
  return out;
}

bool is_one_of(std::string_view key, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Keys the engine's own configuration knows, and the library's keys inside a native mapping.
std::vector<std::string> native_keys() {
  // The names are read from the installed engine's model at run time, so fields it declares there
  // count as known without being listed here.
  nb::object fields = host::import_attr("mem0.configs.base", "MemoryConfig").attr("model_fields");
  std::vector<std::string> out =
      names_of({"vorn_memory_sdk", "knowledge_graph", "memory_input_guardrail"}, fields);
  for (const char* key : config_compiler::MEM0_NATIVE_KEYS) out.push_back(key);
  return out;
}

bool is_secret_key(std::string_view key) {
  std::string k(key);
  // The comparison works on a lowercased copy, so "DB_Password" matches the suffix `_password`.
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // UTF-8 bytes can be.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* exact : {"password", "passwd", "api_key", "apikey", "token", "secret",
                            "credentials", "authorization", "auth"}) {
    if (k == exact) return true;
  }
  for (const char* suffix : {"_password", "_key", "_token", "_secret", "_credentials"}) {
    const std::string_view s(suffix);
    if (k.size() > s.size() && k.compare(k.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

// Text values under secret keys, anywhere in the mappings and lists of the configuration.
void collect_secrets(nb::handle value, bool secret, std::vector<std::string>& out, int depth) {
  // The limit ends the walk on a container that holds itself. The root is depth 0, and 32 is the
  // last depth read.
  if (depth > 32) return;
  if (host::is_text(value)) {
    if (secret && nb::len(value) > 0) out.push_back(host::utf8(value));
    return;
  }
  if (host::is_mapping(value)) {
    for (nb::handle item : value.attr("items")()) {
      nb::object key = item[0];
      // A header's value may carry credentials whatever the header is called.
      const bool under_secret =
          secret || (host::is_text(key) && (is_secret_key(host::utf8(key)) ||
                                             host::text_equals(key, "headers")));
      // The flag is inherited by everything below a secret key. For {"headers": {"X-Trace":
      // "abc"}}, `headers` sets it, so "abc" is collected although X-Trace is not a secret name.
      collect_secrets(item[1], under_secret, out, depth + 1);
    }
    return;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (nb::handle item : value) collect_secrets(item, secret, out, depth + 1);
  }
}

}  // namespace

void check_root_keys(nb::handle mapping) {
  const std::vector<std::string> public_keys(std::begin(PUBLIC_ROOT_KEYS),
                                             std::end(PUBLIC_ROOT_KEYS));
  bool is_public = false;
  // `llm` alone does not make a mapping public, since a native mapping holds it too.
  for (const char* key : PUBLIC_ONLY_KEYS) is_public = is_public || host::contains(mapping, key);
  // A public mapping may also carry native keys (its public sections win over them).
  std::vector<std::string> all_known = public_keys;
  for (const std::string& k : native_keys()) all_known.push_back(k);
  const std::vector<std::string> known = is_public ? all_known : native_keys();
  for (nb::handle key : mapping.attr("keys")()) {
    if (!host::is_text(key)) continue;
    const std::string name = host::utf8(key);
    if (is_one_of(name, known)) continue;
    // Suggestions draw on both sets of names even when the mapping does not count as public. A
    // lone `memory_stor` does not make it public, yet it can still be answered with the name that
    // was meant.
    const std::string near = closest_name(name, all_known);
    if (near.empty() && !is_public) continue;  // the engine judges its own extra keys
    std::string message = kPrefix + std::string("unknown section '") + name + "'.";
    if (!near.empty()) message += " Did you mean '" + near + "'?";
    raise_configuration_error(message, "memory.configure", "invalid_fields", key);
  }
  if (!is_public) return;
  // Missing sections are looked for only after the unknown keys. With `memory_store`, `embeding`
  // and `llm` given, the caller hears about the misspelt key instead of a missing `embedding`.
  for (const char* section : REQUIRED_PUBLIC_SECTIONS) {
    if (host::contains(mapping, section)) continue;
    raise_configuration_error(std::string(kPrefix) + "the '" + section +
                                  "' section is missing; the in-process memory engine needs "
                                  "'memory_store', 'embedding' and 'llm'.",
                              "memory.configure", "missing_fields", nb::str(section));
  }
}

std::string mask_secrets(std::string message, std::vector<std::string> secrets) {
  // A secret may be contained in another. With "abc" and "abcdef", masking the shorter one first
  // would turn "abcdef" into "***def" and leave its tail readable.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes after the three asterisks just written. Resuming at `at` would never end
    // for a secret such as "*", which matches its own replacement.
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return message;
}

std::string scrub_engine_text(nb::handle text_in, nb::handle config) {
  nb::object re = host::import("re");
  // DOTALL lets the first pattern match an echo that spans several lines, and the lazy match stops
  // at the next `, input_type=`. The second pattern takes only text between `://` and an `@` with
  // no slash in between, so an `@` later in a path is left alone.
  nb::object text = nb::str(text_in);
  // The engine's validation echoes the input (pydantic's input_value=...): dropped whole, since a
  // shortened echo may show part of a secret.
  text = re.attr("sub")(R"(input_value=.*?, input_type=)", "input_value=<hidden>, input_type=",
                        text, nb::arg("flags") = re.attr("DOTALL"));
  // Credentials written into a URL.
  text = re.attr("sub")(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]+@)", R"(\1***@)", text);
  std::vector<std::string> secrets;
  if (config.is_valid()) collect_secrets(config, false, secrets, 0);
  return mask_secrets(host::utf8(text), secrets);
}

void raise_engine_configuration_error(nb::handle error, nb::handle config) {
  std::string shown = scrub_engine_text(nb::str(error), config);
  const std::string kind = host::type_name(error);
  std::string message = std::string(kPrefix) + "the memory engine cannot be built from it (" +
                        kind + "): " + shown;
  // A server that is not the store: the settings that name the address are the ones to check.
  if (std::optional<detail::elasticsearch::StoreConnectionFailure> why =
          detail::elasticsearch::store_connection_failure(error)) {
    // This replaces the whole message, so the engine's own text is not shown for a store
    // connection failure; the exception's type still goes into debug_info.
    message = std::string(kPrefix) + why->what + ". Check " + why->check + ".";
  }
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  // Tells a failure while building the engine apart from the `memory.configure` errors of
  // check_root_keys.
  info["operation"] = "memory.initialize";
  info["error_type"] = host::text(kind);
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = info;
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise_bare(host::call_kw(cls, nb::tuple(), kwargs));
}

}  // namespace vorn_memory::backends::mem0::config_errors
