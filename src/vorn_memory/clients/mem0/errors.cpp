/*
 * Turns a failure into an instance of one of the library's provider error classes and returns it.
 * The failure is first sorted into a ProviderError kind by its httpx class and, for a status
 * error, by the response status. The kind names the Python class to import, which is then built
 * with a debug_info dict. For a rate limit, the Retry-After header is parsed and added to the new
 * instance's recovery mapping. The underscore functions give Python single steps of this same
 * path.
 */
#include "vorn_memory/clients/mem0/errors.hpp"

#include <limits>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::errors {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.errors";
constexpr const char* kErrorsModule = "vorn_memory.errors";

// The HTTP client's error classes; a null handle when the client is not installed.
nb::object httpx_class(const char* name) {
  try {
    return host::import_attr("httpx", name);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError)) return nb::object();
    throw;
  }
}

bool is_instance_of(nb::handle error, const char* httpx_name) {
  nb::object cls = httpx_class(httpx_name);
  // Without the HTTP client installed no error can be of its classes, so a null class means false.
  return cls.is_valid() && host::isinstance(error, cls);
}

ProviderError resolve_kind(nb::handle error) {
  // A time-out is also a transport failure to the client; it is the more precise answer.
  if (is_instance_of(error, "TimeoutException")) return ProviderError::Timeout;
  if (is_instance_of(error, "TransportError")) return ProviderError::Unavailable;
  if (is_instance_of(error, "HTTPStatusError")) {
    // Reading the attributes can raise a Python error, while a status that does not convert to an
    // integer gives cast_error, a separate C++ type, so each needs its own handler.
    try {
      return resolve_http_status_error_type(
          nb::cast<long long>(error.attr("response").attr("status_code")));
    } catch (nb::python_error&) {
      return ProviderError::Operation;  // a status error without a readable status
    } catch (nb::cast_error&) {
      return ProviderError::Operation;
    }
  }
  return ProviderError::Operation;
}

nb::object provider_class(ProviderError kind) {
  return host::import_attr(kErrorsModule, class_name(kind));
}

std::optional<long long> retry_after_seconds(nb::handle error) {
  if (!is_instance_of(error, "HTTPStatusError")) return std::nullopt;
  try {
    nb::object value = error.attr("response").attr("headers").attr("get")("Retry-After");
    // An absent header comes back from get as None, which is not a string and so gives no hint.
    if (!nb::isinstance<nb::str>(value)) return std::nullopt;
    return parse_retry_after(host::utf8(value));
  } catch (nb::python_error&) {
    return std::nullopt;  // no readable headers: no hint
  }
}

nb::object resolve(nb::handle error, nb::handle operation) {
  ProviderError kind = resolve_kind(error);
  nb::dict debug_info;
  debug_info["class_name"] = class_name(kind);
  debug_info["provider"] = "mem0";
  debug_info["operation"] = operation;
  debug_info["error_type"] = host::type_name(error);
  nb::object cls = provider_class(kind);
  nb::dict kwargs;
  kwargs["debug_info"] = debug_info;
  nb::object out = host::call_kw(cls, nb::tuple(), kwargs);
  if (host::isinstance(out, provider_class(ProviderError::RateLimit))) {
    // This tests whether a delay is present, not its value, so a delay of 0 is still recorded.
    if (auto delay = retry_after_seconds(error)) {
      // A mapping of the instance's own: the class default stays as it is for everyone else.
      nb::dict recovery;
      nb::object current = out.attr("recovery");
      for (nb::handle item : current.attr("items")()) recovery[item[0]] = item[1];
      recovery["retry_after_seconds"] = *delay;
      out.attr("recovery") = recovery;
    }
  }
  return out;
}

}  // namespace

const char* class_name(ProviderError kind) {
  switch (kind) {
    case ProviderError::Auth:
      return "Mem0AuthError";
    case ProviderError::Timeout:
      return "Mem0TimeoutError";
    case ProviderError::Unavailable:
      return "Mem0UnavailableError";
    case ProviderError::RateLimit:
      return "Mem0RateLimitError";
    case ProviderError::Response:
      return "Mem0ResponseError";
    case ProviderError::Operation:
      return "Mem0OperationError";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn when a new kind lacks a case.
  return "Mem0OperationError";
}

ProviderError resolve_http_status_error_type(long long status) {
  if (status == 401 || status == 403) return ProviderError::Auth;
  // Must come before the test for 400 and above, which would otherwise take 429 as Response. For
  // example, 404 gives Response, 503 gives Unavailable and 302 falls through to Operation.
  if (status == 429) return ProviderError::RateLimit;
  if (status >= 500) return ProviderError::Unavailable;
  if (status >= 400) return ProviderError::Response;
  return ProviderError::Operation;
}

std::optional<long long> parse_retry_after(std::string_view raw) {
  std::string text = core::mem0_filter_strategy::strip_whitespace(raw);
  std::size_t pos = 0;
  bool negative = false;
  // At most one sign is taken: in "+-5" the minus reaches the digit loop and is rejected there.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // Covers both empty text and a sign with no digits after it.
  if (pos == text.size()) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  bool clamped = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying, since signed overflow is undefined. With value
    // 922337203685477580, a next digit of 7 still fits and gives exactly kMax, while 8 lowers the
    // limit to 922337203685477579 and clamps. The loop goes on after clamping so that a later
    // non-digit still rejects the text.
    if (!clamped && value > (kMax - (c - '0')) / 10) clamped = true;
    if (!clamped) value = value * 10 + (c - '0');
  }
  // Applied only once every character has passed as a digit, so "-5" gives 0 but "-5x" gives no
  // value.
  if (negative) return 0;
  return clamped ? kMax : value;
}

void bind(nb::module_& m) {
  using detail::arg;
  auto fn = [&](const char* name, std::vector<host::Param> params,
                std::function<nb::object(host::Args&)> impl, const char* doc) {
    m.attr(name) =
        host::make_function(detail::spec(kModule, name, doc, std::move(params)), std::move(impl));
  };
  fn(
      "resolve_mem0_error", {arg("error"), arg("operation")},
      [](host::Args& a) { return resolve(a[0], a[1]); },
      "Returns the provider error for a failure met during `operation`; never raises it.");
  fn(
      "_resolve_mem0_error_type", {arg("error")},
      [](host::Args& a) { return provider_class(resolve_kind(a[0])); }, "");
  fn(
      "_resolve_http_status_error_type", {arg("status_code")},
      [](host::Args& a) {
        return provider_class(resolve_http_status_error_type(nb::cast<long long>(a[0])));
      },
      "");
  fn(
      "_resolve_retry_after_seconds", {arg("error")},
      [](host::Args& a) -> nb::object {
        auto delay = retry_after_seconds(a[0]);
        // None stands for no usable hint, which callers must keep apart from 0, a parsed delay.
        return delay ? nb::object(nb::int_(*delay)) : nb::object(nb::none());
      },
      "");
}

}  // namespace vorn_memory::clients::mem0::errors
