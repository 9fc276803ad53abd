#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/http/routing/router.hpp"
#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/serve_error.hpp"

namespace http {

// Listens on `port` on every interface and serves each connection through `router`, on
// one event loop per CPU the process may use. Accept failures for temporary reasons are
// retried after a pause that grows from 5 ms to 1 s, with one line on standard error each.
// Returns only when start-up cannot have its loops, their threads or the listener, or when
// accepting fails for good, with that failure. Memory that runs out fails
// the one request or connection that needed it, never the service. What unfinished requests
// hold beyond each connection's allowance comes from `budget`, kRequestBudget by default.
// `serving`, when set, is called once, on one of the loops' threads, as soon as the listener
// is open and every loop runs; it must not throw.
[[nodiscard]] ServeError ListenAndServe(std::string_view port, const Router& router, MemoryBudget& budget,
                                        const std::function<void()>& serving = {});
[[nodiscard]] ServeError ListenAndServe(std::string_view port, const Router& router,
                                        const std::function<void()>& serving = {});

}  // namespace http
