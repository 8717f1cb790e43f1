// Checks of a memory request's arguments where they enter the library: a wrong-typed or
// out-of-range argument is refused with MemoryInputError naming the parameter and the rule,
// before any engine or store is called. The caller's values are never echoed in the error.
#pragma once

#include <string>

#include "host/host.hpp"

namespace vorn_memory::detail {

// Text without white space, or None. The empty text counts as an absent identifier; blanks and
// inner white space are refused (the engine refuses them too, and would file a trimmed one under
// another name than the one the caller reads with).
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
// None or a mapping.
void check_metadata(nb::handle value, const char* parameter, const char* operation);
// None, True or False (a NumPy boolean counts): stores keep such a flag as a boolean and refuse
// the whole write for any other value.
void check_flag(nb::handle value, const char* parameter, const char* operation);

// None, or a set, frozenset, list or tuple of MemoryScope members (a member's own value text,
// "USER", stands for the member). Gives None or a new set of members: every later step can
// rely on the enum, so a text is never walked letter by letter nor an unknown name filed as the
// assistant's memory.
nb::object checked_scopes(nb::handle value, const char* parameter, const char* operation);
// None, or a real number (not a bool) from 0 to 1.
void check_threshold(nb::handle value, const char* parameter, const char* operation);
// A whole number (not a bool) of at least `minimum`; None passes when `none_allowed`.
void check_count(nb::handle value, const char* parameter, const char* operation,
                 long long minimum, bool none_allowed);

// The deepest row a listing page reaches, page × page_size, at most `limit` (the store's result
// window: the rows it can skip and return in one read).
void check_page_reach(nb::handle page, nb::handle page_size, const char* operation,
                      long long limit);
[[noreturn]] void refuse_page_reach(const char* operation, long long limit);

// MemoryInputError for one parameter: "'<parameter>' must be <constraint>." `error_type` names
// the kind of mistake in the debug information ("TypeError" or "ValueError").
[[noreturn]] void refuse_input(const char* parameter, const char* operation,
                               const std::string& constraint, const char* error_type);

}  // namespace vorn_memory::detail
