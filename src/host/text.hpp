// Host text at the boundary. A host str may hold any code point, lone surrogates included
// (json.loads('"\ud800"'), surrogateescape-decoded environment values), so nothing here fails on
// valid host text: bytes are produced with surrogatepass, and comparisons, stripping and case
// changes are the host's own.
//
// Prefer keeping text as host strings (strip, lower, equals below); convert to UTF-8 only where
// bytes are truly needed (hashing, SQL, plain C++ logic), and back with `text`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace host {

// isinstance(o, str), subclasses included.
inline bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// UTF-8 of a host str, lone surrogates in their three-byte surrogatepass form; never fails on a
// str. Anything else raises TypeError naming its type.
std::string utf8(nb::handle text);
// UTF-8 of a str; nullopt for anything else.
std::optional<std::string> utf8_if_text(nb::handle o);
// The host str of UTF-8 bytes written by `utf8` (surrogatepass decoding, so the round trip is
// exact). Bytes that are not UTF-8 raise UnicodeDecodeError.
nb::str text(std::string_view utf8);

// The str with every surrogate code point (one UTF-8 cannot encode) replaced by `with`; the str
// itself when it holds none. For consumers that need encodable text.
nb::str replace_lone_surrogates(nb::handle text, Py_UCS4 with);
// Whether a str holds a surrogate code point (TypeError for anything else).
bool has_lone_surrogate(nb::handle text);

// str(o) / repr(o) as host text; they raise only what the object's __str__/__repr__ raises.
nb::str to_text(nb::handle o);
nb::str to_repr(nb::handle o);

// The host's str methods on a str (TypeError for anything else).
nb::str strip(nb::handle text);     // text.strip()
nb::str lower(nb::handle text);     // text.lower()
nb::str casefold(nb::handle text);  // text.casefold()
// text.strip() == "" for a str.
bool is_blank(nb::handle text);
// For anything: a str stripped, or nullopt when `o` is not a str or strips to nothing.
std::optional<nb::str> stripped_text(nb::handle o);

// `o == literal` for a str `o` (code point comparison; false for anything else). `literal` is
// UTF-8; an ASCII one is compared in place, without making a host string.
bool text_equals(nb::handle o, std::string_view literal);

// The interned host str of `text`, made once per text and held for the process: names read for
// every row then cost no new string, and the host's attribute caches hit.
nb::handle interned(const char* text);

// The host's str.isspace() for one code point, and str.strip() over UTF-8 (lone surrogates in
// their three-byte form are not space). Plain C++ logic uses these so white space is the host's
// everywhere, not ASCII's.
bool is_space(char32_t c);
// The code point starting at byte `i` of UTF-8 text (lone surrogates included); `len` gets its
// byte length. A byte that starts no sequence stands for itself.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& len);
std::string_view strip_utf8(std::string_view text);

// The bare name of an object's class ("HTTPStatusError"), as UTF-8.
std::string type_name(nb::handle o);
// An error as a log line prints it: its own text, or its class's name when that text is empty
// (a timeout's is), so a line never ends in an empty reason.
nb::str error_text(nb::handle error);

}  // namespace host
