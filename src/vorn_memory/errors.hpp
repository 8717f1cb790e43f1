// The public error tree: every concrete class fixes a code, a default message and its recovery
// guidance; the extra host bases let generic value/runtime handlers catch the input and
// configuration errors.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::errors {

// Recovery guidance as constant data; recovery_value turns it into a host dict for the class.
struct Recovery {
  bool retryable = false;
  // Without a value the "escalate_when" key is left out of the dict and not set to None.
  // Mem0AuthError has one; the row {true, {}} for Mem0TimeoutError yields just {"retryable":
  // True}.
  std::optional<std::string_view> escalate_when;
};

// The built-in exceptions a row may add as bases. make_error_class maps Value to ValueError and
// every other enumerator to RuntimeError, so a new enumerator needs its own case there.
enum class ExtraBase { Value, Runtime };

// One row of the tree. Its views and its span own nothing, so they must point at data with static
// storage, as the literals and arrays here do.
struct ErrorDef {
  std::string_view name;
  // Looked up as an attribute of the module while the tree is built, so a row placed above its
  // parent's row would fail to bind.
  std::string_view parent;                 // a class defined earlier in this module
  std::span<const ExtraBase> extra_bases;  // host built-ins, after the parent
  // Written to the class namespace only when true; a concrete class gets no "abstract" entry of
  // its own.
  bool abstract;
  std::string_view doc;
  // This field decides whether a class carries code, default_message and recovery at all: when it
  // is empty, the other two are ignored.
  std::string_view code;             // empty for the abstract roots
  std::string_view default_message;  // likewise
  Recovery recovery;
};

// Shared by MemoryOperationError and Mem0OperationError, so an edit changes the default message of
// both.
inline constexpr std::string_view kOperationFailedMessage =
    "The memory operation could not be completed. Please try again. If it keeps failing, contact "
    "support.";

// The order here is the order of the host bases, and so of the method resolution after the parent.
inline constexpr ExtraBase kValueRuntime[] = {ExtraBase::Value, ExtraBase::Runtime};
inline constexpr ExtraBase kValue[] = {ExtraBase::Value};
inline constexpr ExtraBase kRuntime[] = {ExtraBase::Runtime};

// In definition order; BaseMemoryError's parent is the core library's BaseError.
inline constexpr ErrorDef kErrors[] = {
    {"BaseMemoryError", "", {}, true, "Root of all public memory library errors.", "", "", {}},
    {"MemoryConfigurationError",
     "BaseMemoryError",
     kValueRuntime,
     false,
     "The memory library configuration is invalid.",
     "VORN-MEM-CONFIG-INVALID",
     "The memory configuration is invalid. Correct the configuration and try again.",
     {false, {}}},
    {"MemoryInputError",
     "BaseMemoryError",
     kValue,
     false,
     "A memory request cannot be processed as valid input.",
     "VORN-MEM-INPUT-INVALID",
     "The memory request is invalid. Correct the input and try again.",
     {false, {}}},
    {"MemoryOperationError",
     "BaseMemoryError",
     {},
     false,
     "A memory library failure before a provider can be identified.",
     "VORN-MEM-OPERATION-FAILED",
     kOperationFailedMessage,
     {false, {}}},
    {"BaseChatHistoryError",
     "BaseMemoryError",
     {},
     true,
     "Root of the chat history errors.",
     "",
     "",
     {}},
    {"ChatHistoryInputError",
     "BaseChatHistoryError",
     kValue,
     false,
     "A chat history request lacks valid input.",
     "VORN-MEM-CHAT-HISTORY-INPUT-INVALID",
     "The chat history request is invalid. Correct the input and try again.",
     {false, {}}},
    {"ChatHistoryConfigurationError",
     "BaseChatHistoryError",
     kValue,
     false,
     "A chat history processor is configured with invalid values.",
     "VORN-MEM-CHAT-HISTORY-CONFIG-INVALID",
     "The chat history configuration is invalid. Correct the configuration and try again.",
     {false, {}}},
    {"BaseMemoryProviderError",
     "BaseMemoryError",
     {},
     true,
     "Root of one memory provider's error family.",
     "",
     "",
     {}},
    {"BaseMem0Error",
     "BaseMemoryProviderError",
     {},
     true,
     "Root of the failures of the mem0 engine integration.",
     "",
     "",
     {}},
    {"Mem0AuthError",
     "BaseMem0Error",
     {},
     false,
     "The mem0 service rejects the configured credentials.",
     "VORN-MEM-MEM0-AUTH",
     "The memory provider rejected the credentials. Verify the provider credentials and try again.",
     {false, "verified credentials still fail"}},
    {"Mem0TimeoutError",
     "BaseMem0Error",
     {},
     false,
     "The mem0 service does not answer before the configured timeout.",
     "VORN-MEM-MEM0-TIMEOUT",
     "The memory provider did not respond in time. Please try again shortly.",
     {true, {}}},
    {"Mem0UnavailableError",
     "BaseMem0Error",
     {},
     false,
     "The mem0 service cannot be reached or is temporarily unavailable.",
     "VORN-MEM-MEM0-UNAVAILABLE",
     "The memory provider is unavailable. Please try again later.",
     {true, {}}},
    {"Mem0RateLimitError",
     "BaseMem0Error",
     {},
     false,
     "The mem0 service limits the request rate.",
     "VORN-MEM-MEM0-RATE-LIMIT",
     "The memory provider is rate limiting requests. Please try again shortly.",
     {true, {}}},
    {"Mem0ResponseError",
     "BaseMem0Error",
     {},
     false,
     "The mem0 service answers with a response that cannot be processed.",
     "VORN-MEM-MEM0-RESPONSE",
     "The memory provider returned an invalid response. Correct the request or contact support if "
     "it continues.",
     {false, {}}},
    {"Mem0OperationError",
     "BaseMem0Error",
     {},
     false,
     "Any other failure of the mem0 engine integration.",
     "VORN-MEM-MEM0-OPERATION-FAILED",
     kOperationFailedMessage,
     {false, {}}},
};

// Creates a class of the tree under `parent` (a host class) in `module`; `extra_ns` and
// `extra_annotations` add class attributes and declared types.
nb::object make_error_class(const ErrorDef& def, nb::handle parent, const char* module,
                            nb::dict extra_ns = nb::dict(),
                            nb::dict extra_annotations = nb::dict());

// Fills the module from kErrors. It needs the core library to be importable, and this module to be
// reachable under its dotted name, because RecoveryInfo is read back through an import.
void bind(nb::module_& m);

}  // namespace vorn_memory::errors
