#include "internal/json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

struct Login {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::array{json::Field{"username", &Login::Username}, json::Field{"password", &Login::Password}};
  }
};

struct Grant {
  std::string Username;
  std::string Token;
  static constexpr auto Fields() {
    return std::array{json::Field{"username", &Grant::Username}, json::Field{"token", &Grant::Token}};
  }
};

template <class R = Login>
std::optional<R> Read(std::string_view body) {
  R record;
  if (!json::ReadValue(body, record)) return std::nullopt;
  return record;
}

const std::string kFffd = "\xEF\xBF\xBD";

struct Accepted {
  std::string body;
  std::string username;
  std::string password;
};

TEST(ReadValue, AcceptsAndMapsOntoFields) {
  const Accepted cases[] = {
      {"null", "", ""},
      {" \t\r\nnull", "", ""},
      {"{}", "", ""},
      {R"({"username":"ann","password":"pw"})", "ann", "pw"},
      {R"( { "password" : "pw" , "username" : "ann" } )", "ann", "pw"},
      {R"({"username":"ann"})", "ann", ""},
      {R"({"username":null,"password":"pw"})", "", "pw"},
      // Keys by case folding, raw and escaped.
      {R"({"USERNAME":"a","PassWord":"b"})", "a", "b"},
      {"{\"u\xC5\xBF"
       "ername\":\"a\",\"pa\xC5\xBF\xC5\xBFword\":\"b\"}",
       "a", "b"},
      {R"({"U\u017fERNAME":"a","\u0070assword":"b"})", "a", "b"},
      // Keys that fold to no field.
      {R"({"usernames":"a","user":"b","user name":"c","us\u212aername":"d"})", "", ""},
      // Repeated keys: each applied in turn.
      {R"({"username":"a","username":"b"})", "b", ""},
      {R"({"username":"a","USERNAME":"b","username":null})", "b", ""},
      // Unknown members skipped whatever their well-formed value.
      {R"({"n":0,"m":-0,"f":-12.5e+3,"g":1E-7,"t":true,"x":false,"z":null,"s":"\u12ab\"",)"
       R"("a":[1,[2,{"username":"no"}],{}],"o":{"password":[],"k":{"username":1}},"username":"yes"})",
       "yes", ""},
      // The value ends at its closing brace or at the end of "null": the rest is never examined.
      {R"({"username":"a"} trailing)", "a", ""},
      {R"({"username":"a"}{"username":"b"})", "a", ""},
      {"{}\x00\xFF"s, "", ""},
      {"{}{", "", ""},
      {"nullx", "", ""},
      {"null]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto record = Read(c.body);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Username, c.username);
    EXPECT_EQ(record->Password, c.password);
  }
}

TEST(ReadValue, KelvinSignFoldsOntoK) {
  for (const std::string body : {"{\"to\xE2\x84\xAA"
                                 "en\":\"t\"}",
                                 R"({"TO\u212AEN":"t"})", R"({"ToKeN":"t"})"}) {
    SCOPED_TRACE(body);
    const auto record = Read<Grant>(body);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Token, "t");
  }
}

// Runs of whitespace of every length around the sixteen-byte blocks they are skipped in,
// in every gap of the value, and a run ended by a byte that only looks like whitespace.
TEST(ReadValue, RunsOfWhitespace) {
  for (const std::string blank : {" ", "\t", "\n", "\r", " \t\r\n"}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      std::string run;
      while (run.size() < length) run += blank;
      run.resize(length);
      SCOPED_TRACE(testing::Message() << "run of " << length << " of " << testing::PrintToString(blank));
      const auto record = Read(run + "{" + run + "\"username\"" + run + ":" + run + "\"a\"" + run + "}" + run);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->Username, "a");
      for (const std::string& odd : {"\f"s, "\v"s, "\0"s, "\x85"s}) {
        EXPECT_FALSE(Read("{" + run + odd + "}").has_value());
      }
    }
  }
}

TEST(ReadValue, Refuses) {
  const std::string cases[] = {
      // No value, or not an object.
      "",
      " \t\r\n",
      "[]",
      R"("username")",
      "1",
      "-0.5",
      "true",
      "false",
      "[{\"username\":\"a\"}]",
      // Whitespace is space, tab, LF and CR only; no byte-order mark.
      "\f{}",
      "\v{}",
      "\xC2\xA0{}",
      "\xEF\xBB\xBF{}",
      // Cut before the end.
      "{",
      R"({"username")",
      R"({"username":)",
      R"({"username":"a)",
      R"({"username":"a")",
      R"({"username":"a",)",
      R"({"x":[1,2)",
      "nul",
      "n",
      // Grammar.
      R"({"username":"a",})",
      R"({"x":[1,]})",
      R"({,})",
      R"({"x" "y"})",
      R"({"x":1 "y":2})",
      R"({"x"::1})",
      R"({"x":[1 2]})",
      R"({1:2})",
      R"({x:1})",
      R"({'x':1})",
      R"({"x":'a'})",
      R"({"x":})",
      R"({"x":]})",
      R"({"x":[}})",
      R"({"x":{]})",
      R"({/*c*/})",
      "{\"x\":1 // c\n}",
      R"({"x":nul})",
      R"({"x":nulll})",
      R"({"x":True})",
      R"({"x":undefined})",
      R"({"x":NaN})",
      // Numbers.
      R"({"x":01})",
      R"({"x":-01})",
      R"({"x":00})",
      R"({"x":-})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":1e})",
      R"({"x":1e+})",
      R"({"x":+1})",
      R"({"x":1.e5})",
      R"({"x":0x1})",
      R"({"x":-a})",
      // Strings: raw control bytes, escapes.
      "{\"x\":\"a\x01\"}",
      "{\"x\":\"a\nb\"}",
      "{\"x\":\"\x1F\"}",
      "{\"x\":\"\0\"}"s,
      "{\"\t\":1}",
      R"({"x":"\x41"})",
      R"({"x":"\'"})",
      R"({"x":"\a"})",
      R"({"x":"\U0041"})",
      R"({"x":"\u12G4"})",
      R"({"x":"\u123"})",
      R"({"x":"\"})",
      // A known key holding neither a string nor null, wherever the key also holds a string.
      R"({"username":1})",
      R"({"username":true})",
      R"({"password":false})",
      R"({"username":{}})",
      R"({"username":[]})",
      R"({"username":["a"]})",
      R"({"USERNAME":0})",
      R"({"username":"a","username":1})",
      R"({"username":1,"username":"a"})",
      R"({"pa\u017fsword":2,"password":"b"})",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    Login record;
    const auto read = json::ReadValue(body, record);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().message().empty());
  }
}

TEST(ReadValue, FailsOnEveryCutOfAValidBody) {
  const std::string body =
      R"( {"username":"a\u00e9\ud83d\ude00\n","x":[1,-2.5e+3,0,true,false,null,{"y":{}},[]],"password":null,)"
      "\"pa\xC5\xBFsword\":\"\xF0\x9F\x98\x80\"} ";
  ASSERT_TRUE(Read(body).has_value());
  for (std::size_t length = 0; length + 1 < body.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(Read(std::string_view(body).substr(0, length)).has_value());
  }
}

struct Decoded {
  std::string json;  // the string as written in the body, quotes included
  std::string text;
};

TEST(ReadValue, DecodesStrings) {
  const Decoded cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000\u0041\u00e9\u00E9\u20ac\uFFFF")", "\0A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"s},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/"},
      // Surrogate escapes: a pair is one character, anything else U+FFFD per lone half.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("\ud800x")", kFffd + "x"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", kFffd + kFffd},
      {R"("\ud800\\ude00")", kFffd + "\\ude00"},
      // Bytes where no valid UTF-8 sequence begins: one U+FFFD each.
      {"\"\xFF\"", kFffd},
      {"\"\x80\xBF\"", kFffd + kFffd},
      {"\"\xC0\xAF\"", kFffd + kFffd},
      {"\"\xC1\xBF\"", kFffd + kFffd},
      {"\"\xE0\x80\xAF\"", kFffd + kFffd + kFffd},
      {"\"\xF0\x80\x80\xAF\"", kFffd + kFffd + kFffd + kFffd},
      {"\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
      {"\"\xF4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
      {"\"\xF5\xF8\xFE\"", kFffd + kFffd + kFffd},
      {"\"\xE2\x82"
       "A\"",
       kFffd + kFffd + "A"},
      {"\"\xF0\x9F\x98\"", kFffd + kFffd + kFffd},
      {"\"a\xC3\"", "a" + kFffd},
      {"\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\"", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto record = Read(R"({"username":)" + c.json + "}");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Username, c.text);
    // Keys are decoded the same way before they are compared.
    const auto keyed = Read<Grant>("{" + c.json + R"(:"k","token":"t"})");
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(keyed->Token, "t");
  }
}

// A body `depth` containers deep, the outer object included: level 0 is that object, and
// each deeper level is an object or an array as `object_at` says. Every inner container
// sits under the member "a", which names no field, or in an array.
std::string Nested(std::size_t depth, bool (*object_at)(std::size_t)) {
  std::string body;
  for (std::size_t level = 0; level + 1 < depth; ++level) body += level == 0 || object_at(level) ? R"({"a":)" : "[";
  body += depth == 1 || object_at(depth - 1) ? "{}" : "[]";
  for (std::size_t level = depth - 1; level-- > 0;) body += level == 0 || object_at(level) ? "}" : "]";
  return body;
}

TEST(ReadValue, NestsUpTo10000LevelsCountingTheOuterObject) {
  using Shape = bool (*)(std::size_t);
  const Shape shapes[] = {[](std::size_t) { return false; }, [](std::size_t) { return true; },
                          [](std::size_t level) { return level % 2 == 0; }};
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Read(Nested(10000, shapes[i])).has_value());
    const std::string too_deep = Nested(10001, shapes[i]);
    Login record;
    const auto read = json::ReadValue(too_deep, record);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "nesting deeper than 10000");
  }
}

TEST(ReadValue, DepthFallsBackAfterEachClosedContainer) {
  const std::string arrays(9999, '['), closes(9999, ']');
  const std::string body = R"({"a":)" + arrays + closes + R"(,"b":)" + arrays + closes + R"(,"username":"u"})";
  const auto record = Read(body);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Username, "u");
}

}  // namespace
