// Environment readers and the three environment-built provider sections of the builder.
// Variables are read on every call, never cached; logs and messages carry names, never values.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"
#include "vorn_memory/backends/mem0/defaults.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::builder::default_resolver {

inline constexpr const char* DEFAULT_OPENAI_EMBEDDER_MODEL = "text-embedding-3-small";
inline constexpr const char* DEFAULT_OPENAI_LLM_MODEL = "gpt-5-nano";
inline constexpr bool DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX = true;
inline constexpr bool DEFAULT_ELASTICSEARCH_USE_SSL = false;
// On: the default store sends credentials, and they must never go to an unverified TLS peer.
inline constexpr bool DEFAULT_ELASTICSEARCH_VERIFY_CERTS = true;
inline constexpr const char* CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY =
    backends::mem0::defaults::MEM0_HISTORY_DB_PATH_KEY;
inline constexpr double DEFAULT_OPENAI_LLM_TEMPERATURE = 0.1;

inline constexpr const char* ELASTICSEARCH_HOST_ENV = "ELASTICSEARCH_HOST";
inline constexpr const char* ELASTICSEARCH_PORT_ENV = "ELASTICSEARCH_PORT";
inline constexpr const char* ELASTICSEARCH_COLLECTION_ENV = "ELASTICSEARCH_COLLECTION_NAME";
inline constexpr const char* ELASTICSEARCH_EMBEDDING_DIMS_ENV =
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS";
inline constexpr const char* ELASTICSEARCH_USER_ENV = "ELASTICSEARCH_USER";
inline constexpr const char* ELASTICSEARCH_PASSWORD_ENV = "ELASTICSEARCH_PASSWORD";
inline constexpr const char* OPENAI_API_KEY_ENV = "OPENAI_API_KEY";
inline constexpr const char* OPENAI_BASE_URL_ENV = "OPENAI_BASE_URL";
inline constexpr const char* OPENAI_MODEL_NAME_ENV = "OPENAI_MODEL_NAME";
// The embedding model of the environment route, and the time limit (whole seconds) and retries of
// every model call the environment route makes.
inline constexpr const char* OPENAI_EMBEDDING_MODEL_NAME_ENV = "OPENAI_EMBEDDING_MODEL_NAME";
inline constexpr const char* OPENAI_TIMEOUT_SEC_ENV = "OPENAI_TIMEOUT_SEC";
inline constexpr const char* OPENAI_MAX_RETRIES_ENV = "OPENAI_MAX_RETRIES";
// Off ("false", "0", "no", "off"): the extraction asks the server for no JSON mode, for a server
// that refuses `response_format`.
inline constexpr const char* OPENAI_JSON_MODE_ENV = "OPENAI_JSON_MODE";

inline constexpr const char* kMissingEnvLog =
    "Missing required environment variable for default memory config: %s";
inline constexpr const char* kNotIntegerEnvLog =
    "Environment variable for default memory config must be an integer: %s";
inline constexpr const char* kUnusableEnvLog =
    "Environment variable for default memory config cannot be used for requests: %s";

// The integer rule of every integer variable; a value beyond 64 bits is not an integer here.
using vorn_memory::detail::parse_int;

// The value of a variable, or nullopt when it is unset. Empty values are returned as they are.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// A reader's failure; turned into the host's value error (and one error log line) at the boundary.
struct EnvError : std::exception {
  enum class Kind { Missing, NotInteger };
  EnvError(Kind k, std::string n) : kind(k), name(std::move(n)) {}
  const char* what() const noexcept override { return "environment variable error"; }
  std::string message() const;  // the value error's text
  Kind kind;
  std::string name;
};

std::string get_required_env(const EnvLookup& env, const std::string& name);
std::optional<std::string> get_optional_env(const EnvLookup& env, const std::string& name);
long long parse_int_env_value(const std::string& name, std::string_view raw);
long long get_required_int_env(const EnvLookup& env, const std::string& name);
std::optional<long long> get_optional_int_env(const EnvLookup& env, const std::string& name);

struct ElasticsearchSection {
  std::string host;
  long long port = 0;
  std::string collection_name;
  long long embedding_model_dims = 0;
  bool auto_create_index = DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX;
  bool use_ssl = DEFAULT_ELASTICSEARCH_USE_SSL;
  bool verify_certs = DEFAULT_ELASTICSEARCH_VERIFY_CERTS;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

struct EmbeddingSection {
  std::string api_key;
  std::string model = DEFAULT_OPENAI_EMBEDDER_MODEL;
  std::optional<std::string> base_url;
  std::optional<long long> dims;
  std::optional<long long> timeout;
  std::optional<long long> max_retries;
};

struct LlmSection {
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;
  double temperature = DEFAULT_OPENAI_LLM_TEMPERATURE;
  std::optional<long long> timeout;
  std::optional<long long> max_retries;
  std::optional<std::string> json_mode;  // the variable's text, judged where it is used
};

// Each reads its variables in the documented order; the first failing read ends it.
ElasticsearchSection read_elasticsearch_section(const EnvLookup& env);
EmbeddingSection read_embedding_section(const EnvLookup& env);
LlmSection read_llm_section(const EnvLookup& env);

// Host side: the library's one reader of the process environment. The variable's value in the
// host's os.environ now, None when unset; nothing is cached, so a change the host makes is seen at
// once.
nb::object environ_get(const char* name);
// os.environ as an EnvLookup, and the reader failures as the host sees them.
EnvLookup host_environ();
// Logs the failure's line on `logger_name` and raises its value error (with the parse failure as
// cause for a non-integer value).
[[noreturn]] void raise_env_error(const EnvError& e, const char* logger_name);

void bind(nb::module_& m);

}  // namespace vorn_memory::builder::default_resolver
