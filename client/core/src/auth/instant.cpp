/*
 * Turns RFC 3339 text into a SystemTime and back. The reader goes left to right: the fixed
 * 19-character date and time, an optional fraction, then a mandatory offset that must end the
 * text. Checked fields are summed as whole seconds since 1970, and the fraction joins only after a
 * range check. The writer works in UTC alone, so the offset an instant was read with is not kept.
 */
#include "auth/instant.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace merxel {

namespace {

using namespace std::chrono;

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length test comes first, so a short text fails here instead of being read past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::unexpected<AppError> bad(std::string_view text, std::string_view why) {
  return fail(AppError::plain(
      error_code::kAuthBadInstant,
      "invalid RFC 3339 instant \"" + std::string(text) + "\": " + std::string(why)));
}

}  // namespace

Result<SystemTime> parse_rfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  // YYYY-MM-DDTHH:MM:SS is 19 characters.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return bad(text, "expected YYYY-MM-DDTHH:MM:SS");
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits alone admit dates such as 2023-02-30; ok() knows month lengths and leap years.
  if (!date.ok()) return bad(text, "no such date");
  // Second 60 is refused as well, so a leap second cannot be read.
  if (h > 23 || mi > 59 || s > 59) return bad(text, "no such time of day");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds cannot be held; they are dropped.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return bad(text, "empty fraction");
  }

  std::int64_t offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad(text, "malformed offset");
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 08:00:00+08:00 gives 480 minutes and ends up as midnight UTC.
    offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad(text, "missing offset");
  }
  if (pos != text.size()) return bad(text, "unexpected text after the offset");

  std::int64_t secs = sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL +
                      s - offset_minutes * 60;
  // SystemTime counts nanoseconds in 64 bits: about the years 1678 to 2261. The earliest
  // instant is the start of the first whole day that fits, so that the day of every instant
  // read can be counted in nanoseconds when it is written.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Integer division drops the part day, leaving -106751 days, which is -9223286400 seconds.
  constexpr std::int64_t kMin =
      std::numeric_limits<std::int64_t>::min() / 86'400'000'000'000 * 86'400;
  // kMax stops one second short of the limit, so adding up to 999,999,999 ns cannot overflow the
  // sum below.
  if (secs > kMax || secs < kMin) return bad(text, "out of range");
  return SystemTime{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::string format_rfc3339(SystemTime t, UtcSuffix suffix) {
  // floor rounds towards the past, so the time of day is never negative: 1 ns before 1970 falls on
  // 1969-12-31 at 23:59:59.999999999.
  auto day_start = floor<days>(t);
  year_month_day date{day_start};
  hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(t - day_start)};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                        int(time.minutes().count()), int(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto sub = time.subseconds().count();
  // The coarsest unit that divides the remainder wins: 500,000,000 ns prints as ".500" and 120,000
  // ns as ".000120". The zero padding keeps each digit at its decimal place.
  if (sub != 0) {
    if (sub % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(sub / 1'000'000));
    } else if (sub % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(sub / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(sub));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace merxel
