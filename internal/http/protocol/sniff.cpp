#include "internal/http/protocol/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "internal/ascii/ascii.hpp"
#include "internal/scan/scan.hpp"

namespace http {
namespace {

constexpr std::size_t kSniffLength = 512;

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// One row of the table. `pattern` is compared byte for byte, or under `mask` where one is
// given. Markup rows skip leading whitespace; HTML rows also ignore ASCII letter case and
// need a space or ">" after the pattern.
struct Signature {
  enum Kind { kBytes, kMarkup, kHtml };
  std::string_view pattern;
  std::string_view type;
  Kind kind = kBytes;
  std::string_view mask = {};
  std::size_t from = 0;  // the bytes before this one are masked out whole
};

// `data` starts at the body's first byte for byte rows, past the leading whitespace for
// markup and HTML rows.
bool Matches(const Signature& s, std::string_view data) {
  const bool html = s.kind == Signature::kHtml;
  if (data.size() < s.pattern.size() + (html ? 1 : 0)) return false;
  for (std::size_t i = s.from; i < s.pattern.size(); ++i) {
    const char c = html ? ascii::Upper(data[i]) : data[i];
    const char mask = s.mask.empty() ? '\xFF' : s.mask[i];
    if ((c & mask) != s.pattern[i]) return false;
  }
  return !html || data[s.pattern.size()] == ' ' || data[s.pattern.size()] == '>';
}

constexpr std::string_view operator""_b(const char* text, std::size_t size) { return {text, size}; }

constexpr Signature Html(std::string_view upper_pattern) {
  return {upper_pattern, "text/html; charset=utf-8", Signature::kHtml};
}

constexpr std::string_view kMaskRiff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b;
constexpr std::string_view kMaskBom = "\xFF\xFF\x00\x00"_b;

// In the order of the standard: markup and documents, byte-order marks, then binary formats.
const std::array kSignatures{
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Signature{"<!--", "text/html; charset=utf-8", Signature::kMarkup},
    Signature{"<?xml", "text/xml; charset=utf-8", Signature::kMarkup},
    Signature{"%PDF-", "application/pdf"},
    Signature{"%!PS-Adobe-", "application/postscript"},
    Signature{"\xFE\xFF\x00\x00"_b, "text/plain; charset=utf-16be", Signature::kBytes, kMaskBom},
    Signature{"\xFF\xFE\x00\x00"_b, "text/plain; charset=utf-16le", Signature::kBytes, kMaskBom},
    Signature{"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    // Images.
    Signature{"\x00\x00\x01\x00"_b, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"_b, "image/x-icon"},
    Signature{"BM", "image/bmp"},
    Signature{"GIF87a", "image/gif"},
    Signature{"GIF89a", "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"_b, "image/webp", Signature::kBytes,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b},
    Signature{"\x89PNG\r\n\x1A\n", "image/png"},
    Signature{"\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video.
    Signature{"FORM\0\0\0\0AIFF"_b, "audio/aiff", Signature::kBytes, kMaskRiff},
    Signature{"ID3", "audio/mpeg"},
    Signature{"OggS\x00"_b, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"_b, "audio/midi"},
    Signature{"RIFF\0\0\0\0AVI "_b, "video/avi", Signature::kBytes, kMaskRiff},
    Signature{"RIFF\0\0\0\0WAVE"_b, "audio/wave", Signature::kBytes, kMaskRiff},
    // Fonts.
    // Embedded OpenType: "LP" after 34 bytes of anything.
    Signature{std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
              "application/vnd.ms-fontobject", Signature::kBytes,
              std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36), 34},
    Signature{"\x00\x01\x00\x00"_b, "font/ttf"},
    Signature{"OTTO", "font/otf"},
    Signature{"ttcf", "font/collection"},
    Signature{"wOFF", "font/woff"},
    Signature{"wOF2", "font/woff2"},
    // Archives.
    Signature{"\x1F\x8B\x08", "application/x-gzip"},
    Signature{"PK\x03\x04", "application/zip"},
    Signature{"Rar!\x1A\x07", "application/x-rar-compressed"},
};

std::uint32_t BigEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// An "ftyp" box whose major or a compatible brand starts with "mp4".
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t box = BigEndian32(d);
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element, within the first 38 bytes, says "webm".
bool IsWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    if (d.substr(at, 2) != "\x42\x82") continue;
    at += 2;
    if (at >= d.size()) break;
    // The element size is a variable-length integer: its leading zero bits give its length.
    std::size_t length = 1;
    for (unsigned mask = 0x80; length < 8 && (static_cast<unsigned char>(d[at]) & mask) == 0; mask >>= 1) ++length;
    at += length;
    if (at + 4 > d.size()) break;
    if (d.substr(at, 4) == "webm") return true;
  }
  return false;
}

// The byte rows that a body's first byte can begin, in table order: the body is compared
// with these alone. Every markup row begins with '<'.
const auto kByFirstByte = [] {
  std::array<std::vector<const Signature*>, 256> rows;
  for (const Signature& signature : kSignatures) {
    if (signature.kind != Signature::kBytes) continue;
    const auto first = static_cast<unsigned char>(signature.pattern[0]);
    const auto mask = static_cast<unsigned char>(signature.mask.empty() ? 0xFF : signature.mask[0]);
    for (unsigned byte = 0; byte < 256; ++byte) {
      if ((byte & mask) == first) rows[byte].push_back(&signature);
    }
  }
  return rows;
}();

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);
  if (data.empty()) return "text/plain; charset=utf-8";
  const std::size_t text = static_cast<std::size_t>(
      std::find_if_not(data.begin(), data.end(), [](char c) { return IsWhitespace(static_cast<unsigned char>(c)); }) -
      data.begin());
  if (text < data.size() && data[text] == '<') {
    for (const Signature& signature : kSignatures) {
      if (signature.kind != Signature::kBytes && Matches(signature, data.substr(text))) return signature.type;
    }
  }
  for (const Signature* signature : kByFirstByte[static_cast<unsigned char>(data[0])]) {
    if (Matches(*signature, data)) return signature->type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  return scan::native::HasBinaryByte(data) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
