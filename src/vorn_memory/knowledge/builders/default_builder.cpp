/*
 * Builds two default knowledge-graph objects from a configuration, with environment variables as
 * the fallback: a text-to-graph extractor around a language-model transformer, and a knowledge
 * client over a Neo4j store. Both builders pass the configuration through
 * extract_knowledge_graph_config, copy their own section of the result and resolve each setting
 * from it. Classes, defaults and connection limits are looked up on the Python module during a
 * build, so bind must have filled that module first. Missing required settings raise a Python
 * error before the transformer or the store is constructed.
 */
#include "vorn_memory/knowledge/builders/default_builder.hpp"

#include <string>

#include "host/host.hpp"
#include "host/lazy_attrs.hpp"
#include "vorn_memory/detail/built_resources.hpp"
#include "vorn_memory/detail/inherited_connections.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/store/factory.hpp"

namespace vorn_memory::knowledge::builders::default_builder {

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
namespace shared = builder::memory_manager::shared;

// The nesting these keys describe: text_to_graph and graph_data_store are sections of the
// knowledge-graph payload, and provider and config sit inside graph_data_store. A Neo4j address is
// thus found at graph_data_store.config.uri.
constexpr const char* KNOWLEDGE_GRAPH_CONFIG_KEY = "knowledge_graph";
constexpr const char* TEXT_TO_GRAPH_CONFIG_KEY = "text_to_graph";
constexpr const char* GRAPH_DATA_STORE_CONFIG_KEY = "graph_data_store";
constexpr const char* PROVIDER_CONFIG_KEY = "provider";
constexpr const char* PROVIDER_OPTIONS_KEY = "config";
constexpr const char* DEFAULT_GRAPH_STORE_PROVIDER = "neo4j";
// Environment fallbacks, read during a build rather than at import. The variables whose names end
// in _JSON go through parse_json_env, so a malformed one raises instead of being ignored.
constexpr const char* ENV_KG_LLM_MODEL_ID = "KNOWLEDGE_GRAPH_LLM_MODEL_ID";
constexpr const char* ENV_KG_LLM_CREDENTIALS = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS";
constexpr const char* ENV_KG_LLM_CREDENTIALS_JSON = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON";
constexpr const char* ENV_KG_LLM_CONFIG_JSON = "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON";
constexpr const char* ENV_KG_ALLOWED_NODES_JSON = "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON";
constexpr const char* ENV_KG_ALLOWED_RELATIONSHIPS_JSON =
    "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON";
constexpr const char* ENV_KG_STORE_PROVIDER = "KNOWLEDGE_GRAPH_STORE_PROVIDER";
constexpr const char* ENV_NEO4J_URI = "NEO4J_URI";
constexpr const char* ENV_NEO4J_USER = "NEO4J_USER";
constexpr const char* ENV_NEO4J_PASSWORD = "NEO4J_PASSWORD";
constexpr const char* ENV_NEO4J_MAX_POOL = "NEO4J_MAX_CONNECTION_POOL_SIZE";
constexpr const char* ENV_OPENAI_API_KEY = "OPENAI_API_KEY";
constexpr const char* ENV_OPENAI_BASE_URL = "OPENAI_BASE_URL";
// A relationship given as a list or tuple is kept only when it has exactly this many items.
constexpr int RELATIONSHIP_TRIPLE_LENGTH = 3;

constexpr const char* kMissingKgDependencies =
    "Knowledge graph support requires the optional 'kg' dependencies. Install them with "
    "'vorn-memory[kg]'.";
constexpr const char* kMissingLlmConfiguration =
    "Knowledge graph requires one LLM configuration. Set "
    "config.knowledge_graph.text_to_graph.lm_invoker, "
    "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.";
constexpr const char* kMissingNeo4jSettings =
    "Knowledge graph requires Neo4j connection settings. Set "
    "config.knowledge_graph.graph_data_store.config or NEO4J_URI/USER/PASSWORD.";
constexpr const char* kUnsupportedProvider = "Unsupported knowledge graph store provider: ";
constexpr const char* kInvalidInteger =
    "Knowledge graph integer configuration must be a valid integer";
// An unreachable graph must cost a call seconds, not minutes: connecting and taking a pooled
// connection are bounded, and only Neo4j's transient errors (deadlocks, lock timeouts) are retried,
// for less than the knowledge client allows one graph call (past that the graph counts as silent).
// Read from the module when a store is built, like the knowledge client's bounds.
constexpr const char* kConnectionTimeoutAttr = "_NEO4J_CONNECTION_TIMEOUT_SECONDS";
constexpr double kNeo4jConnectionTimeoutSeconds = 3.0;
constexpr const char* kAcquisitionTimeoutAttr = "_NEO4J_CONNECTION_ACQUISITION_TIMEOUT_SECONDS";
constexpr double kNeo4jConnectionAcquisitionTimeoutSeconds = 3.0;
// Passed to the store straight from this constant, unlike the two limits above, which bind
// publishes as module attributes and the client builder reads back.
constexpr double kNeo4jTransientRetrySeconds = 4.0;

// Looks the name up on the Python module instead of using a C++ value, so an attribute replaced
// there is what the next build uses. The name must already be set by bind.
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }


using builder::default_resolver::environ_get;

using host::is_text;

// The first value when it is set (not empty), else the second.
nb::object else_(nb::handle first, nb::handle second) {
  // The test is truthiness, not a check for None: an empty text, 0 and False in first also give
  // way to second. The second value is returned untested and may itself be None.
  return host::truthy(first) ? nb::borrow(first) : nb::borrow(second);
}

// Text passes through unchanged, while another value, such as a number in the configuration, is
// converted first.
nb::str text_form(nb::handle v) {
  return is_text(v) ? nb::borrow<nb::str>(v) : host::to_text(v);
}

// For settings where surrounding white space carries no meaning. The password goes through
// text_form alone, because trimming would alter it.
nb::str trimmed_text_form(nb::handle v) { return host::strip(text_form(v)); }

// A text that holds more than white space; a blank key is no key.
bool is_set_text(nb::handle v) { return is_text(v) && !host::is_blank(v); }

// Calls the mapping's own get, so a missing key gives None instead of raising; callers cannot tell
// a missing key from one set to None.
nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// A new mapping holding the entries of `payload[key]`; an absent entry gives an empty one, an
// entry that is no mapping fails the way dict() fails on it.
nb::dict section_copy(nb::handle payload, const char* key) {
  // Tests for the key, not the value: a missing key gives an empty section, but a key present with
  // None reaches dict() and raises TypeError.
  if (!host::truthy(payload.attr("__contains__")(key))) return nb::dict();
  // The copy is shallow, so nested values, such as a configured lm_invoker, are still the caller's
  // own objects.
  return nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(payload[key]));
}

// An unset variable, a blank one and the JSON value null all give None, so callers treat the three
// alike as not configured.
nb::object parse_json_env(const char* name) {
  nb::object raw = environ_get(name);
  if (!is_set_text(raw)) return nb::none();
  try {
    return host::import_attr("json", "loads")(raw);
  } catch (nb::python_error& e) {
    // Only a decoding failure is rewritten; an error of another kind goes on to the caller as it
    // was.
    if (!e.matches(host::import_attr("json", "JSONDecodeError"))) throw;
    nb::object cause = nb::borrow(e.value());
    // JSONDecodeError is already a ValueError, so callers catch the same type either way. The new
    // error adds the variable's name, and its cause keeps the position of the fault in the text.
    host::raise_from(nb::handle(PyExc_ValueError)(std::string("Environment variable ") + name +
                                                  " must contain valid JSON"),
                     cause);
  }
}

// None and the empty text give the default unconverted; everything else goes to Python's int().
// With a default of 50, "" gives 50 and " 20 " gives 20, while "abc" raises, and so does a text of
// spaces only.
nb::object coerce_int(nb::handle value, nb::handle default_value) {
  if (value.is_none() || (is_text(value) && nb::len(value) == 0)) return nb::borrow(default_value);
  try {
    return host::import_attr("builtins", "int")(value);
  } catch (nb::python_error& e) {
    // int() raises ValueError for bad text, TypeError for a value such as a list, and
    // OverflowError for infinity. All three become one ValueError with the original as its cause.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
    nb::object cause = nb::borrow(e.value());
    host::raise_from(nb::handle(PyExc_ValueError)(kInvalidInteger), cause);
  }
}

// Only None selects the default. Text is trimmed and lower-cased, so " Yes " is true, while "off",
// an unknown word and the empty text are false even when the default is true. Other values count
// by truthiness: 0 is false and 2 is true.
bool coerce_bool(nb::handle value, bool default_value) {
  if (value.is_none()) return default_value;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_text(value)) {
    nb::str t = host::lower(host::strip(value));
    for (const char* word : {"1", "true", "yes", "on"}) {
      if (host::text_equals(t, word)) return true;
    }
    return false;
  }
  return host::truthy(value);
}

// Accepts Python lists and their subclasses. A tuple does not pass, which is why the relationship
// code tests for tuples separately.
bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }

// None falls back to the environment variable, and a result that is not a list gives None. Items
// are converted to text, so ["Person", 7] becomes ["Person", "7"]. An empty list stays an empty
// list here, unlike in the relationship version below.
nb::object coerce_optional_string_list(nb::handle value) {
  nb::object v = value.is_none() ? parse_json_env(ENV_KG_ALLOWED_NODES_JSON) : nb::borrow(value);
  if (!is_list(v)) return nb::none();
  nb::list out;
  for (nb::handle item : v) out.append(text_form(item));
  return out;
}

// Keeps text items and three-item lists or tuples, and drops the rest without an error. For
// example, ["KNOWS", ["A", "LIKES", "B"], ["A", "B"]] becomes ["KNOWS", ("A", "LIKES", "B")],
// since the last entry has two items.
nb::object coerce_optional_relationship_list(nb::handle value) {
  nb::object v =
      value.is_none() ? parse_json_env(ENV_KG_ALLOWED_RELATIONSHIPS_JSON) : nb::borrow(value);
  if (!is_list(v)) return nb::none();
  nb::list out;
  for (nb::handle item : v) {
    if (is_text(item)) {
      out.append(item);
    } else if ((is_list(item) || PyTuple_Check(item.ptr())) &&
               nb::len(item) == static_cast<size_t>(RELATIONSHIP_TRIPLE_LENGTH)) {
      // JSON has no tuples, so triples from the environment arrive as lists; both forms leave here
      // as tuples of texts.
      out.append(nb::make_tuple(text_form(item[0]), text_form(item[1]), text_form(item[2])));
    }
  }
  // An empty list, or one whose items were all dropped, becomes None.
  if (nb::len(out) == 0) return nb::none();
  return out;
}

// The knowledge graph's own credentials from the environment, or None.
nb::object knowledge_graph_credentials_from_env() {
  // The JSON variable is read first and wins over the plain one. If it is malformed the build
  // fails, even when the plain variable holds a usable key.
  nb::object decoded = parse_json_env(ENV_KG_LLM_CREDENTIALS_JSON);
  if (!decoded.is_none()) return decoded;
  nb::object raw = environ_get(ENV_KG_LLM_CREDENTIALS);
  // The test ignores white space, but the text itself is returned untrimmed.
  if (is_set_text(raw)) return raw;
  return nb::none();
}

// The OpenAI key (and base URL) of the environment, or None.
nb::object openai_credentials_from_env() {
  nb::object key = environ_get(ENV_OPENAI_API_KEY);
  // The key decides alone: without one, a base URL in the environment has no effect.
  if (!is_set_text(key)) return nb::none();
  nb::dict out;
  out["api_key"] = key;
  nb::object base_url = environ_get(ENV_OPENAI_BASE_URL);
  // A blank base URL leaves the entry out altogether instead of storing an empty one.
  if (is_set_text(base_url)) out["base_url"] = base_url;
  return out;
}

// Tries the graph's own credentials before the OpenAI key and does not look at the model.
// resolve_transformer_llm_config therefore does not call this; it takes the same two steps itself
// with a model check between them.
nb::object resolve_credentials_from_env() {
  nb::object own = knowledge_graph_credentials_from_env();
  return own.is_none() ? openai_credentials_from_env() : own;
}

// A model the OpenAI key belongs to: a plain model name, or one under the "openai/" provider.
bool is_openai_model(nb::handle model_id) {
  // With no model named there is no other provider the key could reach, so None counts as a match.
  if (model_id.is_none()) return true;
  std::string name = host::utf8(host::lower(host::strip(text_form(model_id))));
  // Compared after trimming and lower-casing: "gpt-x" and " OpenAI/gpt-x " match, while
  // "other/gpt-x" and "other/openai/x" do not, because the provider must come first.
  return name.find('/') == std::string::npos || name.starts_with("openai/");
}

// The graph model's call settings from its configuration: the time limit, retries and JSON mode
// build the invoker, and an answer budget is always set so a looping model stops at it.
nb::dict openai_call_settings(nb::handle lm_config) {
  nb::dict kw;
  nb::dict hyper;
  hyper["max_tokens"] = nb::int_(2000);
  // When the configuration is None or not a mapping, the answer budget is the only setting passed
  // on.
  if (host::is_mapping(lm_config)) {
    for (const char* key : {"timeout", "max_retries", "json_mode"}) {
      nb::object value = get(lm_config, key);
      // Only None counts as unset, so a json_mode of False or a max_retries of 0 still reaches the
      // invoker.
      if (!value.is_none()) kw[key] = value;
    }
  }
  kw["default_hyperparameters"] = hyper;
  return kw;
}

// Returns None instead of raising when the id or the credentials do not fit, which tells
// resolve_transformer_llm_config to hand the model id to the transformer instead. Credentials may
// be a text, taken as the key itself, or a mapping with api_key and an optional base_url.
nb::object build_openai_lm_invoker(nb::handle model_id, nb::handle credentials,
                                   nb::handle lm_config) {
  nb::str name = host::strip(text_form(model_id));
  // A slash marks an id that names its provider, and even "openai/gpt-x" is turned away here.
  // "gpt-x" goes on, with its surrounding spaces removed.
  if (nb::len(name) == 0 || host::contains(name, nb::str("/"))) return nb::none();
  // This attribute is lazy and its first read loads the invoker library, so ids rejected above do
  // not trigger that load.
  nb::object invoker_cls = module_attr("OpenAILMInvoker");
  nb::dict kw = openai_call_settings(lm_config);
  kw["model_name"] = name;
  if (is_text(credentials)) {
    if (!is_set_text(credentials)) return nb::none();
    kw["api_key"] = credentials;
    return host::call_kw(invoker_cls, nb::tuple(), kw);
  }
  if (!host::is_mapping(credentials)) return nb::none();
  nb::object api_key = get(credentials, "api_key");
  // A mapping without a usable key counts as no credentials, even if it carries a base_url.
  if (!is_set_text(api_key)) return nb::none();
  kw["api_key"] = api_key;
  nb::object base_url = get(credentials, "base_url");
  if (is_set_text(base_url)) kw["base_url"] = base_url;
  return host::call_kw(invoker_cls, nb::tuple(), kw);
}

// The shape that build_default_text_to_graph_extractor reads back by key. It indexes all four
// entries, so each must be present even when its value is None.
nb::dict llm_config(nb::handle invoker, nb::handle model_id, nb::handle credentials,
                    nb::handle config) {
  nb::dict out;
  out["lm_invoker"] = invoker;
  out["model_id"] = model_id;
  out["credentials"] = credentials;
  out["config"] = config;
  return out;
}

// Settles on one of three results: the configured invoker, an OpenAI invoker built here, or a
// model id with credentials for the transformer to use. If no model is found either, the invoker
// and model id are both None and the extractor builder raises.
nb::dict resolve_transformer_llm_config(nb::handle section) {
  nb::object model = else_(get(section, "model_id"), environ_get(ENV_KG_LLM_MODEL_ID));
  nb::object invoker = get(section, "lm_invoker");
  // Read before the invoker test: a malformed variable fails the build either way.
  nb::object section_config = get(section, "config");
  // A non-empty config in the section replaces the environment's JSON as a whole; the two are not
  // merged.
  nb::object lm_config = host::truthy(section_config) ? section_config
                                                      : parse_json_env(ENV_KG_LLM_CONFIG_JSON);
  // A configured invoker comes with the section's own values only; nothing from the environment is
  // mixed in.
  if (!invoker.is_none()) {
    return llm_config(invoker, get(section, "model_id"), get(section, "credentials"),
                      section_config);
  }
  nb::object credentials = get(section, "credentials");
  // Only None falls back. An empty text or mapping in the section counts as given and keeps the
  // environment's credentials out.
  if (credentials.is_none()) credentials = knowledge_graph_credentials_from_env();
  // The OpenAI key goes to OpenAI models only, never to another provider.
  if (credentials.is_none() && is_openai_model(model)) credentials = openai_credentials_from_env();
  nb::object none = nb::none();
  if (model.is_none()) return llm_config(none, none, credentials, lm_config);
  nb::object openai = build_openai_lm_invoker(text_form(model), credentials, lm_config);
  // The invoker already holds the model name and key, so neither is passed on a second time.
  if (!openai.is_none()) return llm_config(openai, none, none, lm_config);
  // The provider prefix is kept: " openai/gpt-x " is passed on as "openai/gpt-x".
  return llm_config(none, trimmed_text_form(model), credentials, lm_config);
}

// The common first step of both builders, looked up on the module so that they and the exported
// helper use the same function.
nb::object resolve_knowledge_graph_config(nb::handle config) {
  return module_attr("extract_knowledge_graph_config")(config);
}

nb::object defaults_field(const char* name) {
  return module_attr("DEFAULTS").attr(name);
}

// Imports the library only when an extractor is built, so a process that never builds one can run
// without the optional dependencies.
nb::object load_transformer_class() {
  nb::object module;
  try {
    module = host::import_attr("importlib", "import_module")("vorn_misc.graph_transformer");
  } catch (nb::python_error& e) {
    // This also matches when the library is present but a module it imports is not; both cases
    // give the same installation hint. Other import failures pass through unchanged.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    nb::object cause = nb::borrow(e.value());
    host::raise_from(nb::handle(PyExc_RuntimeError)(kMissingKgDependencies), cause);
  }
  // The None default turns a missing class into the explicit ImportError below instead of an
  // AttributeError.
  nb::object cls = nb::getattr(module, "LMBasedGraphTransformer", nb::none());
  if (cls.is_none()) {
    // What `from vorn_misc.graph_transformer import LMBasedGraphTransformer` reports.
    host::raise(nb::handle(PyExc_ImportError)(
        "cannot import name 'LMBasedGraphTransformer' from 'vorn_misc.graph_transformer'"));
  }
  return cls;
}

// The class is loaded first, so missing dependencies are reported before any configuration error.
nb::object build_default_text_to_graph_extractor(nb::handle config) {
  nb::object transformer_cls = load_transformer_class();
  nb::object payload = resolve_knowledge_graph_config(config);
  nb::dict section = section_copy(payload, TEXT_TO_GRAPH_CONFIG_KEY);
  // Called through its Python name, so a replacement set on the module takes effect here.
  nb::object llm = module_attr("_resolve_transformer_llm_config")(config, section);
  nb::object model_id = llm["model_id"];
  nb::object lm_invoker = llm["lm_invoker"];
  // An invoker outranks a model id, so the transformer is given exactly one of them; having
  // neither is an error.
  if (!lm_invoker.is_none()) {
    model_id = nb::none();
  } else if (model_id.is_none()) {
    host::raise_value_error(kMissingLlmConfiguration);
  }
  nb::object credentials = llm["credentials"];
  nb::object lm_config = llm["config"];
  nb::object allowed_nodes = coerce_optional_string_list(get(section, "allowed_nodes"));
  nb::object allowed_relationships =
      coerce_optional_relationship_list(get(section, "allowed_relationships"));
  // The default comes from DEFAULTS and applies only when the section has no strict_mode or sets
  // it to None.
  bool strict_mode = coerce_bool(get(section, "strict_mode"),
                                 host::truthy(defaults_field("knowledge_graph_strict_mode")));
  bool use_structured_output =
      coerce_bool(get(section, "use_structured_output"),
                  host::truthy(defaults_field("knowledge_graph_use_structured_output")));
  nb::object transformer = transformer_cls(
      "lm_invoker"_a = lm_invoker, "model_id"_a = model_id, "credentials"_a = credentials,
      "config"_a = lm_config, "allowed_nodes"_a = allowed_nodes,
      "allowed_relationships"_a = allowed_relationships, "strict_mode"_a = strict_mode,
      "use_structured_output"_a = use_structured_output);
  nb::object extractor =
      host::import_attr("vorn_memory.knowledge.extractors.vorn_misc_text_to_graph_extractor",
                        "VornMiscTextToGraphExtractor")("transformer"_a = transformer);
  // Without a model handed in, this build (or the transformer) made one for this extractor alone.
  if (get(section, "lm_invoker").is_none()) {
    // Read from the transformer, not from llm, because the transformer may have made its own
    // invoker from the model id. An invoker supplied by the caller is not marked, since it may be
    // in use elsewhere.
    nb::object built = nb::getattr(transformer, "lm_invoker", nb::none());
    if (!built.is_none()) detail::mark_built_for(extractor, built);
  }
  return extractor;
}

// Looks in the options, then the environment, then settles on the empty text. The result is
// therefore not None, and callers can test its length after conversion.
nb::object setting_value(nb::handle options, const char* key, const char* env_name) {
  return else_(else_(get(options, key), environ_get(env_name)), nb::str(""));
}

// Trimming happens after the choice. A uri of "  " in the options is truthy, so it hides the
// environment variable and then becomes "", which the client builder rejects as missing.
nb::str setting_text(nb::handle options, const char* key, const char* env_name) {
  return trimmed_text_form(setting_value(options, key, env_name));
}

// The memory collection the configuration names, or None: the graph keeps each collection's
// owners apart, so collections sharing one database and one user never read each other's facts.
nb::object memory_collection_name(nb::handle config) {
  nb::object section = memory_maintenance::store::factory::resolve_vector_store_payload(config);
  // A level that is not a mapping ends the search with None, so a configuration without a
  // collection still gets a knowledge client.
  if (!host::is_mapping(section)) return nb::none();
  nb::object store_config = get(section, "config");
  if (!host::is_mapping(store_config)) return nb::none();
  nb::object name = get(store_config, "collection_name");
  return host::is_text(name) ? name : nb::none();
}

// Checks the provider first, then the connection settings, then the pool size, and only then
// creates the store, so a bad setting fails before any store exists.
nb::object build_default_knowledge_client(nb::handle config) {
  nb::object payload = resolve_knowledge_graph_config(config);
  nb::dict store_section = section_copy(payload, GRAPH_DATA_STORE_CONFIG_KEY);
  nb::str provider = setting_text(store_section, PROVIDER_CONFIG_KEY, ENV_KG_STORE_PROVIDER);
  // No provider at all means Neo4j. Otherwise the trimmed name must match exactly, including
  // letter case: " neo4j " passes and "Neo4j" is refused.
  if (nb::len(provider) > 0 && !host::text_equals(provider, DEFAULT_GRAPH_STORE_PROVIDER)) {
    host::raise_value_error(kUnsupportedProvider + host::utf8(provider));
  }
  nb::dict options = section_copy(store_section, PROVIDER_OPTIONS_KEY);
  nb::str uri = setting_text(options, "uri", ENV_NEO4J_URI);
  nb::str user = setting_text(options, "user", ENV_NEO4J_USER);
  // A password is passed exactly as given: its spaces are part of it.
  nb::str password = text_form(setting_value(options, "password", ENV_NEO4J_PASSWORD));
  // The uri and user were trimmed and the password was not, so a password made only of spaces
  // passes this test.
  if (nb::len(uri) == 0 || nb::len(user) == 0 || nb::len(password) == 0) {
    host::raise_value_error(kMissingNeo4jSettings);
  }
  // The order is options, environment, then DEFAULTS. A 0 in the options is falsy and so falls
  // through to the environment, whereas the text "0" is kept and becomes 0.
  nb::object pool_size =
      coerce_int(else_(get(options, "max_connection_pool_size"), environ_get(ENV_NEO4J_MAX_POOL)),
                 defaults_field("knowledge_graph_neo4j_max_connection_pool_size"));
  // The first read of this lazy attribute loads the store class and with it the graph database
  // driver.
  nb::object store = module_attr("Neo4jGraphDataStore")(
      "uri"_a = uri, "user"_a = user, "password"_a = password,
      "max_connection_pool_size"_a = pool_size,
      "connection_timeout"_a = module_attr(kConnectionTimeoutAttr),
      "connection_acquisition_timeout"_a = module_attr(kAcquisitionTimeoutAttr),
      "max_transaction_retry_time"_a = kNeo4jTransientRetrySeconds);
  detail::drop_graph_drivers_in_child(store);
  nb::object client =
      host::import_attr("vorn_memory.knowledge.stores", "GraphDataStoreKnowledgeClient")(
          "graph_data_store"_a = store, "collection"_a = memory_collection_name(config));
  detail::mark_built_for(client, store);  // no one else holds it: it closes with its client
  return client;
}

// Publishes a C++ function as a Python callable on the module. The implementation reads its
// arguments by position, in the order of params, so the two must be changed together.
void add_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
            std::function<nb::object(host::Args&)> impl) {
  m.attr(name) = host::make_function(detail::spec(kModule, name, doc, std::move(params)),
                                     std::move(impl));
}

}  // namespace

// Sets up the module that module_attr reads from; each name the builders look up there must be set
// or registered here.
void bind(nb::module_& m) {
  m.doc() = "Default knowledge components built from configuration and the environment.";
  m.attr(kConnectionTimeoutAttr) = nb::float_(kNeo4jConnectionTimeoutSeconds);
  m.attr(kAcquisitionTimeoutAttr) = nb::float_(kNeo4jConnectionAcquisitionTimeoutSeconds);
  // The constants from here to the triple length are copies for Python readers: the code above
  // uses its C++ values, so changing one of these attributes does not alter a build. The two
  // timeouts set before them are read back.
  m.attr("_KNOWLEDGE_GRAPH_CONFIG_KEY") = KNOWLEDGE_GRAPH_CONFIG_KEY;
  m.attr("_TEXT_TO_GRAPH_CONFIG_KEY") = TEXT_TO_GRAPH_CONFIG_KEY;
  m.attr("_GRAPH_DATA_STORE_CONFIG_KEY") = GRAPH_DATA_STORE_CONFIG_KEY;
  m.attr("_PROVIDER_CONFIG_KEY") = PROVIDER_CONFIG_KEY;
  m.attr("_PROVIDER_OPTIONS_KEY") = PROVIDER_OPTIONS_KEY;
  m.attr("_DEFAULT_GRAPH_STORE_PROVIDER") = DEFAULT_GRAPH_STORE_PROVIDER;
  m.attr("_ENV_KG_LLM_MODEL_ID") = ENV_KG_LLM_MODEL_ID;
  m.attr("_ENV_KG_LLM_CREDENTIALS") = ENV_KG_LLM_CREDENTIALS;
  m.attr("_ENV_KG_LLM_CREDENTIALS_JSON") = ENV_KG_LLM_CREDENTIALS_JSON;
  m.attr("_ENV_KG_LLM_CONFIG_JSON") = ENV_KG_LLM_CONFIG_JSON;
  m.attr("_ENV_KG_ALLOWED_NODES_JSON") = ENV_KG_ALLOWED_NODES_JSON;
  m.attr("_ENV_KG_ALLOWED_RELATIONSHIPS_JSON") = ENV_KG_ALLOWED_RELATIONSHIPS_JSON;
  m.attr("_ENV_KG_STORE_PROVIDER") = ENV_KG_STORE_PROVIDER;
  m.attr("_ENV_NEO4J_URI") = ENV_NEO4J_URI;
  m.attr("_ENV_NEO4J_USER") = ENV_NEO4J_USER;
  m.attr("_ENV_NEO4J_PASSWORD") = ENV_NEO4J_PASSWORD;
  m.attr("_ENV_NEO4J_MAX_POOL") = ENV_NEO4J_MAX_POOL;
  m.attr("_ENV_OPENAI_API_KEY") = ENV_OPENAI_API_KEY;
  m.attr("_ENV_OPENAI_BASE_URL") = ENV_OPENAI_BASE_URL;
  m.attr("_RELATIONSHIP_TRIPLE_LENGTH") = RELATIONSHIP_TRIPLE_LENGTH;

  // The store and invoker classes load when first read, so importing the package does not pull
  // in the graph database driver; the transformer's library is loaded only when an extractor is
  // built.
  host::lazy_module_attrs(
      m, {{"Neo4jGraphDataStore", "vorn_datastore.graph_data_store", "Neo4jGraphDataStore"},
          {"OpenAILMInvoker", "vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker"}});
  // Imported at once, unlike the lazy classes above, so the shared module must be importable when
  // this one loads.
  m.attr("DEFAULTS") = host::import_attr(shared::kModule, "DEFAULTS");
  m.attr("extract_knowledge_graph_config") =
      host::import_attr(shared::kModule, "extract_knowledge_graph_config");

  add_fn(m, "build_default_text_to_graph_extractor",
         "Build the default text-to-graph extractor around the language-model graph transformer.",
         {arg("config")},
         [](host::Args& a) { return build_default_text_to_graph_extractor(a[0]); });
  add_fn(m, "build_default_knowledge_client",
         "Build the default knowledge client over a Neo4j graph data store.", {arg("config")},
         [](host::Args& a) { return build_default_knowledge_client(a[0]); });
  add_fn(m, "_resolve_knowledge_graph_config", "The knowledge-graph payload of a configuration.",
         {arg("config")}, [](host::Args& a) { return resolve_knowledge_graph_config(a[0]); });
  // Takes the whole configuration as well as the section, but the implementation uses only the
  // section, a[1].
  add_fn(m, "_resolve_transformer_llm_config",
         "The transformer's invoker, model id, credentials and configuration.",
         {arg("config"), arg("text_to_graph_config")},
         [](host::Args& a) -> nb::object { return resolve_transformer_llm_config(a[1]); });
  add_fn(m, "_resolve_credentials_from_env", "Language-model credentials from the environment.",
         {}, [](host::Args&) { return resolve_credentials_from_env(); });
  add_fn(m, "_build_openai_lm_invoker",
         "An OpenAI invoker when the model id names a plain model with usable credentials.",
         {kwonly("model_id"), kwonly("credentials"), kwonly("config", nb::none())},
         [](host::Args& a) { return build_openai_lm_invoker(a[0], a[1], a[2]); });
  add_fn(m, "_coerce_optional_string_list", "Allowed node types as texts, or None.",
         {arg("value")}, [](host::Args& a) { return coerce_optional_string_list(a[0]); });
  add_fn(m, "_coerce_optional_relationship_list",
         "Allowed relationships as texts and three-text tuples, or None.", {arg("value")},
         [](host::Args& a) { return coerce_optional_relationship_list(a[0]); });
  // The temporary string made from the argument lives until the call has returned, so the pointer
  // handed to parse_json_env stays valid throughout.
  add_fn(m, "_parse_json_env", "The decoded JSON of an environment variable, or None.",
         {arg("name")},
         [](host::Args& a) { return parse_json_env(host::utf8(a[0]).c_str()); });
  add_fn(m, "_coerce_bool", "A flag from a configuration value.",
         {arg("value"), kwonly("default")}, [](host::Args& a) -> nb::object {
           // The default is itself read by truthiness, so a caller may pass a value that is not a
           // bool.
           return nb::bool_(coerce_bool(a[0], host::truthy(a[1])));
         });
  add_fn(m, "_coerce_int", "An integer from a configuration value.",
         {arg("value"), kwonly("default")},
         [](host::Args& a) { return coerce_int(a[0], a[1]); });
}

// Puts only the two builders on the package; the underscored helpers and constants stay on the
// builder module.
void bind_package(nb::module_& m) {
  m.doc() = "Default knowledge builders.";
  host::reexport(m, host::import(kModule),
                 {"build_default_knowledge_client", "build_default_text_to_graph_extractor"},
                 /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::builders::default_builder
