// The host's own semantics, for results that must match the host byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace host {

bool truthy(nb::handle o);
bool isinstance(nb::handle o, nb::handle cls);
// getattr(o, name), or a null object when `o` has no such attribute; other lookup errors propagate.
nb::object member_or_null(nb::handle o, const char* name);
// Whether `o` is set and callable.
bool is_callable(nb::handle o);
nb::object deepcopy(nb::handle o);
nb::object copy(nb::handle o);
// list(o): a new list of its own, so the original may change while the copy is walked.
nb::list list_copy(nb::handle o);

// json.dumps with the given keyword options (e.g. sort_keys, ensure_ascii, separators).
std::string json_dumps(nb::handle o, nb::dict options = nb::dict());
nb::object json_loads(std::string_view text);

std::string str(nb::handle o);    // str(o)
std::string repr(nb::handle o);   // repr(o)
std::string strip(std::string_view text);     // str.strip
std::string casefold(std::string_view text);  // str.casefold

// int(text) / float(text) as the host parses them; nullopt where the host raises ValueError.
// An integer the host accepts but that does not fit 64 bits raises OverflowError.
std::optional<long long> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

// datetime.fromisoformat(text); a null handle where the host raises ValueError.
nb::object parse_datetime(std::string_view text);

}  // namespace host
