/*
 * Checks SniffContentType against bodies whose media type is known, then checks where a single
 * binary byte is caught and how far into a body the sniffer looks. Each case passes one
 * std::string and compares the type returned. On a mismatch it prints the body, so unprintable
 * bytes show.
 */
#include "internal/http/protocol/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

// The table covers the HTML and XML patterns, which may follow leading whitespace, and the
// signatures that must start at byte 0. It also covers byte-order marks and the fallback that
// tells text from binary.
TEST(SniffContentType, FollowsTheByteRulesThenTheTextTest) {
  const struct {
    // A std::string, so bodies written with the s suffix keep their NUL bytes; a plain literal
    // would end at the first \x00 and test a shorter body.
    std::string body;
    std::string_view type;
  } cases[] = {
      {"dornavelt\n", "text/plain; charset=utf-8"},
      {"[{\"username\":\"a\"}]\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC (0x1B) is text
      {"a\x00b"s, "application/octet-stream"},
      {"a\x0B", "application/octet-stream"},
      {"a\x7F", "text/plain; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<b ", "text/html; charset=utf-8"},
      {"<h1>", "text/html; charset=utf-8"},
      {"<!-- note", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},    // no byte ends the tag
      {"<htmlx>", "text/plain; charset=utf-8"},  // another tag
      {"<br/>", "text/plain; charset=utf-8"},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // no whitespace before binary formats
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm"s, "video/webm"},
      {"wOFF....", "font/woff"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04....", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
  };
  // Every case runs even after one fails, so a single run reports all mismatches.
  for (const auto& c : cases) {
    EXPECT_EQ(SniffContentType(c.body), c.type) << "body " << ::testing::PrintToString(c.body);
  }
}

// A 512-byte body carries one odd byte, placed across every position listed, including both edges
// of the 16-byte blocks.
TEST(SniffContentType, FindsABinaryByteWhereverItStands) {
  // Every place in and around the blocks of sixteen that the text test reads at once.
  for (std::size_t at : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 100u, 496u, 510u, 511u}) {
    // Each of these control bytes alone must turn an otherwise plain body into
    // application/octet-stream; ESC (0x1B) is left out because it counts as text.
    for (const char binary : {'\x00', '\x08', '\x0B', '\x0E', '\x1A', '\x1C', '\x1F'}) {
      // Exactly 512 bytes, so every position listed lies inside the window the sniffer reads.
      std::string body(512, 'a');
      body[at] = binary;
      EXPECT_EQ(SniffContentType(body), "application/octet-stream") << at << " " << int{binary};
    }
    // Control bytes that text holds, and bytes from 0x80 up, which no unsigned comparison
    // may take for small ones.
    std::string body(512, '\xC3');
    // At position 511 only the ESC fits, since there is no room after it for the newline.
    body[at] = '\x1B';
    if (at + 1 < body.size()) body[at + 1] = '\n';
    EXPECT_EQ(SniffContentType(body), "text/plain; charset=utf-8") << at;
  }
  // Embedded OpenType is recognised after 34 bytes of anything.
  EXPECT_EQ(SniffContentType(std::string(34, 'z') + "LP"), "application/vnd.ms-fontobject");
  // The 34 leading bytes are not examined, so brackets lead to the same font type as letters.
  EXPECT_EQ(SniffContentType(std::string(34, '[') + "LP"), "application/vnd.ms-fontobject");
}

// Byte 512 and beyond never change the result, while byte 511 still counts.
TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string body(512, 'a');
  body.push_back('\0');
  // The NUL at index 512 is past the window, so the body is still text.
  EXPECT_EQ(SniffContentType(body), "text/plain; charset=utf-8");
  body[511] = '\0';
  EXPECT_EQ(SniffContentType(body), "application/octet-stream");
}

}  // namespace
}  // namespace http
