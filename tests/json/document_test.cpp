/*
 * Tests json::ReadDocument, which reads a top-level array of objects whose members must be exactly
 * the given keys. Rows come out in key order whatever order the members take, and records fill
 * through a type's Fields(). A bad document yields a message, a one-based line, a byte column and,
 * when the fault lies inside an entry, that entry's index. Read turns the callback form into a
 * result holding every row, so each case compares one value.
 */
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/reader.hpp"

namespace {

using namespace std::string_literals;

// Each row holds its values in this order, and the error messages name these keys.
constexpr std::array<std::string_view, 3> kKeys{"username", "password", "token"};

using Rows = std::vector<std::vector<std::string>>;

json::DocumentResult<Rows> Read(std::string_view document) {
  Rows rows;
  const auto read = json::ReadDocument(document, kKeys, [&rows](std::span<std::string> row) {
    // Moves each value of the row out of the span into a new row of its own.
    rows.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  });
  // A failure passes through as the result's error, with no rows.
  if (!read) return read.error();
  return rows;
}

TEST(ReadDocument, ReadsRowsInKeyOrder) {
  struct Case {
    std::string document;
    Rows rows;
  };
  // The last case gives the members out of key order and uses escapes, which must come out as the
  // UTF-8 bytes written beside them, for example "\/" as "/".
  const Case cases[] = {
      {"[]", {}},
      {" \r\n\t[ ]\n\n", {}},
      {R"([{"username":"ann","password":"pw","token":"t1"}])", {{"ann", "pw", "t1"}}},
      {"[\n  {\"token\": \"t\\u00e9\", \"password\": \"\", \"username\": \"\\ud83d\\ude00\\/\"},\n"
       "  {\"username\": \"b\xC3\xA9\", \"password\": \"\\\"\", \"token\": \"\"}\n]\n",
       {{"\xF0\x9F\x98\x80/", "", "t\xC3\xA9"}, {"b\xC3\xA9", "\"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto rows = Read(c.document);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST(ReadDocument, FillsRecords) {
  struct User {
    std::string Username;
    std::string Password;
    std::string Token;
    // Each key is paired with the member it fills; the first entry below names token first and
    // still fills by name.
    static constexpr auto Fields() {
      return std::array{json::Field{"username", &User::Username}, json::Field{"password", &User::Password},
                        json::Field{"token", &User::Token}};
    }
  };
  const auto read = json::ReadDocument<User>(
      R"([{"token":"t1","username":"a","password":"p1"},{"username":"a","password":"p2","token":"t2"}])");
  ASSERT_TRUE(read) << read.error().Message();
  const auto& users = *read;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].Username, "a");
  EXPECT_EQ(users[1].Password, "p2");
  EXPECT_EQ(users[0].Token, "t1");
}

TEST(ReadDocument, ReportsWhereAndInWhichEntry) {
  struct Case {
    std::string document;
    std::string message;
    std::size_t line, column;
    // Empty where the fault lies outside every entry, such as a document that is not an array.
    std::optional<std::size_t> entry;
  };
  const std::string ok = R"({"username":"a","password":"b","token":"c"})";
  // Columns point at the offending byte: ok is 43 bytes, so in "[" + ok + " " + ok + "]" the
  // second object starts at column 46, and "[" + ok ends at column 45, one past its last byte. A
  // missing member is reported at the object's closing brace, and neither a byte order mark nor a
  // vertical tab is skipped as whitespace.
  const Case cases[] = {
      {"", "unexpected end of input", 1, 1, {}},
      {"\n  ", "unexpected end of input", 2, 3, {}},
      {R"({"username":"a"})", "document is not an array", 1, 1, {}},
      {"null", "document is not an array", 1, 1, {}},
      {"\xEF\xBB\xBF[]", "expected a value", 1, 1, {}},
      {"[]x", "trailing characters after the value", 1, 3, {}},
      {"[" + std::string(37, ' ') + "\v]", "expected a value", 1, 39, {}},
      {"[]\n\n []", "trailing characters after the value", 3, 2, {}},
      {"[" + ok + " " + ok + "]", "expected ',' or ']'", 1, 46, {}},
      {"[" + ok + ",]", "expected a value", 1, 46, {}},
      {"[1]", "entry is not an object", 1, 2, 0},
      {"[" + ok + ",\n [" + ok + "]]", "entry is not an object", 2, 2, 1},
      {"[" + ok + ",\n" + ok + ",\n \"x\"]", "entry is not an object", 3, 2, 2},
      {"[{}]", "missing member \"username\"", 1, 3, 0},
      {R"([{"username":"a","password":"b"}])", "missing member \"token\"", 1, 32, 0},
      {R"([{"username":"a","password":"b","token":"c","tokens":"d"}])", "unknown member \"tokens\"", 1, 45, 0},
      {R"([{"Username":"a"}])", "unknown member \"Username\"", 1, 3, 0},
      {"[{\"u\xC5\xBF"
       "ername\":\"a\"}]",
       "unknown member \"u\xC5\xBF"
       "ername\"",
       1, 3, 0},
      {R"([{"a\"<":"a"}])", R"(unknown member "a\"\u003c")", 1, 3, 0},
      {R"([{"username":"a","username":"b"}])", "duplicate member \"username\"", 1, 18, 0},
      {R"([{"username":"a","password":"b","token":null}])", "member \"token\" is not a string", 1, 41, 0},
      {R"([{"username":1}])", "member \"username\" is not a string", 1, 14, 0},
      {R"([{"username":["a"]}])", "member \"username\" is not a string", 1, 14, 0},
      {R"([{"username":nul}])", "invalid literal", 1, 14, 0},
      {"[{\"username\":\"a\xFF"
       "b\"}]",
       "invalid UTF-8 in string", 1, 16, 0},
      {"[{\"username\":\"\xED\xA0\x80\"}]", "invalid UTF-8 in string", 1, 15, 0},
      {"[{\"user\xC0\xAF\":\"a\"}]", "invalid UTF-8 in string", 1, 8, 0},
      {R"([{"username":"a\ud800"}])", "lone surrogate escape", 1, 16, 0},
      {R"([{"username":"a\q"}])", "invalid escape", 1, 16, 0},
      {"[{\"username\":\"a\tb\"}]", "control character in string", 1, 16, 0},
      {R"([{"username":"a",}])", "expected a member name", 1, 18, 0},
      {R"([{"username":"a")", "unexpected end of input", 1, 17, 0},
      // A string left open after whole blocks of sixteen bytes, read to its end and no further.
      {R"([  {"username":")" + std::string(32, 'a'), "unexpected end of input", 1, 49, 0},
      {"[" + ok, "unexpected end of input", 1, 45, {}},
      // Columns count bytes; a line ends at LF, so a CR before it belongs to the line.
      {"[\"\xC3\xA9\", 1]", "entry is not an object", 1, 2, 0},
      {"[\r\n\xC3\xA9]", "expected a value", 2, 1, {}},
      {"[" + ok + ",\r\n {\"username\":\"\xC3\xA9\",\"x\":1}]", "unknown member \"x\"", 2, 19, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto rows = Read(c.document);
    // Stops this case before error() is taken from a result that holds rows.
    ASSERT_FALSE(rows);
    const json::DocumentError error = rows.error();
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_EQ(error.entry, c.entry);
  }
}

}  // namespace
