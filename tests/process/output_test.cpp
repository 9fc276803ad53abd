/*
 * Tests two helpers. The first decides whether a descriptor is the stream named by a
 * "device:inode" value. The second prefixes every line of a text with a "<n>" priority tag.
 * StreamName builds that value for a descriptor from fstat.
 */
#include "internal/process/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Joins st_dev and st_ino in decimal with a colon between them.
std::string StreamName(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(JournalStream, OnlyTheFileThatTheVariableNames) {
  int journal[2];
  int other[2];
  ASSERT_EQ(::pipe2(journal, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  // The name comes from the write end of one pipe. Its device part is reused below to build
  // malformed values.
  const std::string name = StreamName(journal[1]);
  const std::string device = name.substr(0, name.find(':'));

  EXPECT_TRUE(process::IsJournalStream(journal[1], name.c_str()));
  // Another pipe has a different inode, so its descriptor does not match.
  EXPECT_FALSE(process::IsJournalStream(other[1], name.c_str()));  // left over from a parent
  EXPECT_FALSE(process::IsJournalStream(journal[1], nullptr));
  // Covers an empty value, a device alone, a device with a colon, an inode with no device,
  // trailing junk, an extra field and a leading sign. Each must be rejected.
  for (const std::string& malformed :
       {std::string(), device, device + ":", name.substr(name.find(':')), name + "x", name + ":1", "+" + name}) {
    EXPECT_FALSE(process::IsJournalStream(journal[1], malformed.c_str())) << malformed;
  }
  for (const int fd : {journal[0], journal[1], other[0], other[1]}) ::close(fd);
}

TEST(JournalStream, EachLineGetsThePriority) {
  EXPECT_EQ(process::WithPriority("panic: listen tcp :80: bind: permission denied\n", 3),
            "<3>panic: listen tcp :80: bind: permission denied\n");
  // Every line gets its own tag, a last line without a newline is still tagged, and empty text
  // stays empty.
  EXPECT_EQ(process::WithPriority("one\ntwo\n", 3), "<3>one\n<3>two\n");
  EXPECT_EQ(process::WithPriority("no newline", 4), "<4>no newline");
  EXPECT_EQ(process::WithPriority("", 3), "");
}

}  // namespace
