// Checks of a memory request's arguments where they enter the library: a wrong-typed or
// out-of-range argument is refused with MemoryInputError naming the parameter and the rule,
// before any engine or store is called. The caller's values are never echoed in the error.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::detail {

// The operators of a metadata condition, the same for every client and the store.
inline constexpr std::array<std::string_view, rules::kOperators.size()> kFilterOperators = [] {
  std::array<std::string_view, rules::kOperators.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = rules::kOperators[i].name;
  return names;
}();

// Text without white space or lone surrogates, or None. The empty text counts as an absent
// identifier; blanks and inner white space are refused (the engine refuses them too, and would file
// a trimmed one under another name than the one the caller reads with), and so is a lone surrogate
// (the store keeps what no later read with the same text can match).
void check_identifier(nb::handle value, const char* parameter, const char* operation);
// None, or a list (or tuple) of identifiers as above.
void check_identifier_list(nb::handle value, const char* parameter, const char* operation);
// None, or a list (or tuple) of message records (objects with `role` and `contents`).
void check_messages(nb::handle value, const char* parameter, const char* operation);
// The most characters one message's text may hold: the language pipeline that lemmatizes and
// reads entities out of a memory refuses longer texts.
inline constexpr Py_ssize_t MAX_MESSAGE_CHARACTERS = 1'000'000;
// Each message's text (after check_messages) of at most MAX_MESSAGE_CHARACTERS, once stripped.
void check_message_lengths(nb::handle value, const char* parameter, const char* operation);
// What caller metadata is to an operation: values an add stores, values an update merges into a
// memory, or conditions a search, listing or delete selects by.
enum class MetadataUse { Add, Update, Conditions };
// None or a mapping whose texts (keys and values, at any depth) hold no lone surrogate: the store
// would keep what no filter can match again. An add may not set "source" or "target", which place
// the memory with its owner. Values an add or update stores are ones the store keeps and gives back
// equal (text keys it can name, finite numbers in its range, JSON values of one kind per field).
// As conditions, each entry is a value or a non-empty mapping of operators, each operand kept by
// its operator's rule (rules.hpp); the logical keys, in the spellings the stores read, take
// non-empty lists of non-empty such mappings, and a nested "metadata" mapping holds more of them.
// A condition that selects nothing would otherwise select everything: a delete would empty the
// scope. A refusal names the path of the fault ("metadata.AND[0]") and the rule it breaks.
void check_metadata(nb::handle value, const char* parameter, const char* operation,
                    MetadataUse use);
// None, True or False (a NumPy boolean counts): stores keep such a flag as a boolean and refuse
// the whole write for any other value.
void check_flag(nb::handle value, const char* parameter, const char* operation);

// None, or a set, frozenset, list or tuple of MemoryScope members (a member's own value text,
// "USER", stands for the member). Gives None or a new set of members: every later step can
// rely on the enum, so a text is never walked letter by letter nor an unknown name filed as the
// assistant's memory.
nb::object checked_scopes(nb::handle value, const char* parameter, const char* operation);
// None, or a real number (not a bool) from 0 to 1: an int or float, or any number `__float__`
// turns into one (a NumPy float). Gives the value as the host's int or float.
nb::object checked_threshold(nb::handle value, const char* parameter, const char* operation);
// A whole number (not a bool) of at least `minimum`: an int, or anything `__index__` turns into
// one (a NumPy integer); None passes when `none_allowed`. Gives the value as the host's int.
nb::object checked_count(nb::handle value, const char* parameter, const char* operation,
                         long long minimum, bool none_allowed);

// The documented defaults of a search's limits, 0.3 and 10.
inline constexpr double kDefaultThreshold = 0.3;
inline constexpr long long kDefaultTopK = 10;
// A delete by query's threshold and top_k, checked as a search's; None is the documented default,
// never the engine's own wider one (a threshold of 0.1 and up to 100 results deleted unrelated
// memories).
std::pair<nb::object, nb::object> checked_delete_limits(nb::handle threshold, nb::handle top_k,
                                                        const char* operation);

// The deepest row a listing page reaches, page × page_size, at most `limit` (the store's result
// window: the rows it can skip and return in one read).
void check_page_reach(nb::handle page, nb::handle page_size, const char* operation,
                      long long limit);
[[noreturn]] void refuse_page_reach(const char* operation, long long limit);

// MemoryInputError for one parameter: "'<parameter>' must be <constraint>." `error_type` names
// the kind of mistake in the debug information ("TypeError" or "ValueError").
// The rule a condition's values keep against the stored fields; told whenever a store, or the
// client checking a server's rows, refuses a value it cannot compare with a field.
inline constexpr const char* COMPARABLE_CONDITIONS_RULE =
    "conditions the store can compare with each stored field: a number (or its text) for a "
    "numeric field, a date text or a number for a date field, True or False for a flag, substring "
    "tests on text fields only, and bounds within the field's range";

[[noreturn]] void refuse_input(const char* parameter, const char* operation,
                               const std::string& constraint, const char* error_type);
// The same for a part of the parameter: the message and debug_info["path"] name where in it the
// fault is ("metadata.AND[0]", "metadata.tags[2]"); invalid_fields stays the parameter.
[[noreturn]] void refuse_input_at(const char* parameter, const std::string& path,
                                  const char* operation, const std::string& constraint,
                                  const char* error_type);

// Identifiers among the metadata of a read or a delete (at its top or in a nested "metadata"
// mapping) must be the call's own: the call's user and agent choose the memories, and a condition
// naming another would select another scope's memories, or none.
inline constexpr const char* OWN_IDENTIFIERS_RULE =
    "conditions that name no identifier other than the call's own (user_id and agent_id as given "
    "to the call, no run_id): metadata cannot select memories of another scope";
// Whether `key` is an identifier a memory is stored under (user_id, agent_id, run_id).
bool is_identifier_condition(nb::handle key);
// For an identifier key: true when `value` is the call's own (both absent counts), else refused
// naming `path` ("metadata.user_id").
bool own_identifier_condition(nb::handle key, nb::handle value, nb::handle user_id,
                              nb::handle agent_id, const std::string& path,
                              const char* operation);
// Every identifier condition of a read's metadata checked as above.
void check_condition_identifiers(nb::handle metadata, nb::handle user_id, nb::handle agent_id,
                                 const char* operation);

}  // namespace vorn_memory::detail
