// Shared by the self-hosted client's logic and its binding: the module's names and the routines
// the class's methods call.
#pragma once

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client_rules.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client::ops {

namespace cs = client_support;
using detail::arg;
using detail::kwonly;
using detail::opt;
using detail::varkw;

// The class builder receives this together with kClass, and kClass is also the attribute name the
// finished class is published under.
inline constexpr const char* kModule = "vorn_memory.clients.mem0.http.mem0_self_hosted_client";
inline constexpr const char* kClass = "AsyncSelfHostedMemoryClient";

inline constexpr const char* DEFAULT_HOST = "https://api.mem0.ai";
// The trailing space belongs to the value, so a key can be appended directly: "abc" gives "Token
// abc".
inline constexpr const char* AUTH_TOKEN_PREFIX = "Token ";
inline constexpr const char* MEM0_USER_ID_HEADER = "Mem0-User-ID";
// A self-hosted server reads its key from this header and refuses the platform's "Token" form.
inline constexpr const char* API_KEY_HEADER = "X-API-Key";
// Has no leading slash. memory_path spells "memories/" out for itself, so a change here has to be
// repeated there.
inline constexpr const char* API_ENDPOINT_MEMORIES = "memories";
inline constexpr const char* API_ENDPOINT_SEARCH = "search";
inline constexpr const char* TELEMETRY_EVENT_INIT = "client.init";
inline constexpr const char* SYNC_TYPE_ASYNC = "async";
inline constexpr const char* TELEMETRY_KEY_SYNC_TYPE = "sync_type";
inline constexpr const char* TELEMETRY_KEY_BASE_URL = "base_url";
inline constexpr const char* DEFAULT_OUTPUT_FORMAT = "v1.1";
inline constexpr const char* DEPRECATION_WARNING_MESSAGE =
    "output_format='v1.0' is deprecated, setting to 'v1.1' by default.";
// {loc} is a placeholder, not finished text; the redirect's target has to be filled in before the
// message is shown.
inline constexpr const char* INSECURE_REDIRECT_ERROR_MESSAGE =
    "Refusing to follow insecure redirect to {loc}";
inline constexpr const char* API_KEY_MISSING_ERROR =
    "Mem0 API Key not provided. Please provide an API Key or set MEM0_API_KEY.";
inline constexpr const char* ORG_PROJECT_ID_ERROR = "Please provide both org_id and project_id";
// This message and the two after it spell the identifier names by hand. A name added to
// IDENTIFIER_KEYS does not appear in them by itself.
inline constexpr const char* SEARCH_IDENTIFIER_ERROR =
    "search requires one of user_id, uid, agent_id, run_id, or app_id";
inline constexpr const char* GET_ALL_IDENTIFIER_ERROR =
    "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or app_id";
inline constexpr const char* DELETE_IDENTIFIER_ERROR =
    "delete requires at least one identifier: user_id, uid, agent_id, run_id, or app_id";
inline constexpr const char* FILTERED_DELETE_REFUSED_ERROR =
    "delete without a memory id accepts only identifier filters: the server ignores other "
    "filters and would delete every memory of the identifiers";
inline constexpr int DEFAULT_TIMEOUT = 300;

// Filters and identifiers on the host side.
FilterNode to_filter_node(nb::handle value, int depth);
nb::object parse_filters(nb::handle maybe_filters);
// Gives the C++ list of key and value pairs that the planning rules work on; ids_to_dict turns
// such a list into a host dict.
FoundIdentifiers extract_identifiers(nb::handle maybe_filters);
nb::dict ids_to_dict(const FoundIdentifiers& ids);
void ensure_identifiers(nb::handle self, nb::handle container, nb::handle kwargs);
void validate_identifiers_present(nb::handle container, nb::handle message);
// The default operation name, "memory.list", exists only in the binding, so C++ callers must pass
// one themselves.
nb::object filter_listed_rows(nb::handle rows, nb::handle filters, nb::handle operation);

// Request parts.
nb::dict prepare_params(nb::handle self);
// Takes no self, unlike prepare_params, so a value held on the client has to be passed in by the
// caller to reach the payload.
nb::dict prepare_payload(nb::handle messages, nb::handle options);
void extract_common_params(nb::handle container, nb::handle keys, nb::handle options);
void process_scopes(nb::handle container, nb::handle options);

// The request layer.
host::Coro send(nb::object self, nb::object method, nb::object path, nb::object params,
                nb::object json);
// The coroutine routines take owning nb::object values because their work can continue after the
// call that supplied the arguments has returned. The synchronous routines above can borrow through
// nb::handle, as they finish within the call.
host::Coro make_api_request(nb::object self, nb::object method, nb::object endpoint,
                            nb::object body);

// The class's constructor and operations (the binding names their parameters).
nb::object construct(host::Args& a);
// The operations expect options as a real dict; the binding makes that cast before calling them.
host::Coro op_add(nb::object self, nb::object messages, nb::dict options);
host::Coro search_lanes(nb::object self, nb::object query, nb::dict options);
// page and page_size stay host objects, so the routine itself has to tell an omitted value from a
// number.
host::Coro get_all_pages(nb::object self, nb::object page, nb::object page_size,
                         nb::dict options);
host::Coro op_get(nb::object self, nb::object memory_id);
host::Coro op_update(nb::object self, nb::object memory_id, nb::object text, nb::object metadata);
host::Coro op_delete(nb::object self, nb::object memory_id, nb::dict options);
host::Coro op_batch_delete(nb::object self, nb::object memory_ids);

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client::ops
