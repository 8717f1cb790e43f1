/*
 * Converts between Python str objects and UTF-8 std::string, and offers small text helpers on both
 * sides. Results of C API calls mostly pass through checked_str, which turns a null into the
 * pending Python exception. Given something that is not a str, the functions with an optional
 * result and text_equals answer nullopt or false, while those that go through require_text throw a
 * TypeError. decode_utf8_at, is_space and strip_utf8 work on raw bytes and touch no Python object;
 * the rest need the GIL.
 */
#include "host/text.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace host {
namespace {

// Takes over a new reference, so a borrowed pointer must not be passed. A null must come with a
// Python error set, since python_error picks up that error.
nb::str checked_str(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal<nb::str>(o);
}

void require_text(nb::handle o) {
  if (!is_text(o)) {
    std::string msg = "expected str, got " + host::type_name(o);
    throw nb::type_error(msg.c_str());
  }
}

nb::str call_method(nb::handle text, const char* name) {
  require_text(text);
  return checked_str(PyObject_CallMethod(text.ptr(), name, nullptr));
}

}  // namespace

std::string utf8(nb::handle text) {
  require_text(text);
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Only a lone surrogate makes the strict codec fail.
  PyErr_Clear();
  // Encodes a surrogate as three bytes instead of failing; text() decodes with the same handler,
  // so such a str survives the round trip.
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::optional<std::string> utf8_if_text(nb::handle o) {
  if (!is_text(o)) return std::nullopt;
  return utf8(o);
}

nb::str text(std::string_view s) {
  return checked_str(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

namespace {

// The index of the first surrogate code point of a str, or its length when it holds none.
Py_ssize_t first_surrogate(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  // One-byte text holds no surrogate.
  if (kind == PyUnicode_1BYTE_KIND) return n;
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return i;
  }
  return n;
}

}  // namespace

bool has_lone_surrogate(nb::handle text) {
  require_text(text);
  return first_surrogate(text.ptr()) < PyUnicode_GET_LENGTH(text.ptr());
}

nb::str replace_lone_surrogates(nb::handle text, Py_UCS4 with) {
  require_text(text);
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const Py_ssize_t first = first_surrogate(s);
  // Without a surrogate the same object comes back with a new reference, and nothing is copied.
  if (first == n) return nb::borrow<nb::str>(text);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // The storage must be wide enough for the replacement too: a two-byte str given U+1F600 needs
  // four-byte storage.
  nb::object out = nb::steal(PyUnicode_New(n, std::max(PyUnicode_MAX_CHAR_VALUE(s), with)));
  if (!out.is_valid() || PyUnicode_CopyCharacters(out.ptr(), 0, s, 0, n) < 0) {
    throw nb::python_error();
  }
  // Reads from the source, because kind and data describe its layout and the copy may be wider.
  // One code point replaces one, so indexes and length stay the same.
  for (Py_ssize_t i = first; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF && PyUnicode_WriteChar(out.ptr(), i, with) < 0) {
      throw nb::python_error();
    }
  }
  return nb::borrow<nb::str>(out);
}

nb::str to_text(nb::handle o) { return checked_str(PyObject_Str(o.ptr())); }
nb::str to_repr(nb::handle o) { return checked_str(PyObject_Repr(o.ptr())); }

nb::str strip(nb::handle t) { return call_method(t, "strip"); }
nb::str lower(nb::handle t) { return call_method(t, "lower"); }
nb::str casefold(nb::handle t) { return call_method(t, "casefold"); }

bool is_blank(nb::handle t) { return PyUnicode_GetLength(strip(t).ptr()) == 0; }

std::optional<nb::str> stripped_text(nb::handle o) {
  if (!is_text(o)) return std::nullopt;
  nb::str s = strip(o);
  if (PyUnicode_GetLength(s.ptr()) == 0) return std::nullopt;
  return s;
}

bool text_equals(nb::handle o, std::string_view literal) {
  if (!is_text(o)) return false;
  const bool ascii = std::all_of(literal.begin(), literal.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Text that is not all ASCII never equals an ASCII literal.
    return PyUnicode_IS_ASCII(o.ptr()) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o.ptr())) == literal.size() &&
           std::memcmp(PyUnicode_DATA(o.ptr()), literal.data(), literal.size()) == 0;
  }
  nb::str other = text(literal);
  const int r = PyUnicode_Compare(o.ptr(), other.ptr());
  // -1 means both "less than" and "failed"; only the error indicator tells them apart.
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r == 0;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, so nothing is read past the end
  // and a caller's loop still advances.
  if (i + n > s.size()) n = 1;
  len = n;
  if (n == 1) return b;
  // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3 and the mask 0x0F, so c
  // goes 0x3, 0xC0, 0x3000.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  return c;
}

bool is_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  // 0x1C to 0x1F count as whitespace for Python's str.strip as well, unlike C's isspace.
  if (c >= 0x1C && c <= 0x20) return true;
  if (c < 0x85) return false;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// The result points into the caller's bytes and must not outlive them. For " a b ", begin is 1 and
// end moves to 2, then 4, giving "a b"; blank input gives an empty view.
std::string_view strip_utf8(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    if (!is_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  // Scan forward so multi-byte sequences are read from their first byte.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len = 1;
    const bool space = is_space(decode_utf8_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string type_name(nb::handle o) {
  nb::object name = nb::steal(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())), "__name__"));
  if (!name.is_valid()) throw nb::python_error();
  // A metaclass can make __name__ something other than a str, hence the conversion.
  return is_text(name) ? utf8(name) : utf8(to_text(name));
}

nb::str error_text(nb::handle error) {
  PyObject* own = PyObject_Str(error.ptr());
  if (!own) {
    // An error whose text cannot be made is still named: the line is no place to fail.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // Only Exception subclasses are swallowed; a KeyboardInterrupt raised inside __str__ still
    // propagates.
    PyErr_Clear();
  } else if (PyUnicode_GET_LENGTH(own) > 0) {
    return nb::steal<nb::str>(own);
  }
  // Reached with null or an empty str. ValueError() has empty text, so the result is "ValueError".
  Py_XDECREF(own);
  return text(host::type_name(error));
}

// Returns a borrowed handle, as the table keeps the reference. Keys compare by content, so equal
// names at different addresses share one entry.
nb::handle interned(const char* text) {
  // The GIL guards the table; its strings are never released.
  static auto* table = new std::unordered_map<std::string, PyObject*>();
  auto it = table->find(text);
  if (it != table->end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  table->emplace(text, s);
  return s;
}

}  // namespace host
