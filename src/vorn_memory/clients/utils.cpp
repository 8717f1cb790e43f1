/*
 * Gives chunks text keys and drops repeats by them, turns time bounds written in several textual
 * forms into UTC text, and hashes text with OpenSSL. The first half is plain C++; the second wraps
 * it in Python functions that read attributes off host objects, and `bind` registers them. A
 * chunk's key comes from its identifier, its content or its address, and `dedupe_order` then picks
 * and sorts the survivors. A time form declines, answers or throws TimeFailure, which the entry
 * points turn into a failure kind or a Python exception. Local times depend on the process's time
 * zone.
 */
#include "vorn_memory/clients/utils.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "host/host.hpp"
#include "vorn_memory/clients/constants.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::utils {

// ---- digests -------------------------------------------------------------------------------

namespace {

// Two digits per byte, high half first: 0x4f becomes "4f", so a 20-byte SHA-1 digest gives 40
// characters.
std::string to_hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(std::size_t{n} * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// Takes the oldest queued OpenSSL error as the message, or "`what` failed" when the queue is
// empty.
[[noreturn]] void throw_crypto_error(const char* what) {
  char buf[256];
  unsigned long code = ERR_get_error();
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
  } else {
    std::snprintf(buf, sizeof buf, "%s failed", what);
  }
  // Drops whatever is still queued on this thread, so that a later failure does not report an
  // error left over from this one.
  ERR_clear_error();
  throw std::runtime_error(buf);
}

std::string digest_hex(const EVP_MD* md, std::string_view data, const char* what) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // `out` has room for the largest digest OpenSSL produces; `n` receives the length really
  // written, and only that much is turned into hex.
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw_crypto_error(what);
  return to_hex(out, n);
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data, "SHA-1"); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data, "SHA-256"); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC returns null on failure rather than a status code, and takes the key length as an int,
  // hence the cast.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr) {
    throw_crypto_error("HMAC-SHA256");
  }
  return to_hex(out, n);
}

// ---- chunk keys --------------------------------------------------------------------------------

std::string id_chunk_key(std::string_view id) { return "id:" + std::string(id); }
// The prefixes keep the three kinds of key apart: identifier "5" gives "id:5" and identity 5 gives
// "tmp:5", so they cannot collide in one map.
std::string content_chunk_key(std::string_view normalized) { return "h:" + sha1_hex(normalized); }
std::string identity_chunk_key(std::size_t identity) { return "tmp:" + std::to_string(identity); }

// ---- time-filter conversion ----------------------------------------------------------------

namespace {

constexpr std::int64_t kDay = 86400;
using detail::time_text::valid_time;

}  // namespace

namespace {

// A failure that ends the conversion with none and a warning naming `kind`.
struct TimeFailure {
  // Set from string literals here, so the pointer stays valid after the throw has unwound the
  // stack.
  const char* kind;
};

// Counts the wall time as if it were UTC; the zone's offset still has to be subtracted to get the
// real instant.
std::int64_t wall_seconds(const CivilTime& c) { return detail::time_text::civil_seconds(c); }

// The local wall clock at instant `u`, as seconds of a UTC-like count.
std::int64_t local_wall(std::int64_t u) {
  std::time_t t = static_cast<std::time_t>(u);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw TimeFailure{"OSError"};
  // `tm` counts years from 1900 and months from 0, while days_from_civil takes calendar numbers.
  // Widening the year first keeps the day arithmetic in 64 bits.
  return days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday)) *
             kDay +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Solves local_wall(u) == t for u, resolving a repeated wall time to its first occurrence and a
// skipped one with the offset in force before the change (the host's fold=0 reading).
std::int64_t local_wall_to_utc(std::int64_t t) {
  constexpr std::int64_t max_fold = kDay;
  // First guess: the offset in force at `t` read as UTC. It can be wrong near a change of offset,
  // so the candidate it gives is converted back and compared.
  const std::int64_t a = local_wall(t) - t;
  const std::int64_t u1 = t - a;
  const std::int64_t t1 = local_wall(u1);
  std::int64_t b;
  if (t1 == t) {
    // The candidate fits, but the same wall time may have occurred earlier. The offset one day
    // before shows whether a change lies between. Say clocks go from +2 to +1 at 01:00 UTC and `t`
    // is 02:30: `a` is +1 h and `u1` 01:30 UTC, `b` is +2 h, and `u2` below becomes 00:30 UTC, the
    // first 02:30.
    const std::int64_t u2 = u1 - max_fold;
    b = local_wall(u2) - u2;
    if (a == b) return u1;
  } else {
    // The guess missed, so try the offset found at `u1` instead.
    b = t1 - u1;
  }
  const std::int64_t u2 = t - b;
  if (local_wall(u2) == t) return u2;
  // The older offset does not lead back to `t`, so `u1` is the reading to use, as at noon on the
  // day of a change.
  if (t1 == t) return u1;
  // Neither candidate maps back to `t`. Say clocks go from +1 to +2 at 01:00 UTC and `t` is 02:30:
  // `u1` is 00:30 UTC, `u2` 01:30 UTC, and the later one is `t` with the old +1 offset.
  return std::max(u1, u2);  // inside a skipped hour
}

TimeConversion success(std::int64_t utc_seconds) {
  const CivilTime c = civil_from_seconds(utc_seconds);
  // Applying the offset can push a valid wall time out of the four-digit years: 0001-01-01 00:00
  // at +1 h falls in year 0. This failure is returned, not thrown, so callers must look at the
  // result as well as catch TimeFailure.
  if (c.year < 1 || c.year > 9999) return {std::nullopt, "OverflowError"};
  return {format_utc_iso(utc_seconds), std::nullopt};
}

// Code points of valid UTF-8; the gates count characters, not bytes.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow, each adding six bits. For 0xC3 0xA9,
    // `extra` is 1, `cp` starts as 3 and becomes 3 * 64 + 0x29 = 233.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    // The size check ends the loop when the text stops in the middle of a sequence.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    out.push_back(cp);
  }
  return out;
}

// ASCII only: digits of other scripts make a field invalid.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Reads `n` ASCII digits at `pos`; nullopt when any is not a digit.
std::optional<int> digits_at(const std::u32string& s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<int>(s[i] - U'0');
  }
  return v;
}

// Reads a fixed-shape field layout such as "dddd-dd-dd dd:dd:dd"; 'd' is a digit, anything else
// must match literally. Fields come back in order. A mismatch is an invalid value.
std::vector<int> read_fixed(const std::u32string& s, std::string_view layout) {
  // Equal lengths let one index walk both the text and the layout, and leave no room for trailing
  // characters.
  if (s.size() != layout.size()) throw TimeFailure{"ValueError"};
  std::vector<int> fields;
  for (std::size_t i = 0; i < layout.size();) {
    if (layout[i] == 'd') {
      // A run of 'd' is one field, read as a whole: "dddd-dd-dd" on "2024-03-05" yields 2024, 3
      // and 5.
      std::size_t j = i;
      while (j < layout.size() && layout[j] == 'd') ++j;
      auto v = digits_at(s, i, j - i);
      if (!v) throw TimeFailure{"ValueError"};
      fields.push_back(*v);
      i = j;
    } else {
      if (s[i] != static_cast<char32_t>(layout[i])) throw TimeFailure{"ValueError"};
      ++i;
    }
  }
  return fields;
}

// The layouts check digits only, so ranges are checked here: "2024-02-30" has the right shape but
// is no date and ends as ValueError.
CivilTime checked(int y, int mo, int d, int h, int mi, int s) {
  if (!valid_date(y, mo, d) || !valid_time(h, mi, s)) throw TimeFailure{"ValueError"};
  return CivilTime{y, mo, d, h, mi, s};
}

// Expects fields already known to be in range. It throws OSError's kind when the platform cannot
// convert the instant, while a year out of range comes back inside the result.
TimeConversion naive_or_throw(const CivilTime& wall) {
  return success(local_wall_to_utc(wall_seconds(wall)));
}

std::optional<TimeConversion> parse_full(const std::u32string& s) {
  // The gate for this form. Failing it returns nullopt, so the next form is tried; once it passes,
  // any mismatch throws and no other form is tried. "2024-03-05T10:00:00" has 'T' at index 10 and
  // so goes on to the ISO reader, while "2024/03/05 10:00:00" has the space there and fails on its
  // slashes. The length test comes first because it guards the index.
  if (s.size() != constants::DATETIME_FULL_LENGTH || s[10] != U' ') return std::nullopt;
  auto f = read_fixed(s, "dddd-dd-dd dd:dd:dd");
  return naive_or_throw(checked(f[0], f[1], f[2], f[3], f[4], f[5]));
}

std::optional<TimeConversion> parse_no_sec(const std::u32string& s) {
  if (s.size() != constants::DATETIME_NO_SEC_LENGTH || s[10] != U' ') return std::nullopt;
  auto f = read_fixed(s, "dddd-dd-dd dd:dd");
  // Seconds are taken as 0, for an end bound too.
  return naive_or_throw(checked(f[0], f[1], f[2], f[3], f[4], 0));
}

std::optional<TimeConversion> parse_date_only(const std::u32string& s, bool is_end_time) {
  if (s.size() != constants::DATE_ONLY_LENGTH || s[4] != U'-' || s[7] != U'-') return std::nullopt;
  auto f = read_fixed(s, "dddd-dd-dd");
  // An end bound covers its whole local day, so it becomes 23:59:59. Each bound gets the offset of
  // its own instant, so the two can differ on a day when clocks change.
  return is_end_time ? naive_or_throw(checked(f[0], f[1], f[2], 23, 59, 59))
                     : naive_or_throw(checked(f[0], f[1], f[2], 0, 0, 0));
}

std::optional<TimeConversion> parse_time_only(const std::u32string& s, std::time_t now) {
  if (s.size() != constants::TIME_ONLY_LENGTH || s[2] != U':' || s[5] != U':') return std::nullopt;
  auto f = read_fixed(s, "dd:dd:dd");
  // Checked before the clock is converted, so a bad time is reported as ValueError even if finding
  // today's date would fail.
  if (!valid_time(f[0], f[1], f[2])) throw TimeFailure{"ValueError"};
  // The date is the local one: at 23:30 UTC on the 5th in a zone at +2, today is the 6th.
  const CivilTime today = civil_from_seconds(local_wall(static_cast<std::int64_t>(now)));
  return naive_or_throw(checked(today.year, today.month, today.day, f[0], f[1], f[2]));
}

// ISO 8601 through the library's one reader; whole seconds only (the filter bounds carry none).
std::optional<TimeConversion> parse_iso(std::string_view text) {
  auto r = detail::time_text::read_iso8601(text);
  // Text the reader does not accept is declined, not thrown, so it ends with no value and no
  // failure kind.
  if (!r) return std::nullopt;
  if (!r->offset_seconds) return naive_or_throw(r->wall);
  // An explicit offset is subtracted and the local zone plays no part: 12:00 at +02:00 becomes
  // 10:00Z.
  return success(wall_seconds(r->wall) - *r->offset_seconds);
}

}  // namespace

// Does no range check of its own; `success` makes sure of a four-digit year first. Such a year
// gives 20 characters, well within the buffer.
std::string format_utc_iso(std::int64_t epoch_seconds) {
  const CivilTime c = civil_from_seconds(epoch_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// The fields of `wall` are not validated here, so the caller must pass a real date and time.
TimeConversion naive_wall_time_to_utc_iso(const CivilTime& wall) {
  try {
    return naive_or_throw(wall);
  } catch (const TimeFailure& f) {
    return {std::nullopt, f.kind};
  }
}

// Tries the fixed forms first, then ISO 8601, and the first one that answers or throws decides.
// Empty text and text that no form accepts both give neither value nor failure, which callers take
// as nothing to log.
TimeConversion convert_to_utc_iso(std::string_view text, bool is_end_time, std::time_t now) {
  if (text.empty()) return {};
  // The fixed forms index by character, so they get decoded text; the ISO reader takes the
  // original bytes.
  const std::u32string chars = decode_utf8(text);
  try {
    if (auto r = parse_full(chars)) return *r;
    if (auto r = parse_no_sec(chars)) return *r;
    if (auto r = parse_date_only(chars, is_end_time)) return *r;
    if (auto r = parse_time_only(chars, now)) return *r;
    if (auto r = parse_iso(text)) return *r;
    return {};
  } catch (const TimeFailure& f) {
    return {std::nullopt, f.kind};
  }
}

// ---- text hashing ----------------------------------------------------------------------------

std::string hash_text(std::string_view utf8) {
  static constexpr std::string_view kSaltSeed = "_pick_wren";
  std::string salt_input(utf8);
  salt_input += kSaltSeed;
  // The salt is derived from the text itself, not drawn at random, so equal texts give equal
  // digests and can be matched. It is the first 32 of the 64 hex characters.
  const std::string deterministic_salt = sha256_hex(salt_input).substr(0, 32);
  // The HMAC key is salt, '|' and pepper, and the message is the text without the seed. A change
  // to any of these parts, or to their order, changes the digests, which then no longer match ones
  // computed before.
  std::string hmac_key = deterministic_salt;
  hmac_key += '|';
  hmac_key += constants::PEPPER;
  return hmac_sha256_hex(hmac_key, utf8);
}

}  // namespace vorn_memory::clients::utils

// ---- host bindings
// -------------------------------------------------------------------------------

namespace vorn_memory::clients::utils {

namespace {

using host::Param;

constexpr const char* kModule = "vorn_memory.clients.utils";

// Fetches the `logger` attribute that `bind` sets on the module, at each call instead of keeping a
// static handle.
host::Logger module_logger() { return host::Logger(host::import_attr(kModule, "logger")); }

// Takes the first value that is truthy, not merely present: an `id` of 0 is passed over and
// `chunk_id` is looked at next.
nb::object first_present(nb::handle chunk, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    nb::object v = nb::getattr(chunk, name, nb::none());
    if (host::truthy(v)) return v;
  }
  return nb::none();
}

nb::object get_chunk_id(nb::handle chunk) {
  return first_present(chunk, {"id", "chunk_id", "mem_id"});
}
nb::object get_chunk_content(nb::handle chunk) {
  return first_present(chunk, {"text", "memory", "content"});
}


// By identifier, else by normalised content; none when the chunk has neither.
std::optional<std::string> chunk_key(nb::handle chunk) {
  nb::object id = get_chunk_id(chunk);
  // An identifier wins over content, so a chunk with one and a chunk without one stay separate
  // even when their texts are equal.
  if (!id.is_none()) return id_chunk_key(host::utf8(host::to_text(id)));
  nb::object content = get_chunk_content(chunk);
  if (!content.is_none()) {
    // Trimming and lower-casing before hashing let " Hello " and "hello" share one key.
    nb::str normalized = host::lower(host::strip(host::to_text(content)));
    return content_chunk_key(host::utf8(normalized));
  }
  return std::nullopt;
}

// Unlike get_or_create_chunk_key, this reports a chunk without identifier or content as None.
nb::object generate_chunk_key(nb::handle chunk) {
  std::optional<std::string> key = chunk_key(chunk);
  return key ? nb::object(host::text(*key)) : nb::none();
}

std::string get_or_create_chunk_key(nb::handle chunk) {
  if (std::optional<std::string> key = chunk_key(chunk)) return *std::move(key);
  // The object's address serves as the key, so only the very same object repeats it. That holds
  // while the object lives, since Python may reuse the address afterwards; `dedupe` holds
  // references for this reason.
  return identity_chunk_key(reinterpret_cast<std::uintptr_t>(chunk.ptr()));
}

// The score for the replacement rule. Absent and unreadable both give nullopt, which keeps a chunk
// from replacing or being replaced; only the unreadable case is logged.
std::optional<double> get_chunk_score(nb::handle chunk) {
  nb::object stored = nb::getattr(chunk, "score", nb::none());
  if (stored.is_none()) return std::nullopt;
  PyObject* converted = PyNumber_Float(stored.ptr());  // float(x), text included
  if (converted == nullptr) {
    // Takes over the pending Python error. Bad values are handled below, and other kinds, such as
    // an interrupt, travel on to the caller.
    nb::python_error err;
    if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError) &&
        !err.matches(PyExc_OverflowError)) {
      throw err;
    }
    module_logger().error("memory_chunk_score_parse_failed error_type=%s",
                          nb::handle(err.type()).attr("__name__"));
    return std::nullopt;
  }
  double v = PyFloat_AS_DOUBLE(converted);
  // PyNumber_Float returned a new reference, so it is given back once the value has been copied
  // out.
  Py_DECREF(converted);
  return v;
}

// The stored score as ordered: numbers as they are, anything absent or false as 0.0.
double sort_score(nb::handle chunk) {
  // Reads the same attribute as get_chunk_score but never logs, since `dedupe` calls it for every
  // chunk, and a failure counts as 0.0 instead of "no score".
  nb::object stored = nb::getattr(chunk, "score", nb::none());
  if (!host::truthy(stored)) return 0.0;
  if (PyFloat_Check(stored.ptr()) || PyLong_Check(stored.ptr())) {
    double v = PyFloat_AsDouble(stored.ptr());
    // -1.0 is both a possible score and the error signal, so the error flag decides. An integer
    // too large for a double ends here as 0.0, and the error must be cleared before other Python
    // calls are made.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0.0;
    }
    return v;
  }
  // Other kinds are not scores a Chunk holds; text that reads as a number sorts by it.
  PyObject* converted = PyNumber_Float(stored.ptr());
  if (converted == nullptr) {
    PyErr_Clear();
    return 0.0;
  }
  double v = PyFloat_AS_DOUBLE(converted);
  Py_DECREF(converted);
  return v;
}

nb::list dedupe(nb::handle chunks) {
  // Owns a reference to each chunk, which keeps address-based keys unique and lets the result be
  // given as indices.
  std::vector<nb::object> items;
  for (nb::handle chunk : chunks) items.push_back(nb::borrow(chunk));
  std::vector<std::string> keys;
  std::vector<double> sort_scores;
  keys.reserve(items.size());
  sort_scores.reserve(items.size());
  for (const nb::object& item : items) {
    keys.push_back(get_or_create_chunk_key(item));
    sort_scores.push_back(sort_score(item));
  }
  // dedupe_order holds views into `keys`, so the list is complete before this call. With keys A,
  // A, B and scores 0.4, 0.9, 0.6, the order is 1, 2: the second A takes the first one's place,
  // then B follows.
  auto order =
      dedupe_order(keys, [&](std::size_t i) { return get_chunk_score(items[i]); }, sort_scores);
  nb::list out;
  for (std::size_t i : order) out.append(items[i]);
  return out;
}

nb::object score_or_none(std::optional<double> v) { return v ? nb::cast(*v) : nb::none(); }

// The same rule as in dedupe_order, so the two must change together. Both scores are read before
// the test, so each unreadable one is logged; ties and NaN keep the existing chunk.
bool should_replace_chunk(nb::handle new_chunk, nb::handle existing_chunk) {
  std::optional<double> incoming = get_chunk_score(new_chunk);
  std::optional<double> existing = get_chunk_score(existing_chunk);
  return incoming && existing && *incoming > *existing;
}

void process_chunk_for_deduplication(nb::handle chunk, nb::handle best) {
  nb::str key = host::text(get_or_create_chunk_key(chunk));
  // `best` is changed in place. In a dict, replacing the value leaves the key at its first
  // position.
  if (!host::contains(best, key)) {
    best[key] = chunk;
  } else if (should_replace_chunk(chunk, best[key])) {
    best[key] = chunk;
  }
}

nb::list sort_chunks_by_score(nb::handle chunks) {
  std::vector<nb::object> items;
  std::vector<double> scores;
  for (nb::handle chunk : chunks) {
    items.push_back(nb::borrow(chunk));
    scores.push_back(sort_score(chunk));
  }
  // Every position is its own key: nothing collapses, only the dedupe ordering applies.
  std::vector<std::string> distinct;
  for (std::size_t i = 0; i < items.size(); ++i) distinct.push_back(std::to_string(i));
  // No key repeats, so the score callback is never called. Stored scores 0.2, None and 0.9 give
  // the order 2, 0, 1, with None sorting as 0.0.
  auto order = dedupe_order(distinct, [](std::size_t) { return std::optional<double>(); }, scores);
  nb::list out;
  for (std::size_t i : order) out.append(items[i]);
  return out;
}

// One fixed form of the time-filter conversion, on trimmed text: none when its gate fails, the
// host's error of the failure's kind when the gate passes and the text does not parse.
template <typename Parse>
nb::object run_time_form(nb::handle time_str, Parse&& parse) {
  const std::u32string chars = decode_utf8(host::utf8(time_str));
  std::optional<TimeConversion> r;
  try {
    r = parse(chars);
  } catch (const TimeFailure& f) {
    const std::string kind = f.kind;
    // Maps the kind's name back to the Python exception type; names not listed become ValueError.
    PyObject* type = kind == "OverflowError" ? PyExc_OverflowError
                     : kind == "OSError"     ? PyExc_OSError
                                             : PyExc_ValueError;
    host::raise(nb::handle(type)(host::text("time data does not match the form")));
  }
  // None has two sources here: a gate that did not pass, and a year out of range, whose kind is
  // not raised.
  if (!r || !r->value) return nb::none();
  return host::text(*r->value);
}

}  // namespace

void bind(nb::module_& m) {
  using namespace nb::literals;
  m.doc() = "Client utilities: chunk de-duplication, time-filter conversion and text hashing.";
  // module_logger() looks the logger up under this name.
  m.attr("logger") = host::get_logger(kModule).handle();
  // Published for callers only: format_utc_iso has its own printf pattern, so the two must be kept
  // in step.
  m.attr("UTC_ISO_FORMAT") = UTC_ISO_FORMAT;

  m.attr("dedupe_chunks") = host::make_function(
      detail::spec(kModule, "dedupe_chunks",
                   "Collapse duplicate chunks (by identifier, else normalised content) keeping the "
                   "higher-scored one, ordered by score, highest first.",
                   {detail::arg("chunks")}),
      [](host::Args& a) -> nb::object { return dedupe(a[0]); });

  m.attr("merge_and_dedupe_chunks") = host::make_function(
      detail::spec(kModule, "merge_and_dedupe_chunks",
                   "De-duplicate the concatenation of several chunk sequences; None arguments are "
                   "skipped.",
                   {detail::varargs("chunk_lists")}),
      [](host::Args& a) -> nb::object {
        // Joined in argument order, so when scores tie, the chunk from the earlier sequence is
        // kept.
        nb::list all;
        for (nb::handle seq : a[0]) {
          if (seq.is_none()) continue;
          for (nb::handle chunk : seq) all.append(chunk);
        }
        return dedupe(all);
      });

  m.attr("_should_replace_chunk") = host::make_function(
      detail::spec(kModule, "_should_replace_chunk",
                   "Whether a duplicate replaces the chunk kept so far: both scored, and higher.",
                   {detail::arg("new_chunk"), detail::arg("existing_chunk")}),
      [](host::Args& a) -> nb::object { return nb::bool_(should_replace_chunk(a[0], a[1])); });
  m.attr("_process_chunk_for_deduplication") = host::make_function(
      detail::spec(kModule, "_process_chunk_for_deduplication",
                   "Keep the chunk in `best` under its key unless a better one is held there.",
                   {detail::arg("chunk"), detail::arg("best")}),
      [](host::Args& a) -> nb::object {
        process_chunk_for_deduplication(a[0], a[1]);
        return nb::none();
      });
  m.attr("_sort_chunks_by_score") = host::make_function(
      detail::spec(kModule, "_sort_chunks_by_score",
                   "A new list of the chunks by stored score, highest first, ties in order.",
                   {detail::arg("chunks")}),
      [](host::Args& a) -> nb::object { return sort_chunks_by_score(a[0]); });
  m.attr("_parse_datetime_full_format") = host::make_function(
      detail::spec(kModule, "_parse_datetime_full_format", "\"%Y-%m-%d %H:%M:%S\" local time.",
                   {detail::arg("time_str")}),
      [](host::Args& a) { return run_time_form(a[0], parse_full); });
  m.attr("_parse_datetime_no_sec_format") = host::make_function(
      detail::spec(kModule, "_parse_datetime_no_sec_format", "\"%Y-%m-%d %H:%M\" local time.",
                   {detail::arg("time_str")}),
      [](host::Args& a) { return run_time_form(a[0], parse_no_sec); });
  m.attr("_parse_date_only_format") = host::make_function(
      detail::spec(kModule, "_parse_date_only_format",
                   "\"%Y-%m-%d\": the start of the local day, or its last second for an end.",
                   {detail::arg("time_str"), detail::opt("is_end_time", nb::bool_(false))}),
      [](host::Args& a) {
        const bool end = host::truthy(a[1]);
        return run_time_form(a[0], [&](const std::u32string& c) { return parse_date_only(c, end); });
      });
  m.attr("_parse_time_only_format") = host::make_function(
      detail::spec(kModule, "_parse_time_only_format", "\"%H:%M:%S\" on today's local date.",
                   {detail::arg("time_str")}),
      [](host::Args& a) {
        // The clock is read when the function is called, so "today" is the day of the call.
        return run_time_form(a[0], [](const std::u32string& c) {
          return parse_time_only(c, std::time(nullptr));
        });
      });
  m.attr("_parse_iso_format") = host::make_function(
      detail::spec(kModule, "_parse_iso_format",
                   "ISO 8601 with \"Z\" as UTC; text without an offset is local time.",
                   {detail::arg("time_str")}),
      [](host::Args& a) {
        std::string text = host::utf8(a[0]);
        // The ISO reader works on bytes, so the decoded characters are ignored here.
        return run_time_form(a[0], [&](const std::u32string&) { return parse_iso(text); });
      });

  m.attr("_get_chunk_id") =
      host::make_function(detail::spec(kModule, "_get_chunk_id", "", {detail::arg("chunk")}),
                          [](host::Args& a) { return get_chunk_id(a[0]); });
  m.attr("_get_chunk_content") =
      host::make_function(detail::spec(kModule, "_get_chunk_content", "", {detail::arg("chunk")}),
                          [](host::Args& a) { return get_chunk_content(a[0]); });
  m.attr("_generate_chunk_key") =
      host::make_function(detail::spec(kModule, "_generate_chunk_key", "", {detail::arg("chunk")}),
                          [](host::Args& a) { return generate_chunk_key(a[0]); });
  m.attr("_get_or_create_chunk_key") = host::make_function(
      detail::spec(kModule, "_get_or_create_chunk_key", "", {detail::arg("chunk")}),
      [](host::Args& a) { return nb::cast(get_or_create_chunk_key(a[0])); });
  m.attr("_get_chunk_score") =
      host::make_function(detail::spec(kModule, "_get_chunk_score", "", {detail::arg("chunk")}),
                          [](host::Args& a) { return score_or_none(get_chunk_score(a[0])); });

  m.attr("convert_to_utc_iso") = host::make_function(
      detail::spec(
          kModule, "convert_to_utc_iso",
          "Convert a time bound to UTC text of the form UTC_ISO_FORMAT, or None. Values "
          "without an offset are local wall time under the local zone's rule for their date.",
          {detail::arg("time_str"), detail::opt("is_end_time", nb::bool_(false))}),
      [](host::Args& a) -> nb::object {
        nb::handle value = a[0];
        // A value that is not a str, or is empty, gives None without a warning.
        if (!PyUnicode_Check(value.ptr()) || PyUnicode_GetLength(value.ptr()) == 0) {
          return nb::none();
        }
        // Text of blanks only becomes empty here and converts to None, also without a warning.
        const std::string trimmed = host::utf8(host::strip(value));
        TimeConversion r = convert_to_utc_iso(trimmed, host::truthy(a[1]), std::time(nullptr));
        // Only the failure's kind is logged, not the text that failed to parse.
        if (r.failure)
          module_logger().warning("memory_time_parse_failed error_type=%s", *r.failure);
        return r.value ? nb::cast(*r.value) : nb::none();
      });

  m.attr("hash_text") = host::make_function(
      detail::spec(kModule, "hash_text",
                   "Return the salted, peppered HMAC-SHA256 digest of the text as 64 hexadecimal "
                   "characters.",
                   {detail::arg("text")}),
      [](host::Args& a) -> nb::object {
        nb::handle text = a[0];
        if (!PyUnicode_Check(text.ptr())) {
          host::raise(nb::handle(PyExc_TypeError)(
              "hash_text() argument must be str, not " +
              host::type_name(text)));
        }
        // Carries the exception out of the handler, so that the RuntimeError raised below can name
        // it as its cause.
        nb::object encoding_error;
        std::string utf8;
        try {
          // Strict encoding: a lone surrogate has no UTF-8 form and raises a UnicodeError. The
          // explicit size in the next line keeps embedded NUL characters.
          nb::bytes encoded = nb::borrow<nb::bytes>(text.attr("encode")("utf-8"));
          utf8.assign(encoded.c_str(), encoded.size());
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_UnicodeError)) throw;
          encoding_error = nb::borrow(e.value());
        }
        if (encoding_error.is_valid()) {
          host::raise_from(nb::handle(PyExc_RuntimeError)("Failed to hash text: encoding error: " +
                                                          host::str(encoding_error)),
                           encoding_error);
        }
        try {
          // A libcrypto failure arrives as std::runtime_error and is raised again as Python's
          // RuntimeError with a prefix.
          return nb::cast(hash_text(utf8));
        } catch (const std::runtime_error& e) {
          host::raise(nb::handle(PyExc_RuntimeError)(
              std::string("Failed to hash text: system error: ") + e.what()));
        }
      });
}

}  // namespace vorn_memory::clients::utils
