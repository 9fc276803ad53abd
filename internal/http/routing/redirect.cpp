/*
 * Builds a 301 reply: a Location of the path and any query, with high bytes escaped, and for GET
 * and HEAD an HTML link to it.
 */
#include "internal/http/routing/redirect.hpp"

#include <string>

namespace http {
namespace {

void AppendEscapingHighBytes(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII bytes, including "%" and any escapes already present, are copied as they are.
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: byte 0xC3 gives "%C3".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

void Redirect(ResponseWriter& writer, std::string_view method, std::string_view path, std::string_view query) {
  std::string location;
  AppendEscapingHighBytes(location, path);
  if (!query.empty()) {
    location.push_back('?');
    AppendEscapingHighBytes(location, query);
  }
  writer.Headers().Set("Location", location);
  const bool with_link = method == "GET" || method == "HEAD";
  // Headers go in before SetStatus, since fixing the status freezes them.
  if (with_link) writer.Headers().Set("Content-Type", "text/html; charset=utf-8");
  writer.SetStatus(301);
  if (!with_link) return;
  std::string body = "<a href=\"";
  // The location is escaped again for the attribute, so a quote in the path cannot end the href.
  AppendHtmlEscaped(body, location);
  body.append("\">Moved Permanently</a>.\n");
  writer.Write(body);
}

}  // namespace http
