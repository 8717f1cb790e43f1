/*
 * Converts between calendar fields and epoch counts, and reads and writes ISO-8601 text. A text
 * becomes wall-clock fields with an optional offset, which epoch_micros reduces to one UTC
 * instant; exact_utc_millis goes the other way through civil_from_seconds. The functions keep no
 * state, and the calendar conversions do no range checks, so the reader validates fields before
 * returning them.
 */
#include "vorn_memory/detail/time_text.hpp"

#include <cstdio>

namespace vorn_memory::detail::time_text {

namespace {

constexpr std::int64_t kDay = 86400;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be 1 to 12; valid_date tests that before
// calling.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so month offsets need no leap
  // test. For 1970-01-01 this gives year 1969, era 4, yoe 369 and doy 306; the sum is 719468, and
  // subtracting that constant makes it day 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_seconds(std::int64_t s) {
  // Rounds the day down so the remaining seconds stay within 0 to 86399. For s = -1 the day is -1
  // and secs is 86399, which is 1969-12-31 23:59:59.
  std::int64_t z = s >= 0 ? s / kDay : -((-s + kDay - 1) / kDay);
  const std::int64_t secs = s - z * kDay;
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day count before dividing by 365, so the last day of a leap
  // year does not spill into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  c.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

bool valid_date(int y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

bool valid_time(int h, int mi, int s) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

std::int64_t civil_seconds(const CivilTime& c) {
  return days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) *
             kDay +
         c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<IsoReading> read_iso8601(std::string_view s) {
  auto y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  // The length is tested first, so s[4] and s[7] are read only when they exist.
  if (s.size() < 10 || !y || !mo || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!valid_date(*y, *mo, *d)) return std::nullopt;
  IsoReading out;
  out.wall = CivilTime{*y, *mo, *d, 0, 0, 0};
  std::size_t i = 10;
  if (i == s.size()) return out;
  // A zone cannot directly follow the date: "2024-01-01Z" is refused here.
  if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
  auto h = digits_at(s, i + 1, 2), mi = digits_at(s, i + 4, 2);
  if (!h || !mi || s[i + 3] != ':') return std::nullopt;
  out.wall.hour = *h;
  out.wall.minute = *mi;
  i += 6;
  if (i < s.size() && s[i] == ':') {
    auto sec = digits_at(s, i + 1, 2);
    if (!sec) return std::nullopt;
    out.wall.second = *sec;
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      std::size_t j = i + 1;
      int micros = 0, kept = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits past the sixth are consumed but not counted, so micros cannot overflow however
        // long the fraction is.
        if (kept < 6) {
          micros = micros * 10 + (s[j] - '0');
          ++kept;
        }
      }
      if (j == i + 1) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" reads as 5 with one digit kept and becomes
      // 500000.
      for (; kept < 6; ++kept) micros *= 10;
      out.micros = micros;
      i = j;
    }
  }
  // Checked once for both hh:mm and hh:mm:ss. Hour 24 and second 60 are refused.
  if (!valid_time(out.wall.hour, out.wall.minute, out.wall.second)) return std::nullopt;
  if (i == s.size()) return out;
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return std::nullopt;
    out.offset_seconds = 0;
    return out;
  }
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  const int sign = s[i] == '-' ? -1 : 1;
  const std::size_t rest = s.size() - i - 1;
  // os starts at 0 so that offsets without seconds pass the shared check below. The length left
  // after the sign picks the form: 4 for hhmm, 5 for hh:mm, 8 for hh:mm:ss.
  std::optional<int> oh = digits_at(s, i + 1, 2), om, os = 0;
  if (rest == 4) {
    om = digits_at(s, i + 3, 2);
  } else if (rest == 5 || rest == 8) {
    if (s[i + 3] != ':') return std::nullopt;
    om = digits_at(s, i + 4, 2);
    if (rest == 8) {
      if (s[i + 6] != ':') return std::nullopt;
      os = digits_at(s, i + 7, 2);
    }
  } else {
    return std::nullopt;
  }
  if (!oh || !om || !os || *oh > 23 || *om > 59 || *os > 59) return std::nullopt;
  out.offset_seconds = sign * (std::int64_t{*oh} * 3600 + *om * 60 + *os);
  return out;
}

std::int64_t epoch_micros(const IsoReading& r) {
  // The offset is subtracted because wall time runs ahead of UTC by it: 10:00+02:00 is 08:00 UTC.
  return (civil_seconds(r.wall) - r.offset_seconds.value_or(0)) * 1000000 + r.micros;
}

std::string exact_utc_millis(std::int64_t epoch_micros) {
  // Floor division: an instant before 1970 keeps its second.
  std::int64_t millis = epoch_micros / 1000;
  // Division truncates toward zero, so negative remainders need a step down. For -1 microsecond,
  // millis becomes -1, then rest 999 and seconds -1, giving 1969-12-31T23:59:59.999Z.
  if (epoch_micros % 1000 < 0) --millis;
  std::int64_t seconds = millis / 1000;
  int rest = static_cast<int>(millis % 1000);
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const CivilTime c = civil_from_seconds(seconds);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, rest);
  return buf;
}

}  // namespace vorn_memory::detail::time_text
