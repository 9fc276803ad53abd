#pragma once

#include "internal/http/routing/router.hpp"

namespace http::testing {

// The service's route table with markers in place of the endpoints, plus routes that only
// tests have:
//   "/"            the banner
//   "/login"       writes "login\n"
//   "/references"  writes "references\n"
//   "/echo"        writes "<method> <Complete|Cut|Broken> <body size>\n" and the body
//   "/bytes?n=N"   writes N bytes of "a" in one write
//   "/throw"       writes a little, then throws std::bad_alloc
//   "/later/echo", "/later/bytes", "/later/throw"
//                  what "/echo", "/bytes" and "/throw" do, done off the event loop
//                  (ResponseWriter::Defer)
//   "/slow?ms=N"   off the event loop: writes "slow\n" after N ms, or nothing once stopped
//   "/hold"        off the event loop: writes "held\n" once "/release" has been asked for, or
//                  nothing once stopped
//   "/release"     lets every "/hold" go on, from now on
//   "/begun"       how many "/slow" and "/hold" works have begun, as "N\n"
//   "/stopped"     how many of them were stopped early, as "N\n"
Router MakeTestRouter();

// What "/stopped" tells, for a test that runs the routes in its own process.
int StoppedWorks();

}  // namespace http::testing
