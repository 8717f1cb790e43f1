// Calendar arithmetic and the one ISO-8601 reader of the library. Timestamps arrive in several
// forms (filter bounds with "Z", marking times with microseconds and "+00:00", engine times with
// whatever precision the store keeps); every reader of them goes through here, so they agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_memory::detail::time_text {

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and the civil UTC time of epoch seconds
// (both ways valid for negative values).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
CivilTime civil_from_seconds(std::int64_t s);
// A date of years 1 to 9999 that exists in the proleptic Gregorian calendar.
bool valid_date(int y, int m, int d);
bool valid_time(int h, int mi, int s);
// Seconds since the epoch of a civil time read as UTC.
std::int64_t civil_seconds(const CivilTime& c);

// One ISO-8601 text: YYYY-MM-DD, optionally followed by "T" or a blank and hh:mm or hh:mm:ss with
// an optional fraction ("." or ","; any number of digits, the host keeps microseconds and drops
// the rest), then optionally "Z", ±hh:mm, ±hhmm or ±hh:mm:ss.
struct IsoReading {
  CivilTime wall;
  int micros = 0;
  std::optional<std::int64_t> offset_seconds;  // nullopt: no zone in the text
};
std::optional<IsoReading> read_iso8601(std::string_view text);

// Microseconds since the epoch; a reading without a zone is taken as UTC.
std::int64_t epoch_micros(const IsoReading& r);

// "YYYY-MM-DDThh:mm:ss.mmmZ" of epoch microseconds (milliseconds rounded down): every field a
// store's date parser reads is written, so it widens the text to no day or second.
std::string exact_utc_millis(std::int64_t epoch_micros);

}  // namespace vorn_memory::detail::time_text
