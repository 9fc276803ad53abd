#include "internal/models/users_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace models {
namespace {

namespace fs = std::filesystem;

class UsersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("users_file_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) const {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  fs::path dir_;
};

TEST_F(UsersFileTest, LoadsEveryEntryInOrderWithPasswordsInStoredForm) {
  const auto path = Write("users.json",
                          "[\n"
                          "  {\"username\": \"ann\", \"password\": \"abc\", \"token\": \"t1\"},\n"
                          "  {\"token\": \"t2\", \"password\": \"xyz\", \"username\": \"b\\u00e9a\"},\n"
                          "  {\"username\": \"ann\", \"password\": \"abc\", \"token\": \"t1\"}\n"
                          "]\n");
  const auto loaded = ReadUsersFile(path);
  ASSERT_TRUE(loaded) << loaded.error().Describe(path);
  const auto entries = loaded->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Username, "ann");
  EXPECT_EQ(entries[0].Password, "hij");
  EXPECT_EQ(entries[0].Token, "t1");
  EXPECT_EQ(entries[1].Username,
            "b\xC3\xA9"
            "a");
  EXPECT_EQ(entries[1].Password, "efg");
  EXPECT_EQ(entries[1].Token, "t2");
  EXPECT_EQ(entries[2].Token, "t1");  // duplicates are kept
  EXPECT_EQ(*loaded->GetToken("ann", "abc"), "t1");
}

TEST_F(UsersFileTest, AnEmptyArrayIsAnEmptyDirectory) {
  const auto loaded = ReadUsersFile(Write("users.json", "[]"));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Entries().empty());
}

struct BadFile {
  std::string contents;
  std::string fault;  // what follows the file's name in the message
};

TEST_F(UsersFileTest, RefusesBadFilesWithOneLineNamingFileEntryAndFault) {
  // The secrets in these files must never show up in a message.
  const std::string good = R"({"username": "ann", "password": "s3cretPw", "token": "T0kenVal"})";
  const std::vector<BadFile> cases = {
      {"", "unexpected end of input at line 1, column 1"},
      {"  \n", "unexpected end of input at line 2, column 1"},
      {"{}", "document is not an array at line 1, column 1"},
      {"[" + good + ",]", "expected a value at line 1, column 67"},
      {"[" + good + "] x", "trailing characters after the value at line 1, column 68"},
      {"[" + good + "", "unexpected end of input at line 1, column 66"},
      {"[\n" + good + ",\n\"ann\"\n]", "entry 2: entry is not an object at line 3, column 1"},
      {R"([{"username": "ann", "password": "s3cretPw"}])", "entry 1: missing member \"token\" at line 1, column 44"},
      {R"([{"username": "ann", "password": 12, "token": "T0kenVal"}])",
       "entry 1: member \"password\" is not a string at line 1, column 34"},
      {R"([{"username": "ann", "password": "s3cretPw", "token": "T0kenVal", "role": "x"}])",
       "entry 1: unknown member \"role\" at line 1, column 67"},
      {R"([{"username": "ann", "username": "bob", "password": "s3cretPw", "token": "T0kenVal"}])",
       "entry 1: duplicate member \"username\" at line 1, column 22"},
      {"[" + good + ",\n {\"username\": \"ann\", \"password\": \"s3cr\xFFtPw\", \"token\": \"T0kenVal\"}]",
       "entry 2: invalid UTF-8 in string at line 2, column 39"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].contents);
    const auto path = Write("bad" + std::to_string(i) + ".json", cases[i].contents);
    const auto loaded = ReadUsersFile(path);
    ASSERT_FALSE(loaded);
    const auto message = loaded.error().Describe(path);
    EXPECT_EQ(message, "users file \"" + path + "\": " + cases[i].fault);
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_EQ(message.find("s3cr"), std::string::npos);
    EXPECT_EQ(message.find("T0ken"), std::string::npos);
  }
}

TEST_F(UsersFileTest, RefusesFilesThatCannotBeRead) {
  const auto missing = (dir_ / "missing.json").string();
  EXPECT_EQ(ReadUsersFile(missing).error().Describe(missing),
            "users file \"" + missing + "\": cannot open: No such file or directory");
  const auto directory = dir_.string();
  EXPECT_EQ(ReadUsersFile(directory).error().Describe(directory),
            "users file \"" + directory + "\": cannot read: Is a directory");
}

}  // namespace
}  // namespace models
