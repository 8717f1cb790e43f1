// Engine and HTTP failures mapped onto the library's provider error family. Only the failure's
// class name, the response status and a rate limit's Retry-After travel into the result.
#pragma once

#include <optional>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::errors {

enum class ProviderError { Auth, Timeout, Unavailable, RateLimit, Response, Operation };

// The host class name of each kind, e.g. "Mem0TimeoutError".
const char* class_name(ProviderError kind);

ProviderError resolve_http_status_error_type(long long status_code);

// A Retry-After value as whole seconds: an optionally signed base-10 integer with surrounding
// white space; negative values give 0 and values beyond the integer range are clamped.
// Anything else (an HTTP date, a fraction, words, empty text) gives nullopt.
std::optional<long long> parse_retry_after(std::string_view value);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::errors
