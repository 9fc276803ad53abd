#pragma once

namespace process {

// SIGTERM, SIGINT and SIGHUP end the process at once, as their default action does,
// wherever it runs. Called first thing in main, before any thread starts:
//   - SIGTERM gets its default action back and is unblocked, should the parent have left
//     it ignored or blocked (both outlive exec). SIGINT and SIGHUP keep what the parent
//     chose: a shell ignores them for background jobs on purpose.
//   - As the first process of a PID namespace (a container's PID 1), the kernel delivers
//     no signal whose action is the default, so a runtime's SIGTERM would wait for its
//     SIGKILL. There each of the three, unless ignored, gets a handler that ends the
//     process with status 128 + the signal's number, what a shell and the runtimes report
//     for a process the signal ended (143 for SIGTERM).
// Nothing is drained and nothing is written either way: requests in flight are cut off.
void KeepDefaultTermination() noexcept;

}  // namespace process
