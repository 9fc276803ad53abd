#pragma once

// Bodies that neither JSON endpoint can read as its request record, shared by the
// in-process and the end-to-end tests of both. "%1" and "%2" stand for the first and the
// second key of the endpoint's record.

#include <string>
#include <string_view>

namespace test_support {

struct BadBody {
  std::string_view name;
  std::string_view body;
};

inline constexpr BadBody kBadBodies[] = {
    {"empty body", ""},
    {"blanks", " \r\n\t"},
    {"not JSON", "%1=bob"},
    {"cut object", R"({"%1":"bob","%2":"builder")"},
    {"string", R"("bob")"},
    {"number", "42"},
    {"true", "true"},
    {"array", R"(["bob","builder"])"},
    {"number for the first field", R"({"%1":1,"%2":"x"})"},
    {"number for the second field", R"({"%1":"x","%2":1})"},
    {"object for a field", R"({"%1":{},"%2":"x"})"},
    {"array for a field", R"({"%2":["x"]})"},
    {"a number after a string for the same field", R"({"%1":"x","%1":2})"},
    {"malformed value under an unknown key", R"({"other":[1,}],"%1":"x"})"},
};

// The body with the record's keys in place.
inline std::string BodyFor(const BadBody& bad, std::string_view first_key, std::string_view second_key) {
  std::string out;
  for (std::size_t i = 0; i < bad.body.size(); ++i) {
    if (bad.body[i] == '%' && i + 1 < bad.body.size() && (bad.body[i + 1] == '1' || bad.body[i + 1] == '2')) {
      out.append(bad.body[++i] == '1' ? first_key : second_key);
    } else {
      out.push_back(bad.body[i]);
    }
  }
  return out;
}

}  // namespace test_support
