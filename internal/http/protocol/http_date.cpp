/*
 * Formats times as IMF-fixdate text for HTTP Date fields. FormatHttpDate splits a time_t into a
 * calendar date and a time of day with std::chrono and writes fixed-width fields into a
 * 29-character array. CurrentHttpDate keeps one formatted copy per thread and reformats it only
 * when the second changes.
 */
#include "internal/http/protocol/http_date.hpp"

#include <algorithm>
#include <chrono>

namespace http {
namespace {

// Each name is three letters, so index i starts at offset 3 * i; the weekday list starts with
// Sunday to match c_encoding, where Sunday is 0.
constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

char* PutTwoDigits(char* out, unsigned value) {
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

char* PutName(char* out, std::string_view names, unsigned index) {
  return std::copy_n(names.data() + 3 * index, 3, out);
}

}  // namespace

HttpDateText FormatHttpDate(std::time_t time) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{time}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  // The time since that day's midnight, so the hours fall in 0 to 23.
  const hh_mm_ss clock{instant - day};
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));

  HttpDateText text;
  char* out = text.data();
  out = PutName(out, kDays, weekday{day}.c_encoding());
  out = std::copy_n(", ", 2, out);
  out = PutTwoDigits(out, static_cast<unsigned>(date.day()));
  *out++ = ' ';
  out = PutName(out, kMonths, static_cast<unsigned>(date.month()) - 1);
  *out++ = ' ';
  // The year is written as two two-digit halves: 1994 gives "19" and then "94".
  out = PutTwoDigits(out, year / 100 % 100);
  out = PutTwoDigits(out, year % 100);
  *out++ = ' ';
  out = PutTwoDigits(out, static_cast<unsigned>(clock.hours().count()));
  *out++ = ':';
  out = PutTwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
  *out++ = ':';
  out = PutTwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
  // The fields written total exactly 29 characters, so this last copy fills the array and its end
  // pointer is not needed.
  std::copy_n(" GMT", 4, out);
  return text;
}

std::string_view CurrentHttpDate() {
  // -1 guarantees that the first call on each thread formats the date.
  thread_local std::time_t formatted_for = -1;
  thread_local HttpDateText text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_for) {
    text = FormatHttpDate(now);
    formatted_for = now;
  }
  return {text.data(), text.size()};
}

}  // namespace http
