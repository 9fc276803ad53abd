/*
 * Builds the router the HTTP tests serve. Some handlers write fixed text, echo the request, write
 * a requested number of bytes, or throw part-way through a reply. Others defer work off the event
 * loop and count, in shared atomics, how many deferred works began and how many stopped early.
 */
#include "tests/http/test_routes.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "internal/handlers/banner.hpp"
#include "internal/http/routing/target.hpp"

namespace http::testing {
namespace {

void Login(ResponseWriter& writer, const Request&) { writer.Write("login\n"); }

void References(ResponseWriter& writer, const Request&) { writer.Write("references\n"); }

void Echo(ResponseWriter& writer, const Request& request) {
  // Indexed by the numeric value of the body's End(), in that order: 0 Complete, 1 Cut, 2 Broken.
  static constexpr const char* kEnds[] = {"Complete", "Cut", "Broken"};
  const std::string_view body = request.Body().Bytes();
  // For example, a POST with a five-byte complete body yields "POST Complete 5\n" followed by the
  // body.
  writer.Write(std::string(request.Method()) + " " + kEnds[static_cast<int>(request.Body().End())] + " " +
               std::to_string(body.size()) + "\n");
  writer.Write(body);
}

void Bytes(ResponseWriter& writer, const Request& request) {
  const std::string_view query = request.Query();
  std::size_t size = 0;
  // For example, "n=3" writes "aaa" and "n=3&x" also gives 3, because parsing stops at '&'. A
  // missing or unparsable count leaves 0 and an empty body.
  if (query.starts_with("n=")) std::from_chars(query.data() + 2, query.data() + query.size(), size);
  writer.Write(std::string(size, 'a'));
}

// A handler that runs out of memory half-way through its reply.
void Throw(ResponseWriter& writer, const Request&) {
  writer.Write("partial");
  // The thrown bad_alloc leaves "partial" already written.
  throw std::bad_alloc();
}

// Shared by every request for the whole process and touched off the event loop, hence atomic.
// Nothing here resets them.
std::atomic<int> begun_works{0};
std::atomic<int> stopped_works{0};
std::atomic<bool> released{false};

// Off the event loop: waits until `done` says so, then writes `text`; or writes nothing once
// stopped.
void Wait(ResponseWriter& writer, std::string text, std::function<bool()> done) {
  writer.Defer(
      [text = std::move(text), done = std::move(done)](ResponseWriter& later, const Request&, std::stop_token stop) {
        ++begun_works;
        // Checks once a millisecond, and gives up without writing as soon as a stop is requested.
        while (!done()) {
          if (stop.stop_requested()) {
            ++stopped_works;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        later.Write(text);
      });
}

void Slow(ResponseWriter& writer, const Request& request) {
  const std::string_view query = request.Query();
  int ms = 0;
  // A missing or unparsable "ms=" leaves 0, so the deferred work writes at once.
  if (query.starts_with("ms=")) std::from_chars(query.data() + 3, query.data() + query.size(), ms);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Wait(writer, "slow\n", [end] { return std::chrono::steady_clock::now() >= end; });
}

void Hold(ResponseWriter& writer, const Request&) {
  // Finishes only after some request reaches /release.
  Wait(writer, "held\n", [] { return released.load(); });
}

void Release(ResponseWriter& writer, const Request&) {
  // Stays set, so every later /hold finishes at once.
  released = true;
  writer.Write("released\n");
}

void Begun(ResponseWriter& writer, const Request&) { writer.Write(std::to_string(begun_works) + "\n"); }

// `handler`, its work done off the event loop.
Handler Later(Handler handler) {
  // The handler runs unchanged, but inside deferred work on the same request, with the stop token
  // ignored.
  return [handler](ResponseWriter& writer, const Request&) {
    writer.Defer([handler](ResponseWriter& later, const Request& same, std::stop_token) { handler(later, same); });
  };
}

void Stopped(ResponseWriter& writer, const Request&) { writer.Write(std::to_string(stopped_works) + "\n"); }

}  // namespace

int StoppedWorks() { return stopped_works; }

// Paths match the handlers above; "/later/..." runs the same handler deferred.
Router MakeTestRouter() {
  Router router;
  router.Handle("/", handlers::Banner);
  router.Handle("/login", Login);
  router.Handle("/references", References);
  router.Handle("/echo", Echo);
  router.Handle("/bytes", Bytes);
  router.Handle("/throw", Throw);
  router.Handle("/slow", Slow);
  router.Handle("/later/echo", Later(Echo));
  router.Handle("/later/bytes", Later(Bytes));
  router.Handle("/later/throw", Later(Throw));
  router.Handle("/hold", Hold);
  router.Handle("/release", Release);
  router.Handle("/begun", Begun);
  router.Handle("/stopped", Stopped);
  return router;
}

}  // namespace http::testing
