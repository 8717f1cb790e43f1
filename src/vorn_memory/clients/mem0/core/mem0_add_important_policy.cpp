/*
 * Records in a memory's metadata whether it is important and since when, and uses that to order
 * results, refuse updates and hold memories back from deletion. Text and time handling works on
 * plain C++ values, while the host side looks the fields up in metadata objects and converts them.
 * For sorting, each chunk is reduced to a flag and a microsecond key, and only indexes are
 * ordered. The host class consists of static methods and keeps no state; marking changes the
 * metadata it is given.
 */
#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/host.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/time_text.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_add_important_policy {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_add_important_policy";
constexpr const char* kIsImportant = "is_important";
constexpr const char* kMarkImportantAt = "mark_important_at";
constexpr const char* kCreatedAt = "created_at";
constexpr std::int64_t kMicrosPerSecond = 1000000;

using detail::time_text::days_from_civil;

}  // namespace

// The start of year 1 in UTC, -62135596800 seconds from 1970, in microseconds. It is the key for
// missing or unreadable times, which therefore land at the end of a latest-first order, and it
// matches the earliest year a Python datetime can hold.
std::int64_t earliest_time_micros() { return days_from_civil(1, 1, 1) * 86400 * kMicrosPerSecond; }

std::int64_t time_order_key(std::string_view text) {
  if (text.empty()) return earliest_time_micros();
  auto t = detail::time_text::read_iso8601(text);
  // Zone-less times count as UTC, so every key is an instant and any mix of them orders.
  return t ? detail::time_text::epoch_micros(*t) : earliest_time_micros();
}

std::string format_marking_time(std::int64_t epoch_micros) {
  std::int64_t secs = epoch_micros / kMicrosPerSecond;
  std::int64_t frac = epoch_micros % kMicrosPerSecond;
  // Division truncates toward zero, so times before 1970 must borrow a second to get a fraction
  // that is not negative: -1 gives second -1 and fraction 999999, printed as
  // 1969-12-31T23:59:59.999999+00:00.
  if (frac < 0) {
    frac += kMicrosPerSecond;
    --secs;
  }
  const clients::utils::CivilTime c = clients::utils::civil_from_seconds(secs);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // Whole seconds carry no fraction, others get six padded digits: 1500000 becomes
  // 1970-01-01T00:00:01.500000+00:00.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

std::string current_marking_time() {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return format_marking_time(now.time_since_epoch().count());
}

// Returns indexes, important ones first, each group latest first. Flags {false, true, true} with
// keys {5, 1, 3} give {2, 1, 0}. Keys are compared only within a group, so the two groups may take
// them from different fields. `keys` needs an entry for each flag, and equal keys keep their input
// order.
std::vector<std::size_t> importance_order(const std::vector<bool>& important,
                                          const std::vector<std::int64_t>& keys) {
  std::vector<std::size_t> first, rest;
  for (std::size_t i = 0; i < important.size(); ++i) (important[i] ? first : rest).push_back(i);
  auto latest_first = [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; };
  std::stable_sort(first.begin(), first.end(), latest_first);
  std::stable_sort(rest.begin(), rest.end(), latest_first);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// ---- host side ----------------------------------------------------------------------------------

bool is_important_value(nb::handle value) {
  // Only the True object itself or a matching text counts; the number 1 does not.
  if (value.ptr() == Py_True) return true;
  if (!nb::isinstance<nb::str>(value)) return false;
  std::string s = host::utf8(value);
  if (s.size() != 4) return false;
  const char* want = "true";
  // Setting bit 0x20 turns ASCII capitals into small letters, so "True" and "TRUE" match as well.
  // The length check above keeps the index in range and rules out padded text.
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != want[i]) return false;
  return true;
}

// A value in the inner "metadata" mapping wins over one at the top level: {"metadata":
// {"is_important": True}, "is_important": False} yields True. An inner None falls through to the
// outer value.
nb::object nested_metadata_value(nb::handle metadata, const char* key) {
  if (metadata.is_none() || !host::truthy(metadata)) return nb::none();
  nb::object nested = host::mapping_get(metadata, "metadata");
  if (host::is_mapping(nested) && host::truthy(nested)) {
    nb::object value = host::mapping_get(nested, key);
    if (!value.is_none()) return value;
  }
  return host::mapping_get(metadata, key);
}

namespace {

// A value that is not text, even a datetime object, gets the earliest key.
std::int64_t key_of(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) return earliest_time_micros();
  return time_order_key(host::utf8(value));
}

// Adds the distance from year 1 as whole microseconds, which avoids rounding through floats; the
// earliest key gives a distance of zero and so 0001-01-01 in UTC.
nb::object time_key_to_host(std::int64_t micros) {
  nb::object dt = nb::module_::import_("datetime");
  nb::object utc = dt.attr("timezone").attr("utc");
  nb::dict kw;
  kw["tzinfo"] = utc;
  nb::object start = host::call_kw(dt.attr("datetime"), nb::make_tuple(1, 1, 1), kw);
  nb::dict delta;
  delta["microseconds"] = micros - earliest_time_micros();
  nb::object td = host::call_kw(dt.attr("timedelta"), nb::tuple(), delta);
  return start + td;
}

// Writes into the caller's mapping and returns that same object. Both fields change together:
// marking again renews the time and so moves the memory forward in the order, while unmarking
// clears it so that no old time remains.
nb::object mark(nb::handle metadata, nb::handle is_important) {
  metadata[kIsImportant] = is_important;
  if (host::truthy(is_important)) {
    std::string now = current_marking_time();
    metadata[kMarkImportantAt] = host::text(now);
  } else {
    metadata[kMarkImportantAt] = nb::none();
  }
  return nb::borrow(metadata);
}

nb::object chunk_metadata(nb::handle chunk) { return nb::getattr(chunk, "metadata", nb::none()); }

}  // namespace

void bind(nb::module_& m) {
  using detail::arg;
  using detail::opt;
  detail::ClassBuilder cls("Mem0AddImportantPolicy", kModule);
  cls.static_method("enrich_metadata", {arg("metadata"), arg("is_important")},
                    [](host::Args& a) { return mark(a[0], a[1]); });
  cls.static_method("update_important_metadata", {arg("existing_metadata"), arg("is_important")},
                    [](host::Args& a) { return mark(a[0], a[1]); });
  cls.static_method("sort_chunks_by_importance", {arg("chunks")}, [](host::Args& a) -> nb::object {
    nb::list out;
    if (a[0].is_none() || !host::truthy(a[0])) return out;
    std::vector<nb::object> chunks;
    for (nb::handle c : a[0]) chunks.push_back(nb::borrow(c));
    std::vector<bool> important;
    std::vector<std::int64_t> keys;
    for (const auto& c : chunks) {
      nb::object md = chunk_metadata(c);
      bool imp = is_important_value(nested_metadata_value(md, kIsImportant));
      important.push_back(imp);
      // Important chunks are ordered by when they were marked, looked up nested first; the others
      // by creation time, read from the top level only. Metadata that is None or has no `get`
      // receives the earliest key instead of raising an error.
      if (imp) {
        keys.push_back(key_of(nested_metadata_value(md, kMarkImportantAt)));
      } else {
        bool has = PyDict_CheckExact(md.ptr()) || (!md.is_none() && nb::hasattr(md, "get"));
        keys.push_back(has ? key_of(host::mapping_get(md, kCreatedAt)) : earliest_time_micros());
      }
    }
    // The result is a new list holding the same chunk objects; the input keeps its order.
    for (std::size_t i : importance_order(important, keys)) out.append(chunks[i]);
    return out;
  });
  cls.static_method("get_nested_metadata_from_dict", {arg("metadata"), arg("key")},
                    [](host::Args& a) {
                      // The temporary string lives until the end of the full expression, so the
                      // pointer stays valid throughout the lookup.
                      return nested_metadata_value(a[0], host::utf8(a[1]).c_str());
                    });
  cls.static_method("validate_update_important_memory",
                    {arg("is_currently_important"), arg("new_content"), arg("metadata")},
                    [](host::Args& a) -> nb::object {
                      // The answer is a pair of permission and reason. Content is tested before
                      // metadata, so an update carrying both is refused with the content message.
                      if (a[0].is_none() || !host::truthy(a[0]))
                        return nb::make_tuple(true, nb::none());
                      if (!a[1].is_none())
                        return nb::make_tuple(false, "Cannot update content of important memory");
                      if (!a[2].is_none())
                        return nb::make_tuple(false, "Cannot update metadata of important memory");
                      return nb::make_tuple(true, nb::none());
                    });
  cls.static_method("filter_deletable_memories", {arg("memories")},
                    [](host::Args& a) -> nb::object {
                      nb::list out;
                      if (a[0].is_none() || !host::truthy(a[0])) return out;
                      for (nb::handle record : a[0]) {
                        // A record without metadata has no importance flag, so it counts as
                        // deletable and is kept in the result.
                        nb::object md = record.attr("get")("metadata", nb::dict());
                        if (!is_important_value(nested_metadata_value(md, kIsImportant)))
                          out.append(record);
                      }
                      return out;
                    });
  cls.static_method("_is_important_value", {arg("value")},
                    [](host::Args& a) { return nb::object(nb::bool_(is_important_value(a[0]))); });
  // Uses the same key as the sort, so unreadable input comes back as the start of year 1 and not
  // as an error.
  cls.static_method("_parse_timestamp", {arg("timestamp_str")},
                    [](host::Args& a) { return time_key_to_host(key_of(a[0])); });
  cls.static_method("_get_nested_metadata", {arg("chunk"), arg("key")}, [](host::Args& a) {
    return nested_metadata_value(chunk_metadata(a[0]), host::utf8(a[1]).c_str());
  });
  m.attr("Mem0AddImportantPolicy") = cls.build(
      "Marks memories important on add and update, and puts important memories first in results.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_add_important_policy
