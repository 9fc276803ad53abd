// The request path without sockets: parse, route and frame banner requests.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/handlers/banner.hpp"
#include "internal/http/protocol/conversation.hpp"
#include "internal/http/protocol/loop_storage.hpp"
#include "internal/http/routing/router.hpp"

namespace {

constexpr std::string_view kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

const http::Router& BannerRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.Handle("/", handlers::Banner);
    return r;
  }();
  return router;
}

// Requests that arrive together (the argument: how many) are answered into one output buffer.
void BannerRequests(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string input;
  for (std::size_t i = 0; i < count; ++i) input.append(kRequest);
  http::LoopStorage loop;
  http::Conversation conversation(BannerRouter(), loop);
  std::string output;
  for (auto _ : state) {
    output.clear();
    benchmark::DoNotOptimize(conversation.Receive(input, output));
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BannerRequests)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
