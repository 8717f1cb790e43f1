// How the library connects to its Elasticsearch memory store. Every client it opens to the store
// (the engine's store, the maintenance scanner, its lease and the exit-time release) is built here
// from the same store section, so a connection setting reaches every part or is refused when the
// manager is built, by name and never by value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::detail::elasticsearch {

// The Elasticsearch default HTTP port: what a bare host name with no port reaches.
inline constexpr std::string_view kDefaultPort = "9200";

// The base URL of a host setting: surrounding blanks and trailing "/" removed; a scheme written in
// the host wins, otherwise "https" when `use_ssl`, else "http". nullopt for a blank host.
std::optional<std::string> normalize_host(std::string_view host, bool use_ssl);

// The node URL of the host form: the normalized host, then the port. A port the host names wins;
// then the port setting (`port` empty when it has none); then, for a host written without a
// scheme, the Elasticsearch default port. A URL written with a scheme and no port keeps its
// scheme's port (a load balancer on 443).
std::string node_url(std::string_view host, bool host_has_scheme, bool use_ssl,
                     std::string_view port);

// The boolean forms a setting accepts (a bool, 0/1, the yes/no words in any case with blanks);
// none gives `default_value`; anything else is a value error "<option> must be a boolean value".
bool boolean_setting(nb::handle value, bool default_value, const std::string& option);

// The builder's default for "use_ssl" (DEFAULTS.elasticsearch_use_ssl).
bool default_use_ssl();

// Refuses, with MemoryConfigurationError naming the key (never its value), a store section the
// library cannot honour: a key neither the engine's store nor the library knows (a misspelt
// "password"), a credential in a form the engine's configuration refuses (an (id, key) pair as
// "api_key", a "basic_auth" pair), both an API key and a user/password, a user without a password,
// a CA file that cannot be read, headers that are not text, an "Authorization" header beside an
// API key or a user/password (the client refuses both at once). Runs before the section reaches the
// engine, whose validation would echo the values into its log.
void check_store_section(nb::handle section);

// Whether the section's "headers" carry a non-blank "Authorization" entry (any case): credentials
// of their own, in place of "api_key" or "user"/"password".
bool has_authorization_header(nb::handle section);

// A new client of the store the section names, with every connection setting it holds:
// cloud form ("cloud_id") or host form ("host", "port", "use_ssl"), "user"/"password" or
// "api_key", "ca_certs" (passed only when set), "verify_certs" (default true) and "headers".
nb::object build_client(nb::handle section);

// The named arguments `build_client` gives the client class.
nb::dict client_arguments(nb::handle section);

// Why a client of the store could not reach its node, in words a user can act on.
struct StoreConnectionFailure {
  std::string reason;  // a short token: refused, not_http, name_not_resolved, tls_host_name, ...
  std::string what;    // what happened
  std::string check;   // the settings to check
};

// What an error of the Elasticsearch client says about the connection to the node, read from the
// failures under it (refused, not HTTP, name not resolved, the TLS reason, time-out); nullopt for
// an error that is no connection failure (a node's answer, any other error).
std::optional<StoreConnectionFailure> store_connection_failure(nb::handle error);

// Whether `error` is an HTTP answer that did not come from Elasticsearch (another server's 404
// page): its status says nothing of the store's documents or indices.
bool is_foreign_http_answer(nb::handle error);

// The address a client built from the section reaches (credentials in the URL masked), or the
// cloud deployment's name.
std::string store_address(nb::handle section);

// The message of the provider error for credentials the store rejected: the settings to check.
std::string rejected_credentials_message(long long status);

// The library's error for a failure of the store itself met during `operation`: Mem0TimeoutError
// (the client's or the node's wait ran out), Mem0UnavailableError (no connection, a 5xx),
// Mem0RateLimitError (429), Mem0AuthError (401, 403; its message names the settings to check);
// an invalid object for any other error.
nb::object store_outage_error(nb::handle error, const char* operation);
// The library's error for an answer of a server that is not Elasticsearch (the address is another
// server's): MemoryConfigurationError naming the settings to check, as a manager's start gives;
// an invalid object for any other error.
nb::object not_the_store_error(nb::handle error, const char* operation);
// Whether store_outage_error gives an error for `error`.
bool is_store_outage(nb::handle error);

// The index or alias the node said does not exist ("index_not_found_exception"), found in `error`
// or the failures under it (a bulk's refused items too); nullopt when it says no such thing. A
// document that is not found is no missing index.
std::optional<std::string> missing_index_named(nb::handle error);

// client.options(**options), kept on `owner` as attribute `kind` while `client` stays the owner's
// client: each copy of a client builds its transport's instruments anew, which a write paid for on
// every call.
nb::object client_with_options(nb::handle owner, const char* kind, nb::handle client,
                               nb::handle options);

}  // namespace vorn_memory::detail::elasticsearch
