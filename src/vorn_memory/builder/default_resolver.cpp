/*
 * Turns environment variables into the default memory-store, embedding and language-model options.
 * The upper half works on any lookup function: it reads strings and integers into section structs
 * and reports a missing or malformed variable as EnvError. The lower half supplies the host's
 * os.environ as that lookup, turns EnvError into a logged ValueError, and refuses values that were
 * read but cannot be used with MemoryConfigurationError. Each build function reads its section
 * first, then checks it, and only then fills the mapping, creating an invoker where one is needed.
 */
#include "vorn_memory/builder/default_resolver.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/remote_settings.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::builder::default_resolver {

namespace {

constexpr const char* kModule = "vorn_memory.builder.default_resolver";

}  // namespace

// The text carries the variable's name but not its value, so a secret cannot leak through it.
std::string EnvError::message() const {
  if (kind == Kind::Missing) return "Missing required environment variable: " + name;
  return "Environment variable " + name + " must be an integer";
}

// An empty value counts as unset, but one made of spaces does not: it is returned untouched, and
// callers that care about blanks strip it themselves.
std::optional<std::string> get_optional_env(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string get_required_env(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = get_optional_env(env, name);
  if (!v) throw EnvError(EnvError::Kind::Missing, name);
  return *v;
}

// For " 9200 " the parser sees "9200". Text it rejects raises an EnvError that holds the name
// alone.
long long parse_int_env_value(const std::string& name, std::string_view raw) {
  // Surrounding white space is the host's (str.strip()), not only ASCII's.
  std::optional<long long> v = parse_int(host::strip_utf8(raw));
  if (!v) throw EnvError(EnvError::Kind::NotInteger, name);
  return *v;
}

// Presence is tested before the number: an empty variable is reported as missing, not as a bad
// integer.
long long get_required_int_env(const EnvLookup& env, const std::string& name) {
  return parse_int_env_value(name, get_required_env(env, name));
}

// Optional covers absence only. A variable that is set but malformed still throws, rather than
// being treated as unset.
std::optional<long long> get_optional_int_env(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = get_optional_env(env, name);
  if (!v) return std::nullopt;
  return parse_int_env_value(name, *v);
}

// The first failing read throws, so with several variables wrong the caller hears of one at a
// time, in this order: host, port, collection, dimensions. Fields not assigned here keep the
// struct's own defaults.
ElasticsearchSection read_elasticsearch_section(const EnvLookup& env) {
  ElasticsearchSection s;
  s.host = get_required_env(env, ELASTICSEARCH_HOST_ENV);
  s.port = get_required_int_env(env, ELASTICSEARCH_PORT_ENV);
  s.collection_name = get_required_env(env, ELASTICSEARCH_COLLECTION_ENV);
  s.embedding_model_dims = get_required_int_env(env, ELASTICSEARCH_EMBEDDING_DIMS_ENV);
  s.user = get_optional_env(env, ELASTICSEARCH_USER_ENV);
  s.password = get_optional_env(env, ELASTICSEARCH_PASSWORD_ENV);
  return s;
}

EmbeddingSection read_embedding_section(const EnvLookup& env) {
  EmbeddingSection s;
  s.api_key = get_required_env(env, OPENAI_API_KEY_ENV);
  // The same variable sets the vector size of the Elasticsearch store, so embedder and index agree
  // on one number. It is required there but optional here.
  s.dims = get_optional_int_env(env, ELASTICSEARCH_EMBEDDING_DIMS_ENV);
  s.base_url = get_optional_env(env, OPENAI_BASE_URL_ENV);
  std::optional<std::string> model = get_optional_env(env, OPENAI_EMBEDDING_MODEL_NAME_ENV);
  // An unset or blank name leaves the struct's default model in place. A name with text in it is
  // kept as written, surrounding spaces included.
  if (model && !host::strip_utf8(*model).empty()) s.model = *model;
  s.timeout = get_optional_int_env(env, OPENAI_TIMEOUT_SEC_ENV);
  s.max_retries = get_optional_int_env(env, OPENAI_MAX_RETRIES_ENV);
  return s;
}

LlmSection read_llm_section(const EnvLookup& env) {
  LlmSection s;
  // Only an absent variable means the default; the host side refuses a blank one by the model
  // name's rule before this section is used.
  std::optional<std::string> model = get_optional_env(env, OPENAI_MODEL_NAME_ENV);
  bool blank = !model || host::strip_utf8(*model).empty();
  s.model = blank ? std::string(DEFAULT_OPENAI_LLM_MODEL) : *model;
  s.api_key = get_required_env(env, OPENAI_API_KEY_ENV);
  s.base_url = get_optional_env(env, OPENAI_BASE_URL_ENV);
  s.timeout = get_optional_int_env(env, OPENAI_TIMEOUT_SEC_ENV);
  s.max_retries = get_optional_int_env(env, OPENAI_MAX_RETRIES_ENV);
  // Kept as raw text, because the words for true and false are judged on the host side, where an
  // unknown one can be refused by variable name.
  s.json_mode = get_optional_env(env, OPENAI_JSON_MODE_ENV);
  return s;
}

// ----- host side -------------------------------------------------------------------------------

nb::object environ_get(const char* name) {
  // os.environ is looked up on each call, so changes that Python code makes to it while the
  // process runs are seen. An unset variable comes back as None.
  return host::import_attr("os", "environ").attr("get")(name);
}

// The returned function calls into Python, so it may only be used while the interpreter lock is
// held.
EnvLookup host_environ() {
  return [](const std::string& name) -> std::optional<std::string> {
    nb::object v = environ_get(name.c_str());
    if (v.is_none()) return std::nullopt;
    return host::utf8(v);
  };
}

// Both branches log the name and then raise; env_call has nothing to return after this call and
// depends on that.
void raise_env_error(const EnvError& e, const char* logger_name) {
  host::Logger log = host::get_logger(logger_name);
  nb::handle value_error(PyExc_ValueError);
  nb::str name = host::text(e.name);
  if (e.kind == EnvError::Kind::Missing) {
    log.error(kMissingEnvLog, name);
    host::raise_value_error(e.message());
  }
  log.error(kNotIntegerEnvLog, name);
  // The conversion failure is kept as the cause, without the value: a misplaced secret in an
  // integer variable must not reach a traceback.
  host::raise_from(value_error(host::text(e.message())),
                   value_error("invalid literal for int() with base 10"));
}

namespace {

std::string name_arg(nb::handle h) {
  if (!host::is_text(h)) host::raise_type_error("str expected, not " + host::type_name(h));
  return host::utf8(h);
}

// Values read from the environment go back as host text (surrogate-escaped bytes included).
nb::object opt(const std::optional<std::string>& v) {
  return v ? nb::object(host::text(*v)) : nb::none();
}

// A variable the section is built from but no request can use: the message names it, never its
// value.
[[noreturn]] void refuse_unusable_env(const char* name, const char* rule) {
  // The rule is used twice, as the "constraint" entry and inside the sentence "must be ... .", so
  // it has to read as a phrase that follows "must be" and carry no full stop of its own.
  host::get_logger(kModule).error(kUnusableEnvLog, name);
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = "memory.default_config";
  nb::list invalid;
  invalid.append(name);
  info["invalid_fields"] = invalid;
  info["constraint"] = rule;
  nb::dict kwargs;
  kwargs["message"] = host::text(std::string("The memory configuration is invalid: the "
                                             "environment variable ") +
                                 name + " must be " + rule + ".");
  kwargs["debug_info"] = info;
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise(host::call_kw(cls, nb::tuple(), kwargs));
}

// The OpenAI key travels in a request header and the base URL addresses every request: a key no
// header carries or a URL that reaches no server would fail every add and search of the manager,
// each answered as an empty list.
void check_openai_settings(const std::string& api_key, const std::optional<std::string>& base_url) {
  if (!detail::header_safe(host::text(api_key))) {
    refuse_unusable_env(OPENAI_API_KEY_ENV,
                        "a key an HTTP header can carry (no line break, control or non-ASCII "
                        "character, or white space at its end)");
  }
  // An unset base URL passes. The key has no such case, since the section readers have already
  // failed on a missing one.
  if (base_url && !detail::http_address(host::text(*base_url))) {
    refuse_unusable_env(OPENAI_BASE_URL_ENV,
                        "an http:// or https:// address with a host name (and a port from 1 to "
                        "65535)");
  }
}

// A variable set to blank text names nothing: the model would be whichever one a default picks,
// never the one the caller meant to set.
void check_env_text(const EnvLookup& env, const char* name,
                    const detail::rules::SettingRule& rule) {
  // Reads the lookup directly instead of through get_optional_env, which would hide an empty
  // value. Unset passes, while "" and "  " are both refused.
  std::optional<std::string> raw = env(name);
  if (raw && host::strip_utf8(*raw).empty()) refuse_unusable_env(name, rule.words.data());
}

// An absent value passes. The rule's words are handed on as a C string, so they must be
// null-terminated.
void check_env_number(const std::optional<long long>& value, const char* name,
                      const detail::rules::SettingRule& rule) {
  if (value && !detail::rules::number_keeps(rule, *value))
    refuse_unusable_env(name, rule.words.data());
}

// Shared by the embedding and language-model builders, which read the same two variables.
void check_model_env(const std::optional<long long>& timeout,
                     const std::optional<long long>& max_retries) {
  check_env_number(timeout, OPENAI_TIMEOUT_SEC_ENV, detail::rules::kTimeout);
  check_env_number(max_retries, OPENAI_MAX_RETRIES_ENV, detail::rules::kRetries);
}

template <typename F>
nb::object env_call(F&& f) {
  // Only EnvError is translated here. Python errors raised inside f, such as a refused setting or
  // a failing invoker constructor, pass through unchanged.
  try {
    return f(host_environ());
  } catch (const EnvError& e) {
    raise_env_error(e, kModule);
  }
}

}  // namespace

// The constants are copied to module attributes for Python callers. The functions below use the
// C++ constants, so reassigning an attribute does not change which variable they read.
void bind(nb::module_& m) {
  m.attr("DEFAULT_OPENAI_EMBEDDER_MODEL") = DEFAULT_OPENAI_EMBEDDER_MODEL;
  m.attr("DEFAULT_OPENAI_LLM_MODEL") = DEFAULT_OPENAI_LLM_MODEL;
  m.attr("DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX") =
      nb::bool_(DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX);
  m.attr("DEFAULT_ELASTICSEARCH_USE_SSL") = nb::bool_(DEFAULT_ELASTICSEARCH_USE_SSL);
  m.attr("DEFAULT_ELASTICSEARCH_VERIFY_CERTS") = nb::bool_(DEFAULT_ELASTICSEARCH_VERIFY_CERTS);
  m.attr("CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY") = CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY;
  m.attr("ELASTICSEARCH_HOST_ENV") = ELASTICSEARCH_HOST_ENV;
  m.attr("ELASTICSEARCH_PORT_ENV") = ELASTICSEARCH_PORT_ENV;
  m.attr("ELASTICSEARCH_COLLECTION_ENV") = ELASTICSEARCH_COLLECTION_ENV;
  m.attr("ELASTICSEARCH_EMBEDDING_DIMS_ENV") = ELASTICSEARCH_EMBEDDING_DIMS_ENV;
  m.attr("ELASTICSEARCH_USER_ENV") = ELASTICSEARCH_USER_ENV;
  m.attr("ELASTICSEARCH_PASSWORD_ENV") = ELASTICSEARCH_PASSWORD_ENV;
  m.attr("OPENAI_API_KEY_ENV") = OPENAI_API_KEY_ENV;
  m.attr("OPENAI_BASE_URL_ENV") = OPENAI_BASE_URL_ENV;
  m.attr("OPENAI_MODEL_NAME_ENV") = OPENAI_MODEL_NAME_ENV;
  m.attr("OPENAI_EMBEDDING_MODEL_NAME_ENV") = OPENAI_EMBEDDING_MODEL_NAME_ENV;
  m.attr("OPENAI_TIMEOUT_SEC_ENV") = OPENAI_TIMEOUT_SEC_ENV;
  m.attr("OPENAI_MAX_RETRIES_ENV") = OPENAI_MAX_RETRIES_ENV;
  m.attr("OPENAI_JSON_MODE_ENV") = OPENAI_JSON_MODE_ENV;
  m.attr("logger") = host::get_logger(kModule).handle();

  detail::ModuleFunctions fn(m, kModule);

  fn("get_required_env", "Return the variable's value; fail when it is unset or empty.",
     {detail::arg("name")}, [](host::Args& a) -> nb::object {
       std::string name = name_arg(a[0]);
       return env_call(
           [&](const EnvLookup& env) { return host::text(get_required_env(env, name)); });
     });
  fn("get_optional_env", "Return the variable's value, or None when it is unset or empty.",
     {detail::arg("name")}, [](host::Args& a) -> nb::object {
       // No env_call here: an optional text read has no case that throws EnvError.
       return opt(get_optional_env(host_environ(), name_arg(a[0])));
     });
  fn("get_required_int_env", "Return the variable's value as an integer.", {detail::arg("name")},
     [](host::Args& a) -> nb::object {
       std::string name = name_arg(a[0]);
       return env_call(
           [&](const EnvLookup& env) { return nb::int_(get_required_int_env(env, name)); });
     });
  fn("get_optional_int_env",
     "Return the variable's value as an integer, or None when unset or empty.",
     {detail::arg("name")}, [](host::Args& a) -> nb::object {
       std::string name = name_arg(a[0]);
       return env_call([&](const EnvLookup& env) -> nb::object {
         std::optional<long long> v = get_optional_int_env(env, name);
         return v ? nb::object(nb::int_(*v)) : nb::none();
       });
     });
  fn("build_default_backend_options",
     "Return a new mapping of the engine's default backend options.", {},
     [](host::Args&) -> nb::object {
       // Imported when called, so loading this module does not itself need the engine's defaults
       // module.
       return host::import_attr("vorn_memory.backends.mem0.defaults",
                                "build_default_mem0_backend_options")();
     });
  fn("build_default_elasticsearch_config",
     "Return the Elasticsearch memory-store options read from the environment.", {},
     [](host::Args&) -> nb::object {
       return env_call([](const EnvLookup& env) -> nb::object {
         ElasticsearchSection s = read_elasticsearch_section(env);
         // Runs after the whole section is read, so a missing variable is reported before an
         // unusable dimension count.
         check_env_number(s.embedding_model_dims, ELASTICSEARCH_EMBEDDING_DIMS_ENV,
                          detail::rules::kDimensions);
         nb::dict out;
         out["host"] = host::text(s.host);
         out["port"] = nb::int_(s.port);
         out["collection_name"] = host::text(s.collection_name);
         out["embedding_model_dims"] = nb::int_(s.embedding_model_dims);
         out["auto_create_index"] = nb::bool_(s.auto_create_index);
         out["use_ssl"] = nb::bool_(s.use_ssl);
         out["verify_certs"] = nb::bool_(s.verify_certs);
         // Credentials that are unset are left out of the mapping instead of being stored as None,
         // and each is decided on its own.
         if (s.user) out["user"] = host::text(*s.user);
         if (s.password) out["password"] = host::text(*s.password);
         return out;
       });
     });
  fn("build_default_openai_embedding_config",
     "Return the embedding options with a new OpenAI embedding invoker, read from the environment.",
     {}, [](host::Args&) -> nb::object {
       return env_call([](const EnvLookup& env) -> nb::object {
         EmbeddingSection s = read_embedding_section(env);
         // The checks come before the invoker is created, so a bad setting fails here under its
         // variable's name and not later in a request.
         check_openai_settings(s.api_key, s.base_url);
         // Has to look at the environment again: by now s.model holds the default if the variable
         // was blank, so the section no longer shows the mistake.
         check_env_text(env, OPENAI_EMBEDDING_MODEL_NAME_ENV, detail::rules::kModelName);
         check_env_number(s.dims, ELASTICSEARCH_EMBEDDING_DIMS_ENV, detail::rules::kDimensions);
         check_model_env(s.timeout, s.max_retries);
         nb::dict kwargs;
         kwargs["model_name"] = host::text(s.model);
         kwargs["api_key"] = host::text(s.api_key);
         if (s.base_url) kwargs["base_url"] = host::text(*s.base_url);
         // One number goes to two places: with 1536 the invoker gets {"dimensions": 1536} and the
         // result gets embedding_dims 1536. When unset, neither key appears.
         if (s.dims) {
           nb::dict hyper;
           hyper["dimensions"] = nb::int_(*s.dims);
           kwargs["default_hyperparameters"] = hyper;
         }
         if (s.timeout) kwargs["timeout"] = nb::int_(*s.timeout);
         if (s.max_retries) kwargs["max_retries"] = nb::int_(*s.max_retries);
         nb::object invoker = host::call_kw(
             host::import_attr("vorn_inference.em_invoker.openai_em_invoker", "OpenAIEMInvoker"),
             kwargs);
         nb::dict out;
         out["em_invoker"] = invoker;
         out["model"] = host::text(s.model);
         if (s.dims) out["embedding_dims"] = nb::int_(*s.dims);
         return out;
       });
     });
  fn("build_default_openai_llm_config",
     "Return the language-model options with a new OpenAI invoker, read from the environment.", {},
     [](host::Args&) -> nb::object {
       return env_call([](const EnvLookup& env) -> nb::object {
         LlmSection s = read_llm_section(env);
         check_openai_settings(s.api_key, s.base_url);
         // As with embeddings, s.model already hides a blank variable behind the default, so the
         // raw value is tested.
         check_env_text(env, OPENAI_MODEL_NAME_ENV, detail::rules::kModelName);
         check_model_env(s.timeout, s.max_retries);
         nb::dict kwargs;
         kwargs["model_name"] = host::text(s.model);
         kwargs["api_key"] = host::text(s.api_key);
         if (s.base_url) kwargs["base_url"] = host::text(*s.base_url);
         if (s.timeout) kwargs["timeout"] = nb::int_(*s.timeout);
         if (s.max_retries) kwargs["max_retries"] = nb::int_(*s.max_retries);
         // JSON mode is on unless the variable says otherwise; unset and empty both leave it on.
         bool json_mode = true;
         if (s.json_mode) {
           // Spaces are stripped first, so " off " is judged as "off" and turns JSON mode off.
           std::optional<bool> word = detail::bool_word(host::strip_utf8(*s.json_mode));
           if (!word) {
             refuse_unusable_env(OPENAI_JSON_MODE_ENV,
                                 "true or false (1/0, yes/no, on/off), in any letter case");
           }
           // refuse_unusable_env does not return, so word holds a value here.
           json_mode = *word;
         }
         nb::object invoker = host::call_kw(
             host::import_attr("vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker"),
             kwargs);
         nb::dict out;
         out["lm_invoker"] = invoker;
         out["model"] = host::text(s.model);
         // No environment variable feeds the temperature; it is the struct's default.
         out["temperature"] = nb::float_(s.temperature);
         // The key is written only to switch the mode off, so a mapping without json_mode means it
         // is on.
         if (!json_mode) out["json_mode"] = nb::bool_(false);
         return out;
       });
     });
}

}  // namespace vorn_memory::builder::default_resolver
