/*
 * Turns environment text into settings, decides which row metadata belongs to the caller, picks
 * the member of a duplicate group to keep and builds the text of a merge. Plain C++ functions hold
 * the rules over strings and numbers; the host-facing functions read the attributes of a row,
 * convert them and hand them to those rules. For a group, control runs from member_facts through
 * canonical_of to merged_text or covered, so that a row is read once and indexes stay aligned with
 * the group. The importance check depends on a step held in a namespace-level variable, which bind
 * sets before it publishes the functions to the host module.
 */
#include "vorn_memory/dedupe/semantic/helpers.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/dedupe/semantic/attr_names.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/setting_text.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"
#include "vorn_memory/utils/memory_partition.hpp"

namespace vorn_memory::dedupe::semantic::helpers {

namespace {

// `text` equals the lower-case ASCII `word` in any case. The words matched here (weekdays,
// "inf", "nan") have no letter that another script lower-cases to, so this is the host's
// str.lower() comparison for them.
bool equals_word(std::string_view text, std::string_view word) {
  // Equal sizes are checked first because the loop indexes `word` by positions of `text`. Just
  // `text` is folded, so `word` has to be given in lower case.
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The cast matters: std::isdigit is undefined for a negative char, which is what a byte of
// non-ASCII text is where char is signed.
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Works in stages: trim, take one sign, match the special words, filter the characters into
// `plain`, then let std::from_chars judge the grammar. The sign is kept apart and put back at the
// end, because from_chars does not accept a leading plus.
std::optional<double> try_parse_float(std::string_view text) {
  std::string_view s = host::strip_utf8(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign has to be refused here. from_chars takes a leading minus itself, so "+-5" would
  // otherwise read as -5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  if (equals_word(s, "inf") || equals_word(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped for this word: "-nan" and "nan" give the same quiet NaN. A range check on
  // the result must therefore cope with NaN.
  if (equals_word(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, an optional fraction and an optional exponent; single underscores between digits.
  std::string plain;
  // Stays false for text such as "." or "e", whose characters all pass the filter below but which
  // hold no number.
  bool any_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // The bounds are tested before the neighbours are read, so an underscore at either end is
      // refused without reading outside the text. "1_000" passes and becomes "1000"; "1__0" fails
      // because the first underscore has another underscore beside it.
      bool between = i > 0 && i + 1 < s.size() && digit(s[i - 1]) && digit(s[i + 1]);
      if (!between) return std::nullopt;
      continue;
    }
    if (digit(c)) {
      any_digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      // This also refuses non-ASCII digits and inner spaces. The filter checks characters alone,
      // not their order, so "1+5" gets past it and is caught after the conversion.
      return std::nullopt;
    }
    plain += c;
  }
  if (!any_digit) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), out,
                                   std::chars_format::general);
  // from_chars stops at the first character it cannot use and still reports success, so leftover
  // text has to be detected by position. "1.2.3" stops at the second point and "1e" stops at the
  // "e"; both are refused.
  if (end != plain.data() + plain.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as the host's float() does.
    out = std::abs(out) >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

bool parse_bool_env(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  // The fallback covers an unset variable alone. With a fallback of true, a set value that is no
  // known boolean word still gives false.
  return detail::bool_word(host::strip_utf8(*value)).value_or(false);
}

double parse_float_env(const std::optional<std::string>& value, double fallback) {
  if (!value) return fallback;
  // Unset and unreadable text end in the same fallback, while "inf" and "nan" do convert and are
  // returned as they are. Range checks are left to the validators.
  return try_parse_float(*value).value_or(fallback);
}

namespace {

// A value beyond 64 bits stays a number, so validation rejects it instead of the fallback
// taking its place.
std::optional<long long> read_int_setting(const std::optional<std::string>& value) {
  // Nullopt stands for both unset and unreadable text, so each caller applies its default in one
  // place. parse_int_env and the bound _parse_int_env share this reader and thus agree on what
  // counts as an integer.
  if (!value) return std::nullopt;
  return detail::parse_int(host::strip_utf8(*value), detail::IntOverflow::Saturate);
}

}  // namespace

long long parse_int_env(const std::optional<std::string>& value, long long fallback) {
  return read_int_setting(value).value_or(fallback);
}

// Scans the table for a form equal to the trimmed value without regard to ASCII case, so " Thurs "
// gives "thu". Short aliases are listed as forms too, which means a value already normalized maps
// to itself.
std::optional<std::string> normalize_weekday_alias(std::string_view value) {
  std::string_view key = host::strip_utf8(value);
  for (const auto& [form, alias] : kWeekdayAliases) {
    if (equals_word(key, form)) return std::string(alias);
  }
  return std::nullopt;
}

// Runs in three passes: exact system keys, prefixes, then engine payload keys. is_system_text_key
// applies the same three tables to host strings, so a new kind of rule has to be added to both or
// the answer will depend on the key's type.
bool is_system_metadata_key(std::string_view key) {
  for (std::string_view k : kSystemMetadataKeys) {
    if (k == key) return true;
  }
  for (std::string_view p : kSystemMetadataPrefixes) {
    // substr shortens its count at the end of the key, so a key shorter than the prefix, such as
    // "kg", compares unequal instead of reading past its end.
    if (key.substr(0, p.size()) == p) return true;
  }
  for (std::string_view k : kEnginePayloadMetadataKeys) {
    if (k == key) return true;
  }
  return false;
}

std::size_t code_point_length(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    // Continuation bytes have the form 10xxxxxx, so counting the others counts code points. "é" is
    // the bytes C3 A9: C3 is counted, A9 is not, and the length is 1. The host's len() gives the
    // same number for that text.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

double recency_seconds(const std::optional<std::string>& updated_at,
                       const std::optional<std::string>& created_at) {
  namespace ru = memory_maintenance::retention_utils;
  // The order of the pair is the precedence. An updated_at that is present but does not parse
  // falls through to created_at rather than ending the search.
  for (const auto* value : {&updated_at, &created_at}) {
    if (!*value) continue;
    if (std::optional<ru::UtcMicros> t = ru::parse_utc_timestamp(**value)) {
      // Both sides are converted before dividing, so the fraction of a second survives: 1,500,000
      // microseconds give 1.5, where integer division would give 1.
      return static_cast<double>(*t) / static_cast<double>(ru::kMicrosPerSecond);
    }
  }
  // Minus infinity ranks a row without a readable time below one with any time, including times
  // before 1970, which are negative.
  return -std::numeric_limits<double>::infinity();
}

std::size_t select_canonical(const std::vector<CanonicalRank>& ranks) {
  if (ranks.empty()) throw std::invalid_argument("a duplicate group needs at least one memory");
  auto key = [](const CanonicalRank& r) {
    return std::tie(r.important, r.recency, r.length, r.id);
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < ranks.size(); ++i) {
    // std::tie compares field by field and moves on only when the earlier fields are equal. Given
    // (false, 100.0, 5, "a") and (false, 100.0, 9, "b"), length decides and the second wins; an
    // important member beats both whatever its time. The strict comparison keeps the earlier
    // member on a full tie.
    if (key(ranks[best]) < key(ranks[i])) best = i;
  }
  return best;
}

// ---- host boundary ---------------------------------------------------------------------------

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.dedupe.semantic.helpers";

using host::is_text;

// The importance rule, replaceable by name; set when the module is bound.
host::Step important_step;

// Text values as text; anything else counts as absent.

nb::object metadata_of(nb::handle chunk) {
  // An object without the attribute reads as None, so callers handle a missing and an empty
  // metadata in one branch.
  return nb::getattr(chunk, attr_names::names().metadata, nb::none());
}

// A key as the text the decision reports; stored keys are text, anything else goes by str().
std::string key_text(nb::handle key) {
  return is_text(key) ? host::utf8(key) : host::str(key);
}

// is_system_metadata_key for an exact host str, without converting it: the exact system keys as
// a host set (hashes are cached in the keys), then the prefixes.
bool is_system_text_key(nb::handle key) {
  // Built at the first call and released from its wrapper, so the set keeps its reference for the
  // process and no destructor touches the host during shutdown. Both exact tables go into the one
  // set, which makes the usual case a single hash lookup.
  static PyObject* exact = [] {
    nb::set keys;
    for (std::string_view k : kSystemMetadataKeys) keys.add(host::text(k));
    for (std::string_view k : kEnginePayloadMetadataKeys) keys.add(host::text(k));
    return nb::frozenset(keys).release().ptr();
  }();
  int found = PySet_Contains(exact, key.ptr());
  // A failed lookup leaves an error pending in the host. It has to become a C++ exception here,
  // since -1 would otherwise count as found.
  if (found < 0) throw nb::python_error();
  if (found) return true;
  // The prefixes as host text, made once.
  static const std::vector<PyObject*> prefixes = [] {
    std::vector<PyObject*> out;
    for (std::string_view p : kSystemMetadataPrefixes) out.push_back(host::text(p).release().ptr());
    return out;
  }();
  for (PyObject* prefix : prefixes) {
    // Direction -1 asks for a match at the start of the text; a positive one would test the end.
    // The result is 1, 0 or -1 for an error, hence the separate check below.
    Py_ssize_t match = PyUnicode_Tailmatch(key.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw nb::python_error();
    if (match) return true;
  }
  return false;
}

// Whether a metadata key is the system's: exact host str keys are looked up without converting.
bool is_system_key(nb::handle key) {
  // The quick path takes exact str alone, because a subclass may define its own hash or equality
  // and mislead the set lookup. Subclass keys are compared by their text instead, and a key that
  // is not text is never a system key.
  if (PyUnicode_CheckExact(key.ptr())) return is_system_text_key(key);
  return is_text(key) && is_system_metadata_key(host::utf8(key));
}

// Returns the keys as text and records in `by_text` which host key each text came from, so the
// values can be looked up again afterwards. Called for both rows with the same dict; if two keys
// share a text, such as 1 and "1", the later one is recorded.
std::vector<std::string> key_list(nb::dict custom, nb::dict& by_text) {
  std::vector<std::string> keys;
  for (auto [key, value] : custom) {
    std::string text = key_text(key);
    by_text[host::text(text)] = key;
    keys.push_back(std::move(text));
  }
  return keys;
}

std::optional<std::string> parse_input(nb::handle value) {
  std::optional<std::string> text = host::utf8_if_text(value);
  return text;
}

// None answers both a value that is not text and text that does not parse, so a caller cannot tell
// the two apart from the result.
nb::object parse_timestamp(nb::handle value) {
  std::optional<std::string> text = parse_input(value);
  if (!text) return nb::none();
  auto t = memory_maintenance::retention_utils::parse_utc_timestamp(*text);
  if (!t) return nb::none();
  return memory_maintenance::retention_utils::datetime_from_micros(*t);
}

double recency_of(nb::handle chunk) {
  nb::object metadata = metadata_of(chunk);
  // Metadata of None has no keys to look up, so it goes straight to the lowest rank. Timestamps
  // stored as something other than text also count as absent below.
  if (metadata.is_none()) return recency_seconds(std::nullopt, std::nullopt);
  const attr_names::Names& n = attr_names::names();
  return recency_seconds(host::utf8_if_text(attr_names::get(metadata, n.updated_at)),
                         host::utf8_if_text(attr_names::get(metadata, n.created_at)));
}

// The host's str.strip() and str.casefold() of one merge part. ASCII text folds by its letters
// alone, which is what casefold does to it, so only other text goes to the host.
std::string strip_part(const std::string& s) { return std::string(host::strip_utf8(s)); }
std::string fold_part(const std::string& s) {
  bool ascii = std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // One non-ASCII byte sends the whole text to the host, because case folding can change letters
  // and length: "Straße" folds to "strasse", which lowering A to Z alone would not produce.
  if (!ascii) return host::casefold(s);
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing attribute, None and content that is not text all become the empty string. Such a
// member has length 0 when ranked and adds no part to a merge.
std::string content_text(nb::handle chunk) {
  return host::utf8_if_text(nb::getattr(chunk, attr_names::names().content, nb::none()))
      .value_or(std::string());
}

void require_text_or_none(nb::handle value) {
  if (!value.is_none() && !is_text(value)) {
    throw nb::type_error("environment value must be text or None");
  }
}

std::optional<std::string> env_text(nb::handle value) {
  // The check must come before the conversion. On its own the conversion reports a number as
  // absent, and the caller would quietly use the default instead of raising a type error.
  require_text_or_none(value);
  return host::utf8_if_text(value);
}

// Builds a host function that returns its argument itself when the bounds hold, so the caller's
// own number type is kept. An empty `high` object means there is no upper bound. `message` is
// captured as a bare pointer and has to outlive the function, as a string literal does.
nb::object validator(const char* name, const char* message, nb::object low, nb::object high) {
  return host::make_function(
      detail::spec(kModule, name, "Return the value unchanged when it lies within its bounds.",
                   {detail::arg("value")}),
      [message, low = std::move(low), high = std::move(high)](host::Args& a) -> nb::object {
        nb::handle v = a[0];
        // Written as "inside the bounds" so NaN, which compares false with everything, fails.
        bool bad = !(v >= low);
        // The upper bound is tried only after the lower one has held. With bounds 0.0 and 1.0, the
        // value 1.5 passes the first test and fails here, while 1.0 itself is accepted.
        if (!bad && high.is_valid()) bad = !(v <= high);
        if (bad) throw nb::value_error(message);
        return a[0];
      });
}

nb::object build_lookback_since(nb::handle lookback_days) {
  // Zero and negative day counts mean no window at all, not an empty one.
  if (lookback_days <= nb::int_(0)) return nb::none();
  nb::object dt = host::import("datetime");
  nb::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
  try {
    return now - dt.attr("timedelta")("days"_a = lookback_days);
  } catch (nb::python_error& e) {
    // A window reaching before the first representable day covers the whole store.
    if (e.matches(PyExc_OverflowError)) return nb::none();
    // Only an overflow means that the window is too wide. Other host errors, such as the
    // ValueError timedelta raises for NaN days, go on to the caller.
    throw;
  }
}

}  // namespace

std::optional<std::string> chunk_id(nb::handle chunk) {
  return host::utf8_if_text(nb::getattr(chunk, attr_names::names().id, nb::none()));
}

// Gives a new dict that holds the row's own key and value objects, with the system's keys left
// out. The row's metadata is not changed, and a row without metadata gives an empty dict.
nb::dict custom_metadata_of(nb::handle chunk) {
  nb::dict out;
  nb::object metadata = metadata_of(chunk);
  if (metadata.is_none() || !host::truthy(metadata)) return out;
  if (PyDict_CheckExact(metadata.ptr())) {
    // A plain dict yields its items itself.
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(metadata.ptr(), &at, &key, &value)) {
      // PyDict_Next lends its references and forbids changing the size of the dict being walked.
      // Writing into `out` takes new references and leaves the source alone.
      if (!is_system_key(key)) out[nb::handle(key)] = nb::handle(value);
    }
    return out;
  }
  for (nb::handle key : metadata) {
    // Any other mapping is walked by its keys and indexed for each one, so the mapping's own
    // access rules apply.
    if (!is_system_key(key)) out[key] = metadata[key];
  }
  return out;
}

bool has_custom_metadata(nb::handle chunk) {
  nb::object metadata = metadata_of(chunk);
  // None is not an exact dict either, so it takes this path too and ends as an empty dict, which
  // gives false.
  if (!PyDict_CheckExact(metadata.ptr())) return nb::len(custom_metadata_of(chunk)) > 0;
  // A plain dict stops at its first caller-defined key.
  PyObject *key, *value;
  Py_ssize_t at = 0;
  while (PyDict_Next(metadata.ptr(), &at, &key, &value)) {
    if (!is_system_key(key)) return true;
  }
  return false;
}

nb::list conflicting_custom_metadata_keys(nb::handle left, nb::handle right) {
  return conflicting_custom_keys(custom_metadata_of(left), custom_metadata_of(right));
}

// Pools the keys of both rows as text, lets conflicting_keys sort them and drop repeats, and
// compares values under the original host keys. With {"topic": "a"} against {} the values are "a"
// and None, so "topic" conflicts; with {"topic": None} against {} both read as None and nothing
// does.
nb::list conflicting_custom_keys(const nb::dict& l, const nb::dict& r) {
  // Rows without caller-defined metadata, the usual case, cannot conflict.
  if (nb::len(l) == 0 && nb::len(r) == 0) return nb::list();
  nb::dict by_text;
  std::vector<std::string> lk = key_list(l, by_text), rk = key_list(r, by_text);
  std::vector<std::string> keys = conflicting_keys(lk, rk, [&](const std::string& text) {
    // The recorded key is needed because a row may use a key that is not text: its str() form
    // would not find the entry in either dict.
    nb::object key = by_text[host::text(text)];
    nb::object a = l.contains(key) ? nb::object(l[key]) : nb::none();
    nb::object b = r.contains(key) ? nb::object(r[key]) : nb::none();
    return a.equal(b);
  });
  nb::list out;
  for (const std::string& k : keys) out.append(host::text(k));
  return out;
}

bool chunk_is_important(nb::handle chunk) {
  // If the importance function in its home module has been replaced, the replacement has to
  // decide, so it is looked up by name at each call. The code below is a shortcut that must keep
  // giving the same answers as the library's own rule.
  if (!important_step.attr_is_own()) {
    return host::truthy(host::import_attr("vorn_memory.utils.memory_partition",
                                          "is_important_memory")(metadata_of(chunk)));
  }
  // is_important_memory's own reading, without a host call per member.
  nb::object metadata = metadata_of(chunk);
  if (metadata.is_none() || !host::truthy(metadata)) return false;
  nb::object value = attr_names::get(metadata, attr_names::names().is_important);
  // A real boolean is settled by identity, and text goes through the word rule below. Anything
  // else is not important: the integer 1 is neither bool nor str and gives false.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyUnicode_Check(value.ptr())) {
    return utils::memory_partition::importance_text_is_true(host::utf8(host::strip(value)));
  }
  return false;
}

// Keeps the order of the group, so position i in the result describes member i. Callers rely on
// this when they use an index from canonical_of on the group or on the facts.
std::vector<MemberFacts> member_facts(const nb::list& group) {
  std::vector<MemberFacts> out;
  out.reserve(group.size());
  for (nb::handle m : group) {
    MemberFacts f;
    f.content = content_text(m);
    f.important = chunk_is_important(m);
    f.recency = recency_of(m);
    f.id = chunk_id(m);
    out.push_back(std::move(f));
  }
  return out;
}

std::size_t canonical_of(const std::vector<MemberFacts>& facts) {
  std::vector<CanonicalRank> ranks;
  ranks.reserve(facts.size());
  for (const MemberFacts& f : facts) {
    // A member without an id ranks with the empty string, which sorts below any other id, so on an
    // otherwise full tie a member with an id is preferred.
    ranks.push_back(CanonicalRank{f.important, f.recency, code_point_length(f.content),
                                  f.id.value_or(std::string())});
  }
  // Checked before ranking, so an empty group reaches the host as a ValueError and no index is
  // ever returned for it.
  if (ranks.empty()) throw nb::value_error("a duplicate group needs at least one memory");
  return select_canonical(ranks);
}

std::size_t canonical_index(const nb::list& members) {
  return canonical_of(member_facts(members));
}

bool importance_rule_is_own() { return important_step.attr_is_own(); }

nb::object select_canonical_memory(nb::handle group) {
  // The group is copied into a list first because it is walked to rank its members and then
  // indexed. An iterable that can be walked only once would be used up by then.
  nb::list members = nb::list(group);
  return members[canonical_index(members)];
}

// With a canonical text "Likes tea; Lives in Rome" and a member "lives in rome; Has a cat", the
// result is "Likes tea; Lives in Rome; Has a cat": the repeated part is recognized by its folded
// form, while the canonical's spelling is kept.
nb::object build_merged_content(nb::handle canonical, nb::handle group) {
  std::vector<MergeMember> members{{chunk_id(canonical), content_text(canonical)}};
  for (nb::handle m : group) members.push_back({chunk_id(m), content_text(m)});
  // A member whose id equals the canonical's never adds a part, so the canonical may head the list.
  std::optional<std::string> merged = merged_content(members, 0, strip_part, fold_part);
  // When no text has any part, the stored content object is returned as it is, so None stays None
  // and does not turn into an empty string.
  if (!merged) return nb::getattr(canonical, "content", nb::none());
  return host::text(*merged);
}

// `canonical` must be a valid index into `facts`, as canonical_of returns; merged_content uses it
// without a bounds check.
std::optional<std::string> merged_text(const std::vector<MemberFacts>& facts,
                                       std::size_t canonical) {
  std::vector<MergeMember> members;
  members.reserve(facts.size());
  for (const MemberFacts& f : facts) members.push_back({f.id, f.content});
  return merged_content(members, canonical, strip_part, fold_part);
}

// Uses the same trimming and folding as merged_text, so a part the merge would drop as a repeat is
// also one that counts as covered here.
bool covered(const MemberFacts& canonical, const MemberFacts& member) {
  return parts_covered(canonical.content, member.content, strip_part, fold_part);
}

bool content_covered(nb::handle canonical, nb::handle member) {
  return parts_covered(content_text(canonical), content_text(member), strip_part, fold_part);
}

nb::object max_score(nb::handle values) {
  // The host's max() raises for an empty sequence, so an empty one is answered with None before
  // the call.
  if (values.is_none() || !host::truthy(values)) return nb::none();
  return nb::borrow(host::cached_attr("builtins", "max"))(values);
}

void bind(nb::module_& m) {
  m.doc() = "Shared constants and pure helpers of semantic memory deduplication.";
  // Set first, since the functions published below reach it through chunk_is_important. It ties
  // the check to the function found in that module at this moment.
  important_step =
      host::Step(host::import("vorn_memory.utils.memory_partition"), "is_important_memory");
  m.attr("MEMORY_DEDUP_ENABLED_ENV") = MEMORY_DEDUP_ENABLED_ENV;
  m.attr("MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV") = MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV;
  m.attr("MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV") = MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV;
  m.attr("MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV") = MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV;
  m.attr("MEMORY_DEDUP_LOOKBACK_DAYS_ENV") = MEMORY_DEDUP_LOOKBACK_DAYS_ENV;
  m.attr("DEFAULT_MEMORY_DEDUP_ENABLED") = nb::bool_(DEFAULT_MEMORY_DEDUP_ENABLED);
  m.attr("DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD") =
      nb::float_(DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD);
  m.attr("DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR") =
      nb::int_(DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR);
  m.attr("DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES") =
      nb::int_(DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES);
  m.attr("DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS") = nb::int_(DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS);
  m.attr("MIN_THRESHOLD") = nb::float_(MIN_THRESHOLD);
  m.attr("MAX_THRESHOLD") = nb::float_(MAX_THRESHOLD);
  m.attr("SCAN_PAGE_SIZE") = nb::int_(SCAN_PAGE_SIZE);
  m.attr("MIN_DUPLICATE_GROUP_SIZE") = nb::int_(MIN_DUPLICATE_GROUP_SIZE);
  m.attr("SKIP_REASON_INCOMPATIBLE_METADATA") = SKIP_REASON_INCOMPATIBLE_METADATA;
  m.attr("SKIP_REASON_MULTIPLE_IMPORTANT") = SKIP_REASON_MULTIPLE_IMPORTANT;
  m.attr("SKIP_REASON_CANONICAL_UPDATE_FAILED") = SKIP_REASON_CANONICAL_UPDATE_FAILED;
  m.attr("SKIP_REASON_TARGET_TOO_LARGE") = SKIP_REASON_TARGET_TOO_LARGE;
  m.attr("PARTIAL_REASON_DELETE_INCOMPLETE") = PARTIAL_REASON_DELETE_INCOMPLETE;
  m.attr("KEEP_REASON_UNCOVERED_FACTS") = KEEP_REASON_UNCOVERED_FACTS;
  m.attr("ROLE_USER") = ROLE_USER;
  m.attr("ROLE_ASSISTANT") = ROLE_ASSISTANT;

  nb::dict aliases;
  for (const auto& [form, alias] : kWeekdayAliases) {
    aliases[host::text(form)] = host::text(alias);
  }
  m.attr("_WEEKDAY_ALIASES") = aliases;
  nb::dict by_index;
  for (int i = 0; i < 7; ++i) by_index[nb::int_(i)] = WEEKDAY_INDEX_TO_ALIAS[i];
  m.attr("WEEKDAY_INDEX_TO_ALIAS") = by_index;

  // Makes immutable host copies of the C++ tables. The functions bound here read the C++ arrays,
  // so rebinding one of these module attributes does not change which keys they filter.
  auto frozen = [](auto const& names) {
    nb::list items;
    for (std::string_view n : names) items.append(host::text(n));
    return nb::frozenset(items);
  };
  m.attr("_TIMESTAMP_METADATA_KEYS") = frozen(kTimestampMetadataKeys);
  // The engine payload keys are not part of this set, although is_system_metadata_key treats them
  // as system keys. Host code that filters by this set alone would keep "text_lemmatized", while
  // _extract_custom_metadata drops it.
  m.attr("_SYSTEM_METADATA_KEYS") = frozen(kSystemMetadataKeys);
  // Only the first prefix is written out, whereas the C++ checks loop over the whole array. A
  // prefix added to the array has to be added to this tuple as well to be visible here.
  m.attr("_SYSTEM_METADATA_PREFIXES") = nb::make_tuple(
      nb::str(kSystemMetadataPrefixes[0].data(), kSystemMetadataPrefixes[0].size()));

  m.attr("_validate_similarity_threshold") =
      validator("_validate_similarity_threshold",
                "similarity_threshold must be between 0.0 and 1.0", nb::float_(MIN_THRESHOLD),
                nb::float_(MAX_THRESHOLD));
  // The empty nb::object() is the validator's sign for no upper bound, here and in the two calls
  // that follow.
  m.attr("_validate_max_candidates_per_anchor") =
      validator("_validate_max_candidates_per_anchor",
                "max_candidates_per_anchor must be at least 1", nb::int_(1), nb::object());
  m.attr("_validate_max_target_memories") =
      validator("_validate_max_target_memories", "max_target_memories must be at least 0",
                nb::int_(0), nb::object());
  m.attr("_validate_lookback_days") = validator(
      "_validate_lookback_days", "lookback_days must be at least 0", nb::int_(0), nb::object());

  m.attr("_build_lookback_since_utc") = host::make_function(
      detail::spec(kModule, "_build_lookback_since_utc",
                   "The aware UTC lower bound of the recent window, or None for no window.",
                   {detail::arg("lookback_days")}),
      [](host::Args& a) { return build_lookback_since(a[0]); });

  m.attr("_parse_bool_env") = host::make_function(
      detail::spec(kModule, "_parse_bool_env",
                   "True for 1/true/yes/y/on; the default only when the value is None.",
                   {detail::arg("value"), detail::arg("default")}),
      [](host::Args& a) -> nb::object {
        std::optional<std::string> v = env_text(a[0]);
        // The default goes back as the very object passed in, so it may be of any type. The
        // `false` given to parse_bool_env below is never used, because the value is known to be
        // present there.
        if (!v) return a[1];
        return nb::bool_(parse_bool_env(v, false));
      });
  m.attr("_parse_float_env") = host::make_function(
      detail::spec(kModule, "_parse_float_env",
                   "The value as a float; the default when it is None or does not convert.",
                   {detail::arg("value"), detail::arg("default")}),
      [](host::Args& a) -> nb::object {
        std::optional<std::string> v = env_text(a[0]);
        // Calls try_parse_float rather than parse_float_env because the default is a host object,
        // possibly None, and could not pass through a double parameter.
        std::optional<double> parsed = v ? try_parse_float(*v) : std::nullopt;
        return parsed ? nb::object(nb::float_(*parsed)) : a[1];
      });
  m.attr("_parse_int_env") = host::make_function(
      detail::spec(kModule, "_parse_int_env",
                   "The value as an integer; the default when it is None or does not convert.",
                   {detail::arg("value"), detail::arg("default")}),
      [](host::Args& a) -> nb::object {
        std::optional<std::string> v = env_text(a[0]);
        std::optional<long long> parsed = read_int_setting(v);
        return parsed ? nb::object(nb::int_(*parsed)) : a[1];
      });
  m.attr("_normalize_weekday_alias") = host::make_function(
      detail::spec(kModule, "_normalize_weekday_alias",
                   "The short alias of a weekday name such as 'Saturday' or 'thurs'.",
                   {detail::arg("value")}),
      [](host::Args& a) -> nb::object {
        // A value that is not text is a TypeError and an unknown weekday a ValueError, so callers
        // can tell a wrong type from a wrong name.
        if (!is_text(a[0])) throw nb::type_error("cron_day must be text");
        std::optional<std::string> alias =
            normalize_weekday_alias(host::utf8(a[0]));
        if (!alias) throw nb::value_error(kWeekdayAliasMessage);
        return nb::str(alias->c_str());
      });
  m.attr("_normalize_text") = host::make_function(
      detail::spec(kModule, "_normalize_text",
                   "The trimmed text, or None for non-text and blank values.",
                   {detail::arg("value")}),
      [](host::Args& a) -> nb::object {
        std::optional<nb::str> stripped = host::stripped_text(a[0]);
        return stripped ? nb::object(*stripped) : nb::none();
      });

  m.attr("_extract_custom_metadata") = host::make_function(
      detail::spec(kModule, "_extract_custom_metadata",
                   "The caller-defined metadata of a row, without system and kg_ keys.",
                   {detail::arg("chunk")}),
      [](host::Args& a) -> nb::object { return custom_metadata_of(a[0]); });
  m.attr("_find_conflicting_custom_metadata_keys") = host::make_function(
      detail::spec(kModule, "_find_conflicting_custom_metadata_keys",
                   "Sorted custom metadata keys whose values differ between two rows.",
                   {detail::arg("left"), detail::arg("right")}),
      [](host::Args& a) -> nb::object { return conflicting_custom_metadata_keys(a[0], a[1]); });
  m.attr("_select_canonical_memory") = host::make_function(
      detail::spec(kModule, "_select_canonical_memory",
                   "The group member kept by a merge: important, then newest, then longest, then "
                   "greatest id.",
                   {detail::arg("group")}),
      [](host::Args& a) { return select_canonical_memory(a[0]); });
  m.attr("_build_merged_content") = host::make_function(
      detail::spec(kModule, "_build_merged_content",
                   "The canonical text followed by the group's other distinct texts, joined by "
                   "'; '.",
                   {detail::arg("canonical"), detail::arg("group")}),
      [](host::Args& a) {
        return build_merged_content(a[0], a[1]);
      });
  m.attr("_max_score") = host::make_function(
      detail::spec(kModule, "_max_score", "The greatest score, or None for no scores.",
                   {detail::arg("values")}),
      [](host::Args& a) { return max_score(a[0]); });
  m.attr("_chunk_is_important") = host::make_function(
      detail::spec(kModule, "_chunk_is_important", "Whether the row is marked important.",
                   {detail::arg("chunk")}),
      [](host::Args& a) -> nb::object { return nb::bool_(chunk_is_important(a[0])); });
  m.attr("_resolve_memory_recency") = host::make_function(
      detail::spec(kModule, "_resolve_memory_recency",
                   "Epoch seconds of updated_at, else created_at, else -inf.",
                   {detail::arg("chunk")}),
      [](host::Args& a) -> nb::object { return nb::float_(recency_of(a[0])); });
  m.attr("_parse_timestamp") = host::make_function(
      detail::spec(kModule, "_parse_timestamp",
                   "An ISO-8601 text as an aware UTC datetime; None when it does not read.",
                   {detail::arg("value")}),
      [](host::Args& a) { return parse_timestamp(a[0]); });

  nb::list all;
  // A star import brings in just the names listed here. The underscored helpers and tables stay
  // reachable as module attributes but have to be imported by name.
  for (const char* name :
       {"DEFAULT_MEMORY_DEDUP_ENABLED", "DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS",
        "DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR",
        "DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES",
        "DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD", "MAX_THRESHOLD", "MEMORY_DEDUP_ENABLED_ENV",
        "MEMORY_DEDUP_LOOKBACK_DAYS_ENV", "MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV",
        "MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV", "MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV",
        "MIN_DUPLICATE_GROUP_SIZE", "MIN_THRESHOLD", "PARTIAL_REASON_DELETE_INCOMPLETE",
        "ROLE_ASSISTANT", "ROLE_USER", "SCAN_PAGE_SIZE", "SKIP_REASON_CANONICAL_UPDATE_FAILED",
        "SKIP_REASON_INCOMPATIBLE_METADATA", "SKIP_REASON_MULTIPLE_IMPORTANT",
        "SKIP_REASON_TARGET_TOO_LARGE", "WEEKDAY_INDEX_TO_ALIAS"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::dedupe::semantic::helpers
