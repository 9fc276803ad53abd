#pragma once

#include <string>
#include <string_view>

namespace http {

// The clean form of a percent-encoded path: rooted, repeated slashes collapsed, "."
// segments dropped, each ".." removing the segment before it (never above the root), a
// trailing slash kept. An empty path is "/".
std::string CleanPath(std::string_view path);

// Whether `path` names `pattern` when the two are compared segment by segment, each
// segment of `path` percent-decoded ("/%6Cogin" names "/login"; "/a%2Fb" is one segment
// and does not name "/a/b").
bool PathNames(std::string_view path, std::string_view pattern);

}  // namespace http
