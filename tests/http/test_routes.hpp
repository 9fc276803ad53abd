#pragma once

#include "internal/http/router.hpp"

namespace http::testing {

// The service's route table with markers in place of the endpoints, plus routes that only
// tests have:
//   "/"            the banner
//   "/login"       writes "login\n"
//   "/references"  writes "references\n"
//   "/echo"        writes "<method> <Complete|Cut|Broken> <body size>\n" and the body
//   "/bytes?n=N"   writes N bytes of "a" in one write
//   "/throw"       writes a little, then throws std::bad_alloc
Router MakeTestRouter();

}  // namespace http::testing
