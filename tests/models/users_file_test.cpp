/*
 * Tests ReadUsersFile, which turns a JSON array of entries holding a username, password and token
 * into a directory, or into an error. That error's Describe(path) gives one line naming the file,
 * the entry and the fault. Each test writes files into its own temporary directory and reads them
 * back. The cases cover order and duplicates, malformed documents with their line and column,
 * paths that are not regular files, and the size limit, including how little of a file at the
 * limit is read.
 */
#include "internal/models/users_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // directories; TearDown removes everything.
    dir_ = fs::temp_directory_path() / ("users_file_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) const {
    const auto path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned; binary mode keeps the bytes exactly as written.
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
  ASSERT_EQ(loaded->Size(), 3u);
  const auto entry = [&](std::size_t i) { return loaded->Entry(i); };
  EXPECT_EQ(entry(0).Username, "ann");
  // Passwords are in stored form, as in the directory: abc becomes hij, and xyz wraps around to
  // efg.
  EXPECT_EQ(entry(0).Password, "hij");
  EXPECT_EQ(entry(0).Token, "t1");
  EXPECT_EQ(entry(1).Username,
            "b\xC3\xA9"
            "a");
  EXPECT_EQ(entry(1).Password, "efg");
  EXPECT_EQ(entry(1).Token, "t2");
  EXPECT_EQ(entry(2).Token, "t1");  // duplicates are kept
  // GetToken takes the plain password and finds the first ann entry.
  EXPECT_EQ(*loaded->GetToken("ann", "abc"), "t1");
}

TEST_F(UsersFileTest, AnEmptyArrayIsAnEmptyDirectory) {
  const auto loaded = ReadUsersFile(Write("users.json", "[]"));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Empty());
}

struct BadFile {
  std::string contents;
  std::string fault;  // what follows the file's name in the message
};

TEST_F(UsersFileTest, RefusesBadFilesWithOneLineNamingFileEntryAndFault) {
  // The secrets in these files must never show up in a message.
  const std::string good = R"({"username": "ann", "password": "s3cretPw", "token": "T0kenVal"})";
  // Lines and columns count bytes from 1, and the column points at the fault. The good entry is 64
  // bytes long, so in [good,] the ] stands at column 67 and in [good the input ends at column 66.
  // A missing member is reported at the object's closing brace (column 44), a duplicate key at its
  // own start (column 22), and invalid UTF-8 at the bad byte.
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

TEST_F(UsersFileTest, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  const auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it must not wait for one
  // Open and read failures end with the system's error text, while a fifo or a device is refused
  // as not a regular file.
  const struct {
    std::string path;
    std::string fault;
  } cases[] = {
      {(dir_ / "missing.json").string(), "cannot open: No such file or directory"},
      {dir_.string(), "cannot read: Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadUsersFile(c.path).error().Describe(c.path), "users file \"" + c.path + "\": " + c.fault);
  }
}

// How many of the file's pages the system holds in memory: those somebody has read.
std::size_t ResidentPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  void* const view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // One byte per 4096-byte page, rounded up, so a 4097-byte file needs two; mincore sets the low
  // bit of each byte whose page is held in memory.
  std::vector<unsigned char> pages((size + 4095) / 4096);
  ::mincore(view, size, pages.data());
  ::munmap(view, size);
  ::close(fd);
  return static_cast<std::size_t>(std::ranges::count_if(pages, [](unsigned char page) { return page & 1; }));
}

TEST_F(UsersFileTest, BoundsTheSizeAndStopsReadingAtTheFault) {
  // Sparse files: the size is there, the disk blocks are not.
  const auto over = Write("over.json", "");
  // The file is one byte past kMaxUsersFileBytes, and the message gives both its size, 1073741825,
  // and the limit.
  fs::resize_file(over, kMaxUsersFileBytes + 1);
  EXPECT_EQ(ReadUsersFile(over).error().Describe(over),
            "users file \"" + over + "\": too large: 1073741825 bytes (at most 1073741824)");

  const auto at_bound = Write("bound.json", "x");
  fs::resize_file(at_bound, kMaxUsersFileBytes);
  // At the limit, the x at column 1 is no JSON value, so the read fails there; the check that
  // follows allows fewer than 1073741824/4096/16 = 16384 resident pages.
  EXPECT_EQ(ReadUsersFile(at_bound).error().Describe(at_bound),
            "users file \"" + at_bound + "\": expected a value at line 1, column 1");
  // Read ahead may bring in a few MiB past the fault, never the whole GiB.
  EXPECT_LT(ResidentPages(at_bound), kMaxUsersFileBytes / 4096 / 16);
}

}  // namespace
}  // namespace models
