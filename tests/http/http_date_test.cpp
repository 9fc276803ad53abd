/*
 * Checks that FormatHttpDate writes a time_t as the fixed-width GMT date text, from the epoch
 * through a leap day to a date past 2099, and that CurrentHttpDate gives the text of the current
 * second.
 */
#include "internal/http/protocol/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(FormatHttpDate, WritesImfFixdateInGmt) {
  const struct {
    std::time_t time;
    std::string_view text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    const HttpDateText text = FormatHttpDate(c.time);
    EXPECT_EQ(std::string_view(text.data(), text.size()), c.text);
  }
}

TEST(CurrentHttpDate, IsTheFormattedNow) {
  const std::time_t before = std::time(nullptr);
  const std::string now(CurrentHttpDate());
  // The clock may tick between reading it and the call, so the text of either of these two
  // adjacent seconds is accepted.
  const HttpDateText a = FormatHttpDate(before);
  const HttpDateText b = FormatHttpDate(before + 1);
  EXPECT_TRUE(now == std::string_view(a.data(), a.size()) || now == std::string_view(b.data(), b.size())) << now;
}

}  // namespace
}  // namespace http
