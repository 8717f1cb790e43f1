/*
 * Adapts a language-model invoker or component to the engine's `generate_response` interface. The
 * engine's messages are converted, sent through the component if one is configured and otherwise
 * through the invoker, and the output is refused if it was cut at its token limit. What remains
 * becomes text: structured output or JSON found in the answer is reshaped to the contract key the
 * request implies and written out again as JSON, while plain prose passes through. The settings
 * records and classes live as attributes of the Python module, and the helpers look them up there
 * at call time, so binding must have published them first.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/mem0_sdk_vorn_inference.hpp"

#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_component_runner.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/json_scan.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/runtime.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/inherited_connections.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference {

namespace {

namespace runner = mem0_sdk_vorn_component_runner;
namespace runtime = mem0_sdk_vorn_inference_runtime;
using detail::arg;
using detail::opt;
using detail::varkw;
using support::attr_or_none;
using support::attr_or_none_lenient;
using support::is_callable;
using host::is_mapping;
using host::is_text;

constexpr const char* kDefaultModelName = "vorn_inference";
// Compared as substrings of a TypeError's text, and used when an invoker's signature cannot be
// read.
constexpr std::string_view kLegacyFragments[] = {
    "unexpected keyword argument 'input'", "got an unexpected keyword argument",
    "missing 1 required positional argument: 'payload'"};
// Must stay in lower case, because the prompt is lower-cased before it is searched.
constexpr std::string_view kFactMarkers[] = {"\"facts\"", "'facts'", "facts key"};
constexpr std::string_view kMemoryMarkers[] = {"\"memory\"", "'memory'", "\"event\"", "'event'"};
// Members of a response format that can name the contract directly, in order of precedence.
constexpr const char* kContractMembers[] = {"mem0_json_contract", "mem0_contract", "contract_key"};
constexpr const char* kJsonObjectType = "json_object";

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }
nb::object builtin(const char* name) { return host::import_attr("builtins", name); }
bool is_list(nb::handle o) { return PyList_Check(o.ptr()); }
// A separate marker is needed because None is a legitimate parse result, that of the JSON text
// "null". Callers compare it by identity.
nb::object skip() { return module_attr("_JSON_EXTRACT_SKIP"); }

nb::object json_text(nb::handle value, bool text_fallback) {
  nb::dict kw;
  // With the fallback, `json.dumps` writes a value it cannot serialise as its `str` text; without
  // it, such a value raises TypeError.
  if (text_fallback) kw["default"] = builtin("str");
  return host::call_kw(host::cached_attr("json", "dumps"), nb::make_tuple(value), kw);
}

bool is_decode_error(const nb::python_error& e) {
  return e.matches(host::cached_attr("json", "JSONDecodeError"));
}

nb::object get_item(nb::handle mapping, const char* key) {
  return mapping.attr("get")(key);
}

// ---- contract detection ----------------------------------------------------------------------

nb::object normalize_contract_key(nb::handle value) {
  if (!is_text(value)) return nb::none();
  nb::str key = host::lower(host::strip(value));
  if (host::text_equals(key, kFactsKey) || host::text_equals(key, kMemoryKey)) return key;
  return nb::none();
}

// The contract detection and the request's JSON mode both hang on this test. A format whose type
// is "json_schema" does not pass, even if it carries a schema.
bool requests_json_object(nb::handle response_format) {
  if (!is_mapping(response_format)) return false;
  nb::object type = get_item(response_format, "type");
  return host::text_equals(type, kJsonObjectType);
}

// An unsupported value in one member does not end the search; the next member is still tried. The
// argument must have `get`, which `detect_response_format_contract` ensures by testing for a
// mapping first.
nb::object detect_explicit_contract(nb::handle response_format) {
  for (const char* member : kContractMembers) {
    nb::object key = normalize_contract_key(get_item(response_format, member));
    if (!key.is_none()) return key;
  }
  return nb::none();
}

// A schema directly under "schema" wins over one nested under "json_schema". Members that are not
// mappings are passed over.
nb::object extract_response_format_schema(nb::handle response_format) {
  nb::object schema = get_item(response_format, "schema");
  if (is_mapping(schema)) return schema;
  nb::object json_schema = get_item(response_format, "json_schema");
  if (is_mapping(json_schema)) {
    nb::object inner = get_item(json_schema, "schema");
    if (is_mapping(inner)) return inner;
  }
  return nb::none();
}

nb::object detect_schema_contract(nb::handle schema) {
  if (!is_mapping(schema)) return nb::none();
  nb::object properties = get_item(schema, "properties");
  if (!is_mapping(properties)) return nb::none();
  // Facts are checked first, so a schema that declares both properties yields the facts contract.
  if (host::contains(properties, kFactsKey)) return nb::str(kFactsKey);
  if (host::contains(properties, kMemoryKey)) return nb::str(kMemoryKey);
  return nb::none();
}

// A contract named outright beats one inferred from schema properties. A missing schema arrives as
// None, which `detect_schema_contract` accepts.
nb::object detect_response_format_contract(nb::handle response_format) {
  if (!is_mapping(response_format)) return nb::none();
  nb::object key = detect_explicit_contract(response_format);
  if (!key.is_none()) return key;
  return detect_schema_contract(extract_response_format_schema(response_format));
}

// Looks from the most to the least explicit source: the response format, the configured contract,
// then wording in the messages. Without a JSON object request the answer is None at once, so a
// configured contract does not apply to plain-text calls.
nb::object detect_contract(nb::handle messages, nb::handle response_format,
                           nb::handle configured_contract) {
  if (!requests_json_object(response_format)) return nb::none();
  nb::object key = detect_response_format_contract(response_format);
  if (!key.is_none()) return key;
  key = normalize_contract_key(configured_contract);
  if (!key.is_none()) return key;
  nb::list parts;
  for (nb::handle message : messages) {
    // Items that are not mappings, lack content or hold None add nothing to the searched text.
    // Other content is turned into text, lists included.
    if (!is_mapping(message)) continue;
    if (!host::contains(message, "content")) continue;
    nb::object content = message[nb::str("content")];
    if (content.is_none()) continue;
    parts.append(host::to_text(content));
  }
  nb::str prompt = host::lower(nb::str("\n").attr("join")(parts));
  auto marker = detect_marker_contract(host::utf8(prompt));
  if (!marker) return nb::none();
  return host::text(*marker);
}

// ---- JSON extraction -------------------------------------------------------------------------

std::pair<bool, nb::object> attempt_json_parse(nb::handle text) {
  try {
    return {true, host::cached_attr("json", "loads")(text)};
  } catch (nb::python_error& e) {
    if (is_decode_error(e)) return {false, nb::none()};
    throw;
  }
}

// Accepts a text that is one fenced block from start to end: it must begin with the fence and its
// last line must be nothing but the fence. Prose before or after the block makes it skip, leaving
// the text to the bracket scan.
nb::object try_parse_fenced_block(nb::handle normalized) {
  if (!nb::cast<bool>(normalized.attr("startswith")("```"))) return skip();
  nb::list lines = nb::borrow<nb::list>(normalized.attr("splitlines")());
  size_t count = nb::len(lines);
  nb::object min_lines = module_attr("_JSON_EXTRACTION").attr("min_fenced_code_block_lines");
  // The minimum of three lines stands for the opening fence, one line of content and the closing
  // fence.
  if (count < nb::cast<size_t>(min_lines) ||
      !host::text_equals(host::strip(lines[count - 1]), "```")) {
    return skip();
  }
  // Drops the first and last lines whole, so a language tag beside the opening fence goes with it.
  nb::object inner_lines = nb::steal(PyList_GetSlice(lines.ptr(), 1, static_cast<Py_ssize_t>(count) - 1));
  if (!inner_lines.is_valid()) throw nb::python_error();
  nb::object inner = host::strip(nb::str("\n").attr("join")(inner_lines));
  // Covers a language tag on its own line below the fence. From the lines "```", "json", "{}",
  // "```" the inner text is "json\n{}"; the prefix has length 5, so cutting there leaves "{}".
  nb::object prefix = module_attr("_JSON_EXTRACTION").attr("fenced_json_language_prefix");
  if (nb::cast<bool>(host::lower(inner).attr("startswith")(prefix))) {
    nb::object rest = nb::steal(PyUnicode_Substring(inner.ptr(), static_cast<Py_ssize_t>(nb::len(prefix)),
                                                    PyUnicode_GetLength(inner.ptr())));
    if (!rest.is_valid()) throw nb::python_error();
    inner = host::strip(rest);
  }
  auto [parsed, value] = attempt_json_parse(inner);
  return parsed ? value : skip();
}

// The leftmost bracket that opens a valid value, found by one forward scan; the host then
// decodes that value alone.
nb::object try_parse_first_value(nb::handle normalized) {
  std::string bytes = host::utf8(normalized);
  nb::object decoder;
  for (size_t from = 0;;) {
    std::optional<size_t> start = json_scan::first_json_container(bytes, from);
    if (!start) return skip();
    // Created on the first hit and kept for later rounds, so a text without brackets never needs
    // it.
    if (!decoder.is_valid()) decoder = host::cached_attr("json", "JSONDecoder")();
    // `raw_decode` takes an index in code points and the scan gives bytes; passing the byte offset
    // would miss the bracket after any non-ASCII character. In "é {}" the byte offset 3 becomes
    // index 2.
    size_t index = json_scan::code_point_count(std::string_view(bytes).substr(0, *start));
    try {
      // `raw_decode` returns the value and its end index; the end is not needed.
      return decoder.attr("raw_decode")(normalized, nb::int_(index))[0];
    } catch (nb::python_error& e) {
      if (!is_decode_error(e)) throw;
      from = *start + 1;  // the scan and the host's reader disagree: the host decides
    }
  }
}

// Tries the strictest reading first: the whole text, then a single fenced block, then the first
// bracketed value in prose. The whole-text step also accepts scalars, so "42" gives the number 42.
// None is returned for empty text, for text without JSON and for the text "null", so callers
// cannot tell these apart.
nb::object extract_json_candidate(nb::handle text) {
  nb::object normalized = host::strip(text);
  if (nb::len(normalized) == 0) return nb::none();
  auto [parsed, value] = attempt_json_parse(normalized);
  if (parsed) return value;
  nb::object sentinel = skip();
  nb::object fenced = try_parse_fenced_block(normalized);
  if (!fenced.is(sentinel)) return fenced;
  nb::object first = try_parse_first_value(normalized);
  if (!first.is(sentinel)) return first;
  return nb::none();
}

// A mapping is its own structured output; other outputs are asked for a `structured_output`
// attribute, with None meaning there is none.
nb::object extract_structured_output(nb::handle lm_output) {
  if (is_mapping(lm_output)) return nb::borrow(lm_output);
  return attr_or_none_lenient(lm_output, "structured_output");
}

// Prefers the output itself, then `text`, then the text items of a `texts` list. The last resort
// is `str` of the output, so the result is text for unfamiliar types too.
nb::object extract_text_value(nb::handle lm_output) {
  if (is_text(lm_output)) return nb::borrow(lm_output);
  nb::object text = attr_or_none_lenient(lm_output, "text");
  if (is_text(text)) return text;
  nb::object texts = attr_or_none_lenient(lm_output, "texts");
  if (is_list(texts)) {
    nb::list parts;
    for (nb::handle item : texts) {
      // Items that are not text are dropped. If nothing but an empty string is left after joining,
      // the `str` fallback below applies.
      if (is_text(item)) parts.append(item);
    }
    nb::object joined = nb::str("\n").attr("join")(parts);
    if (nb::len(joined) > 0) return joined;
  }
  return nb::str(lm_output);
}

// ---- payload remap and writer ----------------------------------------------------------------

nb::object first_list_payload(nb::handle payload, nb::handle alias_keys) {
  for (nb::handle key : alias_keys) {
    if (!host::contains(payload, key)) continue;
    nb::object value = payload[key];
    if (is_list(value)) return value;
  }
  return nb::none();
}

nb::object single_member(nb::handle key, nb::handle value) {
  nb::dict out;
  out[key] = value;
  return out;
}

// A mapping that already has the key is returned untouched, whatever type its value has. Otherwise
// a list under an alias is moved to the key: for the facts contract, a payload {"items": [1],
// "note": "x"} becomes a mapping with just that key and [1]. Without such a list the payload stays
// as it was.
nb::object normalize_dict_payload(nb::handle payload, nb::handle key) {
  if (host::contains(payload, key)) return nb::borrow(payload);
  nb::object settings = module_attr("_MEM0_JSON_CONTRACT");
  nb::object aliases = settings.attr("list_alias_keys");
  if (host::text_equals(key, kMemoryKey)) {
    // Adding tuples makes a new one, so the shared settings keep their value. "items" is therefore
    // tried before "memories".
    aliases = aliases + settings.attr("memory_list_alias_keys");
  }
  nb::object found = first_list_payload(payload, aliases);
  if (!found.is_none()) return single_member(key, found);
  return nb::borrow(payload);
}

// Wraps a bare value so that the engine finds a list under the key. A list is used directly, and
// None or empty text becomes an empty list. For facts, 42 becomes ["42"], because each fact is
// text; for the memory key it becomes [42].
nb::object normalize_non_dict_payload(nb::handle payload, nb::handle key) {
  if (is_list(payload)) return single_member(key, payload);
  if (payload.is_none() || (is_text(payload) && nb::len(payload) == 0)) {
    return single_member(key, nb::list());
  }
  nb::list wrapped;
  if (host::text_equals(key, kFactsKey)) {
    wrapped.append(host::to_text(payload));
  } else {
    wrapped.append(payload);
  }
  return single_member(key, wrapped);
}

// An answer that parses but lacks the entry the engine reads gives it nothing to store: say what
// came back (its keys, never its text), once per call.
void warn_missing_contract_key(nb::handle normalized, nb::handle key) {
  // Runs on the normalised payload, so an answer that used an alias has been mended by then and
  // raises no warning.
  if (key.is_none() || !is_mapping(normalized) || host::contains(normalized, key)) return;
  nb::list keys;
  for (nb::handle k : normalized) keys.append(host::to_text(k));
  // Sorted so that the same set of keys gives the same log line whatever order the model wrote
  // them in.
  keys.sort();
  host::get_logger(kModule).warning(
      "language model answer has no %s entry, nothing to extract: keys=%s", key,
      nb::str(",").attr("join")(keys));
}

// Without a contract the value passes through unchanged, whatever its type.
nb::object normalize_payload(nb::handle payload, nb::handle key) {
  if (key.is_none()) return nb::borrow(payload);
  if (is_mapping(payload)) return normalize_dict_payload(payload, key);
  return normalize_non_dict_payload(payload, key);
}

// `json.dumps` writes dicts but refuses other mapping types, so those are copied into a dict
// first.
nb::object dict_of(nb::handle mapping) {
  if (PyDict_Check(mapping.ptr())) return nb::borrow(mapping);
  return host::cached_attr("builtins", "dict")(mapping);
}

// Writes a value as JSON text, trying a callable `model_dump` first, as Pydantic models have. The
// `str` fallback applies in the last branch alone, so a mapping that holds a value JSON cannot
// express raises TypeError.
nb::object normalize_structured_output(nb::handle value) {
  nb::object model_dump = attr_or_none(value, "model_dump");
  if (is_callable(model_dump)) return json_text(dict_of(model_dump()), false);
  if (is_mapping(value)) return json_text(dict_of(value), false);
  return json_text(value, true);
}

// ---- messages and invocation -----------------------------------------------------------------

nb::object stringify_message_content(nb::handle content) {
  if (is_list(content) || is_text(content)) return nb::borrow(content);
  if (is_mapping(content)) return json_text(dict_of(content), true);
  if (PyTuple_Check(content.ptr())) return json_text(content, true);
  if (content.is_none()) return nb::str("");
  return host::to_text(content);
}

nb::object build_vorn_message(nb::handle role, nb::handle content, nb::handle metadata) {
  nb::object text = stringify_message_content(content);
  nb::object message_cls = host::import_attr("vorn_inference", "Message");
  // A role other than system or assistant, "tool" for instance, is sent as a user message.
  const char* factory = "user";
  if (host::text_equals(role, "system")) factory = "system";
  if (host::text_equals(role, "assistant")) factory = "assistant";
  nb::dict kw;
  kw["metadata"] = metadata;
  return host::call_kw(message_cls.attr(factory), nb::make_tuple(text), kw);
}

// Keeps the order of the messages and leaves out items that are not mappings, so the result can be
// shorter than the input.
nb::object to_vorn_messages(nb::handle messages) {
  nb::list out;
  for (nb::handle item : messages) {
    if (!is_mapping(item)) continue;
    nb::object role = get_item(item, "role");
    // A missing or empty role counts as "user". Lower-casing here lets "System" match the
    // comparison in `build_vorn_message`.
    nb::str role_text = host::lower(host::to_text(host::truthy(role) ? role : nb::object(nb::str("user"))));
    nb::object metadata = get_item(item, "metadata");
    // Metadata that is not a mapping is replaced with None, not reported.
    if (!is_mapping(metadata)) metadata = nb::none();
    out.append(build_vorn_message(role_text, get_item(item, "content"), metadata));
  }
  return out;
}

nb::object run_awaitable_here(nb::object awaitable) {
  // Either entry reaches the same background loop; a running loop in this thread only picks
  // the entry point (the loop stays blocked while the awaitable runs elsewhere).
  nb::object running = host::cached_attr("asyncio", "_get_running_loop")();
  if (running.is_none()) return runtime::run_awaitable_sync(std::move(awaitable));
  return runtime::run_awaitable_on_background_loop(std::move(awaitable));
}

// How an invoker takes its payload, read from its signature before any call: a model call that
// fails must not be made a second time just because its error text looks like a binding error.
enum class PayloadStyle { kKeyword, kPositional, kUnknown };

// Decides from the parameters alone. `invoke(*, input)` gives keyword and `invoke(payload, **kw)`
// gives positional, because `payload` must be filled. `invoke(payload=None, **kw)` gives keyword,
// since nothing positional is required and `**kw` can take `input`. A callable whose signature
// cannot be read gives unknown.
PayloadStyle payload_style(nb::handle invoke) {
  // The order mirrors the integer values of `inspect.Parameter.kind`, 0 to 4, which the loop below
  // compares with.
  enum Kind { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };
  nb::object parameters;
  try {
    parameters = host::cached_attr("inspect", "signature")(invoke).attr("parameters");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return PayloadStyle::kUnknown;
    throw;
  }
  // `inspect` marks a parameter without a default with this object; it is compared by identity
  // because a default may be any value, None included.
  nb::handle empty = host::cached_attr("inspect", "Parameter").attr("empty");
  bool required_positional = false;
  bool positional_slot = false;
  bool var_keyword = false;
  for (nb::handle p : parameters.attr("values")()) {
    int kind = nb::cast<int>(p.attr("kind"));
    bool by_keyword = kind == kPositionalOrKeyword || kind == kKeywordOnly;
    // A parameter called `input` that can be passed by name settles the matter, whatever the
    // others are. A positional-only one does not, since a keyword call could not fill it.
    if (by_keyword && host::text_equals(p.attr("name"), "input")) return PayloadStyle::kKeyword;
    if (kind == kVarKeyword) var_keyword = true;
    if (kind == kPositionalOnly || kind == kPositionalOrKeyword || kind == kVarPositional) {
      positional_slot = true;
      if (kind != kVarPositional && p.attr("default").is(empty)) required_positional = true;
    }
  }
  if (required_positional) return PayloadStyle::kPositional;
  // Reached when no positional parameter is required. With no positional slot at all, a positional
  // call could not bind, so the keyword form is chosen.
  if (var_keyword || !positional_slot) return PayloadStyle::kKeyword;
  return PayloadStyle::kPositional;
}

// Whether `invoke` takes the keyword `name`, by name or through **kwargs.
bool takes_keyword(nb::handle invoke, const char* name) {
  nb::object parameters;
  try {
    parameters = host::cached_attr("inspect", "signature")(invoke).attr("parameters");
  } catch (nb::python_error& e) {
    // An unreadable signature counts as no, so optional keywords are left out instead of risking a
    // call that fails to bind.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
    throw;
  }
  constexpr int kVarKeyword = 4;
  for (nb::handle p : parameters.attr("values")()) {
    if (host::text_equals(p.attr("name"), name)) return true;
    if (nb::cast<int>(p.attr("kind")) == kVarKeyword) return true;
  }
  return false;
}

// The section's model settings under the caller's own `hyperparameters`, which win on a clash.
void add_model_settings(nb::dict& extra, nb::handle settings, nb::handle invoke) {
  // An invoker that does not take `hyperparameters` is called without the settings, since the
  // extra keyword would make the call fail.
  if (settings.is_none() || nb::len(settings) == 0 || !takes_keyword(invoke, "hyperparameters"))
    return;
  nb::dict merged;
  // Builds a new dict, so neither the stored settings nor the caller's mapping changes. Settings
  // of temperature 0.1 and max_tokens 2000 with a given temperature of 0.7 come out as 0.7 and
  // 2000.
  merged.update(settings);
  nb::object given = extra.contains("hyperparameters") ? nb::object(extra["hyperparameters"])
                                                       : nb::object(nb::none());
  if (is_mapping(given)) {
    for (nb::handle item : given.attr("items")()) merged[item[0]] = item[1];
  } else if (!given.is_none()) {
    return;  // not a mapping: the invoker judges it as given
  }
  extra["hyperparameters"] = merged;
}

// Gathers the keyword arguments, chooses how to pass the payload, makes the call and resolves an
// awaitable result. The two last parameters default to an invalid handle, which means not supplied
// and is tested with `is_valid`; this is distinct from Python's None.
nb::object invoke_lm_invoker(nb::handle lm_invoker, nb::handle payload, nb::handle invoke_kwargs,
                             nb::handle model_settings = nb::handle(),
                             nb::handle response_format = nb::handle()) {
  nb::object invoke = attr_or_none(lm_invoker, "invoke");
  if (!is_callable(invoke))
    host::raise_value_error("lm_invoker must expose a callable 'invoke' method");
  // A fresh dict per call: the additions below must not leak into the adapter's stored
  // `invoke_kwargs`.
  nb::dict extra;
  if (!invoke_kwargs.is_none()) {
    for (nb::handle item : invoke_kwargs.attr("items")()) extra[item[0]] = item[1];
  }
  if (model_settings.is_valid()) add_model_settings(extra, model_settings, invoke);
  // The engine asks for a JSON object: a server that is not told so (llama.cpp's) may answer
  // prose or repeat its template to the token limit. An invoker's own `response_format` in
  // `invoke_kwargs` wins, None included: that is how a server that refuses it is served.
  if (response_format.is_valid() && requests_json_object(response_format) &&
      !extra.contains("response_format") && takes_keyword(invoke, "response_format")) {
    nb::dict wanted;
    wanted["type"] = kJsonObjectType;
    extra["response_format"] = wanted;
  }
  // Without this check the update in `keyword_call` would silently replace the payload with the
  // caller's `input`. The message follows Python's own wording for a doubled argument.
  if (host::contains(extra, "input")) {
    host::raise_type_error("invoke() got multiple values for keyword argument 'input'");
  }
  // The invoker is host code, not the library's own work.
  auto keyword_call = [&] {
    nb::dict kw;
    kw["input"] = payload;
    kw.attr("update")(extra);
    return host::call_as_host([&] { return host::call_kw(invoke, kw); });
  };
  auto positional_call = [&] {
    return host::call_as_host(
        [&] { return host::call_kw(invoke, nb::make_tuple(payload), extra); });
  };
  nb::object result;
  // With a readable signature the invoker is called exactly once, and its errors go straight to
  // the caller.
  switch (payload_style(invoke)) {
    case PayloadStyle::kKeyword:
      result = keyword_call();
      break;
    case PayloadStyle::kPositional:
      result = positional_call();
      break;
    case PayloadStyle::kUnknown:
      // No signature to read: only the binding error's text can tell an older invoker apart.
      try {
        result = keyword_call();
      } catch (nb::python_error& e) {
        // The second call is made just for a TypeError whose text matches a known binding message.
        // Other failures are rethrown, so a model call that really ran and failed is not normally
        // repeated.
        if (!e.matches(PyExc_TypeError) ||
            !is_legacy_positional_invoke_error(host::str(e.value()))) {
          throw;
        }
        result = positional_call();
      }
      break;
  }
  if (host::is_awaitable(result)) return run_awaitable_here(std::move(result));
  return result;
}

// ---- the adapter classes ---------------------------------------------------------------------

nb::object model_label(nb::handle model, nb::handle lm_invoker) {
  if (host::truthy(model)) return nb::borrow(model);
  nb::object model_id = attr_or_none(lm_invoker, "model_id");
  if (host::truthy(model_id)) return model_id;
  nb::object model_name = attr_or_none(lm_invoker, "model_name");
  if (host::truthy(model_name)) return model_name;
  return module_attr("_ADAPTER_DEFAULTS").attr("model_name");
}

// The order is tied to ConfigParam from kModel on: `config_init` pairs the key at index i with the
// argument at kModel + i.
constexpr const char* kBaseConfigKeys[] = {"model",         "temperature", "api_key",
                                           "max_tokens",    "top_p",       "top_k",
                                           "enable_vision", "vision_details",
                                           "http_client_proxies"};

// VornInferenceLlmConfig.__init__ parameters, in binding order.
enum ConfigParam : size_t {
  kSelf, kLmInvoker, kLmComponent, kModel, kTemperature, kApiKey, kMaxTokens, kTopP, kTopK,
  kEnableVision, kVisionDetails, kHttpClientProxies, kInvokeKwargs, kJsonContract, kJsonMode
};

nb::object config_init(host::Args& a) {
  nb::handle self = a[kSelf];
  nb::handle lm_invoker = a[kLmInvoker];
  nb::dict base_kw;
  base_kw["model"] = model_label(a[kModel], lm_invoker);
  // The engine's own fields follow the model in the same order as kBaseConfigKeys.
  for (size_t i = 1; i < std::size(kBaseConfigKeys); ++i) {
    base_kw[kBaseConfigKeys[i]] = a[kModel + i];
  }
  nb::object base_init =
      host::import_attr("mem0.configs.llms.base", "BaseLlmConfig").attr("__init__");
  host::call_kw(base_init, nb::make_tuple(self), base_kw);
  self.attr("lm_invoker") = lm_invoker;
  self.attr("lm_component") = a[kLmComponent];
  self.attr("invoke_kwargs") = copy_invoke_kwargs(a[kInvokeKwargs]);
  // An unsupported contract name is stored as None and not rejected, so detection then falls back
  // on the prompt's wording.
  self.attr("mem0_json_contract") = normalize_contract_key(a[kJsonContract]);
  detail::rules::check_setting(a[kJsonMode], "llm.config.json_mode", detail::rules::kFlag,
                               "memory.configure", false);
  self.attr("json_mode") = a[kJsonMode];
  // Only a model named here overrides the invoker's own in the request; the label does not.
  self.attr("_model_override") =
      (is_text(a[kModel]) && host::truthy(a[kModel])) ? nb::borrow(a[kModel]) : nb::none();
  return nb::none();
}
// Checks that both lists have the same length: 3 + 9 - 1 = 11. It does not notice two names
// swapped inside the range, so the order needs care by hand.
static_assert(kHttpClientProxies == kModel + std::size(kBaseConfigKeys) - 1);

// What the section sets for every request: temperature, the answer's token limit and a model
// named in the section. A setting that is none is left to the server.
nb::dict model_settings(nb::handle config) {
  nb::dict out;
  // The config class defaults these to 0.1 and 2000, so both are sent unless the section sets them
  // to None. `top_p` and `top_k` are held in the config but not sent from here.
  for (const char* key : {"temperature", "max_tokens"}) {
    nb::object value = attr_or_none(config, key);
    if (!value.is_none()) out[key] = value;
  }
  nb::object model = attr_or_none(config, "_model_override");
  if (!model.is_none()) out["model"] = model;
  return out;
}

// Turns a mapping into a config, lets the engine's base class store it, then copies what a request
// needs onto the adapter. Requests read these copies, so changing the config object's fields
// afterwards does not alter the invoker, the contract or the model settings in use.
nb::object adapter_init(host::Args& a) {
  nb::handle self = a[0];
  nb::object config = a[1];
  if (is_mapping(config)) {
    config = host::call_kw(module_attr("VornInferenceLlmConfig"), dict_of(config));
  }
  host::import_attr("mem0.llms.base", "LLMBase").attr("__init__")(self, config);
  // Fields are read leniently from here on, since the base class may hold a plain engine config
  // that lacks them; an absent field becomes None.
  nb::object stored = self.attr("config");
  self.attr("lm_invoker") = attr_or_none(stored, "lm_invoker");
  detail::drop_model_clients_in_child(self.attr("lm_invoker"));
  self.attr("lm_component") = attr_or_none(stored, "lm_component");
  self.attr("invoke_kwargs") = copy_invoke_kwargs(attr_or_none(stored, "invoke_kwargs"));
  self.attr("mem0_json_contract") =
      normalize_contract_key(attr_or_none(stored, "mem0_json_contract"));
  self.attr("_model_settings") = model_settings(stored);
  // Off: the invoker gets no `response_format` (a server that refuses JSON mode).
  nb::object json_mode = nb::getattr(stored, "json_mode", nb::none());
  // Just the object False turns JSON mode off; a missing field or None leaves it on.
  self.attr("_json_mode") = nb::bool_(json_mode.ptr() != Py_False);
  return nb::none();
}

// Reads the invoker and component from the stored config, not from the adapter's own fields, so it
// does not depend on `adapter_init` having got as far as setting them.
nb::object adapter_validate(host::Args& a) {
  nb::object config = a[0].attr("config");
  runner::validate_registered_lm_config(attr_or_none(config, "lm_invoker"),
                                        attr_or_none(config, "lm_component"));
  return nb::none();
}

// An answer stopped at its token limit is incomplete: the engine would read it as "nothing to
// remember" (or as whatever inner item parses), so it fails like a failed call instead.
// The limit is the request's, unless the output's `usage` shows the server stopped below it (its
// own cap or context size): then that one is named, beside the request's.
void refuse_cut_answer(nb::handle output, nb::handle model, nb::handle limit) {
  nb::object reason = attr_or_none_lenient(output, "finish_reason");
  // Outputs without a `finish_reason`, or with another one, return here and are processed as
  // usual. Past this point the function ends by raising.
  if (!host::text_equals(reason, "length")) return;
  nb::object usage = attr_or_none_lenient(output, "usage");
  nb::object generated = is_mapping(usage) ? get_item(usage, "completion_tokens") : nb::none();
  // Python's bool is a kind of int, so it is excluded by name. With a requested limit of 2000, 512
  // generated tokens point to the server's own cap, while 2000 generated point to the request's
  // limit.
  bool servers = PyLong_Check(generated.ptr()) && !PyBool_Check(generated.ptr()) &&
                 generated > nb::int_(0) &&
                 (limit.is_none() || (PyLong_Check(limit.ptr()) && generated < limit));
  if (servers) {
    host::get_logger(kModule).warning(
        "language model answer cut at its token limit: model=%s limit=%s (the server's own; "
        "the request asked for %s)",
        model, generated, limit.is_none() ? nb::object(nb::str("none")) : nb::borrow(limit));
  } else {
    host::get_logger(kModule).warning(
        "language model answer cut at its token limit: model=%s limit=%s", model, limit);
  }
  nb::dict kw;
  kw["model"] = host::to_text(model);
  kw["endpoint"] = "chat/completions";
  host::raise_bare(host::call_kw(
      host::import_attr("vorn_inference", "ModelAnswerCutError"),
      nb::make_tuple("the language model stopped at its token limit; the answer is incomplete"),
      kw));
}

// A server that refused JSON mode: the invoker has logged its one line naming the setting that
// turns it off.
bool json_mode_refused(nb::handle error) {
  nb::object refused;
  try {
    // An inference library that does not offer this error class gives false, so the original error
    // is passed on unharmed.
    refused = host::import_attr("vorn_inference", "ModelRequestRefusedError");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return false;
    throw;
  }
  return host::isinstance(error, refused) &&
         host::text_equals(nb::getattr(error, "param", nb::none()), "response_format");
}

// generate_response(self, messages, response_format=None, tools=None, tool_choice="auto",
//                   **kwargs)
nb::object generate_response(host::Args& a) {
  enum Param : size_t { kSelf, kMessages, kResponseFormat, kTools, kToolChoice, kExtra };
  nb::handle self = a[kSelf];
  nb::handle messages = a[kMessages];
  nb::handle response_format = a[kResponseFormat];
  nb::object component = attr_or_none(self, "lm_component");
  nb::object output;
  // These describe a component in the messages for a cut answer; the invoker path replaces them
  // with the model's label and the requested token limit.
  nb::object label = nb::str("lm_component");
  nb::object limit = nb::none();
  try {
    if (!component.is_none()) {
      runner::Mem0ResponseSchemaScope scope(component);
      output = runner::invoke_lm_component(component, messages, response_format, a[kTools],
                                           a[kToolChoice], a[kExtra]);
      // Reached after the component has returned normally; an exception skips it.
      scope.leave();
    } else {
      nb::object invoker = attr_or_none(self, "lm_invoker");
      if (invoker.is_none())
        host::raise_value_error("lm_invoker is required when lm_component is not configured");
      label = model_label(nb::none(), invoker);
      nb::object settings = nb::getattr(self, "_model_settings", nb::none());
      if (is_mapping(settings)) limit = get_item(settings, "max_tokens");
      bool json_mode = host::truthy(nb::getattr(self, "_json_mode", nb::bool_(true)));
      // With JSON mode off the invoker gets an invalid handle and so no `response_format`. The
      // extraction below still sees the engine's format, so JSON is looked for in the answer
      // either way.
      output = invoke_lm_invoker(invoker, to_vorn_messages(messages), self.attr("invoke_kwargs"),
                                 settings, json_mode ? response_format : nb::handle());
    }
  } catch (nb::python_error& e) {
    // Order matters: a credentials refusal leaves here as its own error. If it returns, a refused
    // JSON mode is marked as already reported, and the original exception then goes on to the
    // engine.
    runtime::raise_if_credentials_refused(e.value(), "language model", "llm");
    if (json_mode_refused(e.value())) mem0_sdk_patches::mark_reported_to_host(e.value());
    throw;
  }
  // Must come before the extraction, which could otherwise find a complete inner value in a cut
  // answer and pass it off as the whole.
  refuse_cut_answer(output, label, limit);
  return extract_text_from_lm_output(std::move(output), messages, response_format,
                                     self.attr("mem0_json_contract"));
}

nb::object text_frozenset(std::initializer_list<const char*> items) {
  nb::set s;
  for (const char* item : items) s.add(nb::str(item));
  return host::cached_attr("builtins", "frozenset")(s);
}

nb::object text_tuple(std::initializer_list<std::string_view> items) {
  nb::list l;
  // Passes the size explicitly, since a string_view does not promise a terminating NUL.
  for (std::string_view item : items) l.append(nb::str(item.data(), item.size()));
  return nb::tuple(l);
}

// Publishes the constants as small record classes, each with one shared instance built from its
// defaults. The C++ helpers read aliases, extraction limits and the default label from these
// instances, while the contract keys and markers they match against come from the C++ constants;
// changing one of those in the record has no effect on detection.
void bind_settings(nb::module_& m) {
  auto record = [&](const char* cls_name, const char* instance,
                    std::vector<host::RecordField> fields) {
    nb::object cls = host::make_record(cls_name, fields, kModule);
    m.attr(cls_name) = cls;
    m.attr(instance) = cls();
  };
  record("_AdapterDefaults", "_ADAPTER_DEFAULTS", {{"model_name", nb::str(kDefaultModelName)}});
  record("_MessageRoles", "_MESSAGE_ROLES",
         {{"system", nb::str("system")},
          {"user", nb::str("user")},
          {"assistant", nb::str("assistant")}});
  record("_LegacyInvokeSettings", "_LEGACY_INVOKE",
         {{"positional_error_fragments",
           text_tuple({kLegacyFragments[0], kLegacyFragments[1], kLegacyFragments[2]})}});
  record("_Mem0JsonContractSettings", "_MEM0_JSON_CONTRACT",
         {{"facts_key", nb::str(kFactsKey)},
          {"memory_key", nb::str(kMemoryKey)},
          {"supported_keys", text_frozenset({kFactsKey, kMemoryKey})},
          {"response_format_contract_keys",
           text_tuple({kContractMembers[0], kContractMembers[1], kContractMembers[2]})},
          {"json_object_response_type", nb::str(kJsonObjectType)},
          {"legacy_fact_markers", text_tuple({kFactMarkers[0], kFactMarkers[1], kFactMarkers[2]})},
          {"legacy_memory_markers", text_tuple({kMemoryMarkers[0], kMemoryMarkers[1],
                                                kMemoryMarkers[2], kMemoryMarkers[3]})},
          {"list_alias_keys", text_tuple({"items"})},
          {"memory_list_alias_keys", text_tuple({"memories"})}});
  record("_JsonExtractionSettings", "_JSON_EXTRACTION",
         {{"skip_sentinel", nb::object(), nb::object(), builtin("object")},
          {"fenced_json_language_prefix", nb::str("json\n")},
          {"min_fenced_code_block_lines", nb::int_(3)}});
  // The same object under a second name. `extract_json_candidate` compares by identity, so a
  // separate object here would make a skipped step look like a found value.
  m.attr("_JSON_EXTRACT_SKIP") = m.attr("_JSON_EXTRACTION").attr("skip_sentinel");
  m.attr("VORN_INFERENCE_SUPPORTED_LLM_PROVIDERS") = text_frozenset(
      {"openai", "openai_structured", "azure_openai", "azure_openai_structured", "anthropic",
       "aws_bedrock", "gemini", "groq", "together", "ollama", "lmstudio", "deepseek", "xai",
       "litellm", "langchain", "vllm", "minimax", "sarvam", "vorn_inference"});
}

void bind_classes(nb::module_& m) {
  nb::object none = nb::none();
  detail::ClassBuilder config("VornInferenceLlmConfig", kModule);
  // The handler reads these by index, so a new parameter must also go into ConfigParam at the same
  // place. Those between the model and the proxies must follow kBaseConfigKeys as well.
  config.method("__init__",
                {arg("self"), opt("lm_invoker"), opt("lm_component"), opt("model"),
                 opt("temperature", nb::float_(0.1)), opt("api_key"),
                 opt("max_tokens", nb::int_(2000)), opt("top_p", nb::float_(0.1)),
                 opt("top_k", nb::int_(1)), opt("enable_vision", nb::bool_(false)),
                 opt("vision_details", nb::str("auto")), opt("http_client_proxies"),
                 opt("invoke_kwargs"), opt("mem0_json_contract"),
                 opt("json_mode", nb::bool_(true))},
                config_init,
                "Engine configuration of the vorn_inference language model: an invoker or a "
                "component, the invoker's keyword arguments, an optional JSON contract and whether "
                "the invoker is asked for JSON.");
  m.attr("VornInferenceLlmConfig") = config.build(
      "Configuration of the engine's vorn_inference language-model adapter.",
      nb::make_tuple(host::import_attr("mem0.configs.llms.base", "BaseLlmConfig")));

  detail::ClassBuilder llm("Mem0VornInferenceLLM", kModule);
  llm.method("__init__", {arg("self"), opt("config")}, adapter_init,
             "Builds the adapter from a VornInferenceLlmConfig, a mapping of its parameters, or "
             "None.");
  llm.method("_validate_config", {arg("self")}, adapter_validate,
             "Requires exactly one of an invoker and a usable component in the configuration.");
  // Parameter order matches the enum inside `generate_response`.
  llm.method("generate_response",
             {arg("self"), arg("messages"), opt("response_format"), opt("tools"),
              opt("tool_choice", nb::str("auto")), varkw("kwargs")},
             generate_response,
             "Answers one engine request through the component or the invoker and returns the "
             "text the engine parses.");
  m.attr("Mem0VornInferenceLLM") = llm.build(
      "The memory engine's language model over the maker's inference library.",
      nb::make_tuple(host::import_attr("mem0.llms.base", "LLMBase")));

  // Documents the invokers the adapter accepts; nothing checks conformance up front.
  nb::object protocol = host::import_attr("typing", "Protocol");
  nb::dict ns;
  ns["__doc__"] = "A language-model invoker called with its payload as the keyword `input`.";
  // The body stands in for a protocol method and just returns None; the signature is what matters.
  ns["invoke"] = host::make_function(
      detail::spec(kModule, "invoke", "Return the native output, or an awaitable of it.",
                   {arg("self"), opt("input"), varkw("kwargs")},
                   "SupportsKeywordLMInvoke.invoke"),
      [](host::Args&) -> nb::object { return nb::none(); });
  // Python requires a derived class's metaclass to fit its base's, so the class is created with
  // the type of `typing.Protocol` and not with plain `type`.
  m.attr("SupportsKeywordLMInvoke") =
      host::make_class("SupportsKeywordLMInvoke", nb::make_tuple(protocol), ns, kModule,
                       nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(protocol.ptr()))));
}

}  // namespace

// Gives a new dict for None, empty and filled input alike, so the adapter and the caller do not
// share one. The copy is shallow: nested values such as `hyperparameters` are still the same
// objects.
nb::object copy_invoke_kwargs(nb::handle value) {
  if (value.is_none() || !host::truthy(value)) return nb::dict();
  return host::cached_attr("builtins", "dict")(value);
}

// A match anywhere in the message is enough and case counts. The text alone cannot show which
// function failed to bind, so this is consulted just when there is no signature.
bool is_legacy_positional_invoke_error(std::string_view message) {
  for (std::string_view fragment : kLegacyFragments) {
    if (message.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

// Expects lower-case input. Fact markers are searched first, so a prompt that mentions both facts
// and memory gives the facts key. Apart from one plain phrase, the markers include their quotes,
// so the bare word "memory" in prose does not match.
std::optional<std::string> detect_marker_contract(std::string_view lowered_prompt) {
  for (std::string_view marker : kFactMarkers) {
    if (lowered_prompt.find(marker) != std::string_view::npos) return std::string(kFactsKey);
  }
  for (std::string_view marker : kMemoryMarkers) {
    if (lowered_prompt.find(marker) != std::string_view::npos) return std::string(kMemoryKey);
  }
  return std::nullopt;
}

// Turns one native output into the engine's text. A structured value is used if present and
// becomes JSON even when no format was asked for; otherwise the text is taken and searched for
// JSON. For a JSON answer, `Here: {"a": 1}` comes back as `{"a": 1}`, without the prose.
nb::object extract_text_from_lm_output(nb::object lm_output, nb::handle messages,
                                       nb::handle response_format,
                                       nb::handle configured_contract) {
  nb::object response_cls =
      host::import_attr("vorn_memory.llm.memory_component", "MemoryLLMResponse");
  // A component's response object is unwrapped first, so both paths continue with a native output.
  if (host::isinstance(lm_output, response_cls)) lm_output = lm_output.attr("output");
  nb::object message_list =
      (messages.is_none() || !host::truthy(messages)) ? nb::object(nb::list()) : nb::borrow(messages);
  // Detection iterates over the messages, so None is replaced with an empty list above. The key
  // may be None, and the steps below then leave the value's shape alone.
  nb::object key = detect_contract(message_list, response_format, configured_contract);
  nb::object structured = extract_structured_output(lm_output);
  if (!structured.is_none()) {
    nb::object normalized = normalize_payload(structured, key);
    warn_missing_contract_key(normalized, key);
    return normalize_structured_output(normalized);
  }
  nb::object text = extract_text_value(lm_output);
  // Prose stays prose: JSON inside a plain answer is taken out only when JSON was asked for.
  if (response_format.is_none()) return text;
  nb::object candidate = extract_json_candidate(text);
  // An answer with no JSON in it is handed back as it came, and so is the literal text "null"; the
  // engine's own parser then judges it.
  if (candidate.is_none()) return text;
  nb::object normalized = normalize_payload(candidate, key);
  warn_missing_contract_key(normalized, key);
  return normalize_structured_output(normalized);
}

// Settings and classes are published before the helper functions, which need them as module
// attributes when called. The runtime module is imported here too, so it must be importable by
// now.
void bind(nb::module_& m) {
  m.doc() = "The memory engine's language-model adapter over the maker's inference library.";
  m.attr("Message") = host::import_attr("vorn_inference", "Message");
  m.attr("_shared_run_awaitable_sync") =
      host::import_attr(runtime::kModule, "run_awaitable_sync");
  m.attr("_shared_run_awaitable_on_background_loop") =
      host::import_attr(runtime::kModule, "run_awaitable_on_background_loop");
  bind_settings(m);
  bind_classes(m);

  nb::object none = nb::none();
  detail::ModuleFunctions fn(m, kModule);
  fn("_stringify_message_content", "Message content as the inference library takes it.",
     {arg("content")}, [](host::Args& a) { return stringify_message_content(a[0]); });
  fn("_build_vorn_message", "One inference-library message for a role.",
     {arg("role"), arg("content"), arg("metadata")},
     [](host::Args& a) { return build_vorn_message(a[0], a[1], a[2]); });
  fn("_to_vorn_messages", "The engine's message mappings as inference-library messages.",
     {arg("messages")}, [](host::Args& a) { return to_vorn_messages(a[0]); });
  // Takes the exception object and tests its `str` text, while the C++ function takes the message
  // itself.
  fn("_is_legacy_positional_invoke_error",
     "Whether a keyword invocation's type error calls for the positional retry.", {arg("exc")},
     [](host::Args& a) -> nb::object {
       return nb::bool_(is_legacy_positional_invoke_error(host::str(a[0])));
     });
  // Passes three arguments, so a call through this entry adds neither the model settings nor a
  // `response_format`; those come in through `generate_response`.
  fn("_invoke_lm_invoker", "One invoker call with the converted messages, resolved.",
     {arg("lm_invoker"), arg("payload"), arg("invoke_kwargs")},
     [](host::Args& a) { return invoke_lm_invoker(a[0], a[1], a[2]); });
  fn("_run_awaitable_on_background_loop", "Resolves an awaitable on the background loop.",
     {arg("awaitable")},
     [](host::Args& a) { return runtime::run_awaitable_on_background_loop(a[0]); });
  // Bound to `run_awaitable_here`, which looks for a running loop first, and not to the runtime
  // function of the similar name.
  fn("_run_awaitable_sync", "Resolves an awaitable on the background loop from any thread.",
     {arg("awaitable")}, [](host::Args& a) { return run_awaitable_here(a[0]); });

  fn("_extract_text_from_lm_output", "The engine's text for one native output.",
     {arg("lm_output"), opt("messages"), opt("response_format"), opt("configured_contract")},
     [](host::Args& a) { return extract_text_from_lm_output(a[0], a[1], a[2], a[3]); });
  fn("_detect_mem0_json_contract", "The JSON contract a request expects, or None.",
     {arg("messages"), arg("response_format"), opt("configured_contract")},
     [](host::Args& a) { return detect_contract(a[0], a[1], a[2]); });
  fn("_response_format_requests_json_object", "Whether the hint asks for a JSON object.",
     {arg("response_format")},
     [](host::Args& a) -> nb::object { return nb::bool_(requests_json_object(a[0])); });
  fn("_detect_response_format_contract", "The contract a response format names.",
     {arg("response_format")}, [](host::Args& a) { return detect_response_format_contract(a[0]); });
  fn("_detect_explicit_response_format_contract", "The contract named by a contract member.",
     {arg("response_format")}, [](host::Args& a) { return detect_explicit_contract(a[0]); });
  fn("_extract_response_format_schema", "The JSON schema inside a response format.",
     {arg("response_format")}, [](host::Args& a) { return extract_response_format_schema(a[0]); });
  fn("_detect_schema_contract", "The contract a schema's properties declare.", {arg("schema")},
     [](host::Args& a) { return detect_schema_contract(a[0]); });
  fn("_normalize_mem0_json_contract_key", "A supported contract key, or None.", {arg("value")},
     [](host::Args& a) { return normalize_contract_key(a[0]); });
  fn("_extract_structured_output_from_lm_output", "The output's structured value, or None.",
     {arg("lm_output")}, [](host::Args& a) { return extract_structured_output(a[0]); });
  fn("_extract_text_value_from_lm_output", "The output's text.", {arg("lm_output")},
     [](host::Args& a) { return extract_text_value(a[0]); });
  // Returns None for the text "null" as well as when nothing was found; `_attempt_json_parse`
  // keeps the two apart through its flag.
  fn("_extract_json_candidate", "The JSON value found in a text, or None.", {arg("text")},
     [](host::Args& a) { return extract_json_candidate(a[0]); });
  fn("_attempt_json_parse", "(parsed, value) of reading the whole text as JSON.", {arg("text")},
     [](host::Args& a) -> nb::object {
       auto [parsed, value] = attempt_json_parse(a[0]);
       return nb::make_tuple(nb::bool_(parsed), value);
     });
  // The marker returned on a skip is the module's `_JSON_EXTRACT_SKIP` object, to be tested by
  // identity. The text must be stripped beforehand, since the fence is expected at its very start.
  fn("_try_parse_fenced_json_block", "The value of a fenced code block, or the skip marker.",
     {arg("normalized_text")}, [](host::Args& a) { return try_parse_fenced_block(a[0]); });
  fn("_try_parse_first_json_value", "The first object or array in prose, or the skip marker.",
     {arg("normalized_text")}, [](host::Args& a) { return try_parse_first_value(a[0]); });
  fn("_normalize_mem0_payload", "A value reshaped into the contract's form.",
     {arg("parsed_payload"), arg("contract_key")},
     [](host::Args& a) { return normalize_payload(a[0], a[1]); });
  fn("_normalize_mem0_dict_payload", "A mapping reshaped into the contract's form.",
     {arg("parsed_payload"), arg("contract_key")},
     [](host::Args& a) { return normalize_dict_payload(a[0], a[1]); });
  fn("_normalize_mem0_non_dict_payload", "A non-mapping value wrapped into the contract's form.",
     {arg("parsed_payload"), arg("contract_key")},
     [](host::Args& a) { return normalize_non_dict_payload(a[0], a[1]); });
  fn("_first_list_payload", "The first alias member holding a list, or None.",
     {arg("parsed_payload"), arg("alias_keys")},
     [](host::Args& a) { return first_list_payload(a[0], a[1]); });
  fn("_normalize_structured_output", "The JSON text written for the engine.",
     {arg("structured_output")}, [](host::Args& a) { return normalize_structured_output(a[0]); });
  (void)none;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference
