// Client utilities: chunk de-duplication, time-filter conversion and text hashing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/detail/time_text.hpp"

namespace vorn_memory::clients::utils {

// ---- digests (OpenSSL libcrypto), lower-case hexadecimal ------------------------------------
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// ---- chunk de-duplication --------------------------------------------------------------------
std::string id_chunk_key(std::string_view id);
// `normalized` is the content already trimmed and lower-cased (host string semantics).
std::string content_chunk_key(std::string_view normalized);
std::string identity_chunk_key(std::size_t identity);

// Indices of the surviving entries, in result order. `score_of(i)` reads entry i's score for the
// replacement rule; it is called anew on every comparison (reading may log) and never on a first
// insertion. `sort_scores[i]` is the value entry i sorts by.
template <typename ScoreFn>
std::vector<std::size_t> dedupe_order(const std::vector<std::string>& keys, ScoreFn&& score_of,
                                      const std::vector<double>& sort_scores);

// ---- time-filter conversion --------------------------------------------------------------------
inline constexpr const char* UTC_ISO_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

// Outcome of one conversion: a value, or none with the failure kind to log (no kind: no log).
struct TimeConversion {
  std::optional<std::string> value;
  std::optional<std::string> failure;  // host exception kind name, e.g. "ValueError"
};

// The calendar arithmetic is the library's one copy (detail/time_text).
using detail::time_text::CivilTime;
using detail::time_text::civil_from_seconds;
using detail::time_text::days_from_civil;
using detail::time_text::valid_date;

// `text` is already trimmed; `now` is the current time (form 4 takes its local date from it).
TimeConversion convert_to_utc_iso(std::string_view text, bool is_end_time, std::time_t now);
// A wall-clock time of the process's local zone to UTC text, with the zone's offset for that
// very date (the earlier offset for a repeated hour, the pre-transition one for a skipped hour).
TimeConversion naive_wall_time_to_utc_iso(const CivilTime& wall);
std::string format_utc_iso(std::int64_t epoch_seconds);

// ---- text hashing ----------------------------------------------------------------------------
// `utf8` is the text's UTF-8 encoding; throws std::runtime_error when libcrypto fails.
std::string hash_text(std::string_view utf8);

void bind(nb::module_& m);

// ---- template definitions ----------------------------------------------------------------------
template <typename ScoreFn>
std::vector<std::size_t> dedupe_order(const std::vector<std::string>& keys, ScoreFn&& score_of,
                                      const std::vector<double>& sort_scores) {
  std::unordered_map<std::string_view, std::size_t> slot_of_key;  // key -> position in `kept`
  std::vector<std::size_t> kept;                                  // first-insertion order
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [it, inserted] = slot_of_key.try_emplace(keys[i], kept.size());
    if (inserted) {
      kept.push_back(i);
      continue;
    }
    std::size_t& held = kept[it->second];
    std::optional<double> incoming = score_of(i);
    std::optional<double> existing = score_of(held);
    // An unscored chunk never replaces, nor is replaced; ties keep the first one seen.
    if (incoming && existing && *incoming > *existing) held = i;
  }
  // NaN would break the sort's ordering contract; it sorts like a missing score.
  auto sort_value = [&](std::size_t i) {
    return std::isnan(sort_scores[i]) ? 0.0 : sort_scores[i];
  };
  std::vector<std::size_t> order(kept);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sort_value(a) > sort_value(b); });
  return order;
}

}  // namespace vorn_memory::clients::utils
