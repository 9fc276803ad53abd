#include "internal/json/writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "internal/json/reader.hpp"

namespace {

using namespace std::string_literals;

struct Match {
  std::string Username;
  std::string Data;
  static constexpr auto Fields() {
    return std::array{json::Field{"username", &Match::Username}, json::Field{"data", &Match::Data}};
  }
};

std::string Written(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

TEST(AppendString, EscapesByTheTable) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / \x7F ~", "\"plain text / \x7F ~\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x0B\x0E\x1A\x1F"s, R"("\u0000\u0001\u000b\u000e\u001a\u001f")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      // One \ufffd per byte at which no valid UTF-8 sequence begins.
      {"\xFF", R"("\ufffd")"},
      {"a\xC0\xAF"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\x80\xC3\xA9\xC3", "\"\\ufffd\xC3\xA9\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Written(c.text), c.json);
  }
}

// The scan for bytes to escape goes in blocks, with a last block that overlaps what came
// before: a byte that needs an escape is found wherever it stands, first or after another.
TEST(AppendString, FindsEveryByteToEscapeWhereverItStands) {
  const struct {
    char byte;
    std::string json;
  } specials[] = {{'"', R"(\")"},     {'\x01', R"(\u0001)"}, {'\x1F', R"(\u001f)"},
                  {'&', R"(\u0026)"}, {'\x80', R"(\ufffd)"}, {'\xFF', R"(\ufffd)"}};
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'a');
        text[at] = special.byte;
        SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << int(special.byte) << " at " << at);
        EXPECT_EQ(Written(text), '"' + std::string(at, 'a') + special.json + std::string(length - at - 1, 'a') + '"');
      }
      // A second one after it: the scan resumes past the first escape.
      for (std::size_t second = at + 1; second < length; ++second) {
        std::string text(length, 'b');
        text[at] = '<';
        text[second] = '>';
        SCOPED_TRACE(testing::Message() << "length " << length << ", '<' at " << at << ", '>' at " << second);
        EXPECT_EQ(Written(text), '"' + std::string(at, 'b') + R"(\u003c)" + std::string(second - at - 1, 'b') +
                                     R"(\u003e)" + std::string(length - second - 1, 'b') + '"');
      }
    }
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "x";
  json::AppendString(out, "<");
  EXPECT_EQ(out, R"(x"\u003c")");
}

TEST(AppendValue, LaysOutRecordsCompactlyInFieldOrder) {
  std::string one;
  json::AppendValue(one, Match{"a\tb", ""});
  EXPECT_EQ(one, R"({"username":"a\tb","data":""})");

  std::string none;
  json::AppendValue(none, std::vector<Match>{});
  EXPECT_EQ(none, "[]");

  std::string two;
  json::AppendValue(two, std::vector<Match>{{"a", "b"}, {"c", "d"}});
  EXPECT_EQ(two, R"([{"username":"a","data":"b"},{"username":"c","data":"d"}])");
}

// A list is written in place until a text needs an escape, then piece by piece: wherever
// the first escape falls, the list must read exactly as its records written one by one.
std::string OneByOne(const std::vector<Match>& records) {
  std::string list = "x[";
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (k != 0) list.push_back(',');
    json::AppendValue(list, records[k]);
  }
  list.push_back(']');
  return list;
}

TEST(AppendValue, AListReadsAsItsRecordsInTurn) {
  const std::vector<std::vector<Match>> lists = {
      {{"ann", "a"}},
      {{"a<n", "a"}, {"bob", "b"}},
      {{"ann", "a\\"}, {"bob", "b"}},
      {{"ann", "a"}, {"b\xFF!", "b"}, {"cy", "c"}},
      {{"ann", "a"}, {"bob", "b"}, {"cy", "\u2028"}},
      {{"", ""}, {"\xC3\xA9t\xC3\xA9", "plain text longer than sixteen bytes"}, {"", "\"quoted\""}},
  };
  for (const auto& records : lists) {
    SCOPED_TRACE(OneByOne(records));
    std::string list = "x";
    json::AppendValue(list, std::span<const Match>(records));
    EXPECT_EQ(list, OneByOne(records));
  }
}

// A list of megabytes also takes the path that asks for its room in one piece.
TEST(AppendValue, AListOfMegabytesReadsAsItsRecordsInTurn) {
  std::vector<Match> records;
  for (int k = 0; k < 120000; ++k) {
    records.push_back({"user." + std::to_string(k), k > 100000 && k % 7 == 0 ? "Frost<" : "Frost-frost"});
  }
  const std::string expected = OneByOne(records);
  ASSERT_GT(expected.size(), std::size_t{4} << 20);

  std::string list = "x";
  json::AppendValue(list, std::span<const Match>(records));
  EXPECT_TRUE(list == expected);
}

// What the writer emits, the reader takes back as the same text, repaired where it was not UTF-8.
TEST(AppendString, ReadsBackAsWritten) {
  struct Text {
    std::string Username;
    static constexpr auto Fields() { return std::array{json::Field{"username", &Text::Username}}; }
  };
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  texts.push_back("\xF0\x9F\x98\x80<\xE2\x80\xA8\"\\/\x7F\xC3\xA9");
  for (const auto& text : texts) {
    SCOPED_TRACE(Written(text));
    Text read;
    ASSERT_TRUE(json::ReadValue(R"({"username":)" + Written(text) + "}", read));
    EXPECT_EQ(read.Username, static_cast<unsigned char>(text[0]) >= 0x80 && text.size() == 1 ? "\xEF\xBF\xBD" : text);
  }
}

}  // namespace
