// The age of a stored memory row: which stored timestamp it is aged from, and the UTC instants
// maintenance compares and prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::retention_utils {

// Microseconds since 1970-01-01T00:00:00Z, always within the years 1 to 9999.
using UtcMicros = std::int64_t;
inline constexpr UtcMicros kMicrosPerSecond = 1'000'000;
inline constexpr UtcMicros kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};
Civil civil_from_micros(UtcMicros t);
// Nullopt when the fields do not name a real UTC instant of the years 1 to 9999.
std::optional<UtcMicros> micros_from_civil(const Civil& c, std::int64_t offset_seconds = 0);
// The current time.
UtcMicros now_micros();

// One stored text value: trimmed, "Z" read as "+00:00", ISO-8601 date or date-time; a value
// without an offset is UTC wall time. Nullopt for anything malformed or out of range.
std::optional<UtcMicros> parse_utc_timestamp(std::string_view text);

// "2024-05-01T10:20:30.123000+00:00"; the fraction only when it is not zero.
std::string format_iso_utc(UtcMicros t);
// Fixed-width "2024-05-01T10:20:30.123000Z": text order is time order.
std::string format_fixed_utc(UtcMicros t);

// The stored values retention reads: text values as text, anything else as absent.
struct TimestampFields {
  bool has_retrieved_at = false;
  std::optional<std::string> retrieved_at, created_at, updated_at;
};

struct Resolution {
  std::optional<UtcMicros> reference;
  bool has_invalid_retrieved_at = false;
  bool operator==(const Resolution&) const = default;
};

// The latest of the timestamps that parse ("retrieved_at", "created_at", "updated_at"); a present
// "retrieved_at" that does not parse leaves the row unjudged.
Resolution resolve(const TimestampFields& fields);

// The re-check of a retention candidate right before its delete, from its times as stored now:
// it is still deleted only when its latest time is at or before the cutoff (a row retrieved or
// changed since is kept); a malformed retrieval time leaves it unjudged.
struct Recheck {
  bool still_expired = false;
  bool invalid_retrieved_at = false;
  bool operator==(const Recheck&) const = default;
};
Recheck recheck(const Resolution& now, UtcMicros cutoff);

// ---- host boundary ---------------------------------------------------------------------------
// A datetime to its instant; a naive one is UTC wall time. Raises TypeError for other values.
UtcMicros micros_from_datetime(nb::handle value);
// An aware UTC datetime.
nb::object datetime_from_micros(UtcMicros t);
// `metadata` is a mapping or None; only text values count as present text.
TimestampFields read_timestamp_fields(nb::handle metadata);
// A retention period in whole days: an int (not a bool), at least 1. Raises ValueError.
long long whole_retention_days(nb::handle value);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::retention_utils
