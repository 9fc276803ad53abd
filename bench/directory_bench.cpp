// The directory's walks in-process, beside the floor of each: one pass over the bytes the walk
// has to read (memchr for a byte that is not there), on one thread and on every thread the
// process may use. bench/run.py drives it; it prints one JSON object per line.
//
//   directory_bench --users-file FILE --login-name N --login-password P [--repeat R]
//                   [--term T]... [--hard-term T]...
//
// Each walk runs R times after one unmeasured run; the figures are the median and the least.
// For every term it also gives the peak of the heap while the pattern compiles and while the
// walk runs (this binary counts what operator new hands out), and the pattern's budget.
#include <malloc.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "internal/models/pattern.hpp"
#include "internal/models/user.hpp"
#include "internal/models/users_file.hpp"
#include "internal/process/cpus.hpp"
#include "internal/process/worker_pool.hpp"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::uintptr_t> scanned{0};  // keeps the passes from being optimised away
std::atomic<std::int64_t> peak_bytes{0};

void Count(std::int64_t delta) {
  const std::int64_t now = live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  for (std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
       now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed);) {
  }
}

// Heap growth above what was live when it started.
class HeapPeak {
 public:
  HeapPeak() : base_(live_bytes.load()) { peak_bytes.store(base_); }
  std::int64_t Bytes() const { return peak_bytes.load() - base_; }

 private:
  std::int64_t base_;
};

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "directory_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Timing {
  double median_ms = 0;
  double least_ms = 0;
};

Timing Time(std::size_t repeat, const std::function<void()>& run) {
  run();
  std::vector<double> samples;
  for (std::size_t i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    run();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

// One pass over `bytes`, split into `threads` ranges run at once by threads that wait for
// work as the walks' do.
void Pass(std::string_view bytes, unsigned threads) {
  static process::WorkerPool pool(process::UsableCpuCount() - 1);
  const auto scan = [bytes, threads](unsigned part) {
    const std::size_t size = (bytes.size() + threads - 1) / threads;
    const std::size_t begin = std::min(bytes.size(), part * size);
    const std::size_t end = std::min(bytes.size(), begin + size);
    // Valid UTF-8 holds no 0xFF, so over texts this is one memchr; offsets may hold a few.
    const char* at = bytes.data() + begin;
    const char* const stop = bytes.data() + end;
    while (at < stop) {
      const void* const found = std::memchr(at, 0xFF, static_cast<std::size_t>(stop - at));
      if (found == nullptr) break;
      at = static_cast<const char*>(found) + 1;
    }
    scanned.fetch_add(reinterpret_cast<std::uintptr_t>(at), std::memory_order_relaxed);
  };
  if (threads == 1) return scan(0);
  pool.Run(threads, [&](std::size_t part) { scan(static_cast<unsigned>(part)); });
}

std::string_view Bytes(const models::Users::Field& field) { return field.bytes; }
std::string_view Bytes(std::span<const std::uint32_t> starts) {
  return {reinterpret_cast<const char*>(starts.data()), starts.size_bytes()};
}

// The floor of a walk that reads these runs of bytes: one pass over each.
std::string Floor(const std::vector<std::string_view>& runs, std::size_t repeat, unsigned threads) {
  const auto pass = [&](unsigned over) {
    for (const auto run : runs) Pass(run, over);
  };
  const auto one = Time(repeat, [&] { pass(1); });
  const auto all = Time(repeat, [&] { pass(threads); });
  std::size_t bytes = 0;
  for (const auto run : runs) bytes += run.size();
  std::ostringstream out;
  out << R"({"bytes":)" << bytes << R"(,"one_thread_ms":)" << one.median_ms << R"(,"all_threads_ms":)" << all.median_ms
      << "}";
  return out.str();
}

// A field's offsets and texts.
std::vector<std::string_view> Runs(const models::Users::Field& field) { return {Bytes(field.starts), Bytes(field)}; }

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Figures(const Timing& t) {
  std::ostringstream out;
  out << R"("median_ms":)" << t.median_ms << R"(,"least_ms":)" << t.least_ms;
  return out.str();
}

void MeasureTerm(const models::Users& users, const std::string& term, const std::string& kind, std::size_t repeat) {
  std::int64_t compile_peak = 0;
  std::int64_t budget = 0;
  int program = 0;
  double compile_ms = 0;
  {
    const HeapPeak peak;
    const auto start = Clock::now();
    auto compiled = models::CompilePattern(term);
    if (!compiled) Fail("term " + term + " does not compile: " + compiled.error().message());
    const auto pattern = models::RoomyPattern(std::move(*compiled));
    compile_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    compile_peak = peak.Bytes();
    budget = pattern->options().max_mem();
    program = pattern->ProgramSize();
  }
  std::int64_t walk_peak = 0;
  std::size_t matches = 0;
  {
    const HeapPeak peak;
    const auto found = users.Matches(term);
    walk_peak = peak.Bytes();
    matches = found ? found->size() : 0;
  }
  const auto timing = Time(repeat, [&] {
    if (!users.Matches(term)) Fail("search failed");
  });
  const auto shape = models::ShapeOf(term);
  std::ostringstream out;
  out << R"({"kind":)" << Quoted(kind) << R"(,"term":)" << Quoted(term) << "," << Figures(timing) << R"(,"matches":)"
      << matches << R"(,"compile_ms":)" << compile_ms << R"(,"program":)" << program << R"(,"budget":)" << budget
      << R"(,"compile_peak_bytes":)" << compile_peak << R"(,"walk_peak_bytes":)" << walk_peak << R"(,"shortest":)"
      << shape.shortest << "}";
  Print(out.str());
}

}  // namespace

void* operator new(std::size_t size) {
  void* const block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  Count(static_cast<std::int64_t>(malloc_usable_size(block)));
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  Count(-static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

int main(int argc, char** argv) {
  std::string file;
  std::string login_name;
  std::string login_password;
  std::size_t repeat = 10;
  std::vector<std::pair<std::string, std::string>> terms;  // kind, term
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Fail(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--users-file") {
      file = value;
    } else if (name == "--login-name") {
      login_name = value;
    } else if (name == "--login-password") {
      login_password = value;
    } else if (name == "--repeat") {
      repeat = std::max<std::size_t>(1, std::strtoull(value.c_str(), nullptr, 10));
    } else if (name == "--term") {
      terms.emplace_back("search", value);
    } else if (name == "--hard-term") {
      terms.emplace_back("hard", value);
    } else {
      Fail("unknown option " + name);
    }
  }
  if (file.empty()) Fail("--users-file is required");
  const std::int64_t before = live_bytes.load();
  const auto start = Clock::now();
  auto loaded = models::ReadUsersFile(file);
  if (!loaded) Fail(loaded.error().Describe(file));
  const models::Users users = std::move(*loaded);
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const unsigned threads = process::UsableCpuCount();
  {
    std::ostringstream out;
    out << R"({"kind":"directory","users":)" << users.Size() << R"(,"load_ms":)" << load_ms << R"(,"held_bytes":)"
        << users.HeldBytes() << R"(,"heap_bytes":)" << live_bytes.load() - before << R"(,"threads":)" << threads
        << R"(,"walk_threads":)" << process::WorkerPool::Shared().Threads() << R"(,"floor_names":)"
        << Floor(Runs(users.Names()), repeat, threads) << R"(,"floor_tokens":)"
        << Floor(Runs(users.Tokens()), repeat, threads) << R"(,"floor_login":)"
        << Floor({Bytes(users.NameTags())}, repeat, threads) << "}";
    Print(out.str());
  }
  {
    const auto login = Time(repeat, [&] {
      if (!users.GetToken(login_name, login_password)) Fail("the login fails");
    });
    const auto nobody = Time(repeat, [&] {
      if (users.IsAuthorized("no-such-token")) Fail("a token nobody holds is taken");
    });
    Print(R"({"kind":"login_last",)" + Figures(login) + "}");
    Print(R"({"kind":"token_nobody",)" + Figures(nobody) + "}");
  }
  for (const auto& [kind, term] : terms) MeasureTerm(users, term, kind, repeat);
  return 0;
}
