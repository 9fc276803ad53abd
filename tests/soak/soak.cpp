// A soak of the service binary over loopback: keep-alive clients send a mix of requests on
// its three routes, some pipelined, and compare every reply byte for byte with the expected
// one, while one client sends garbage and another resets its connections mid-reply. It fails
// on any mismatch, on memory that grows by more than 10 % after the warm-up, and on
// descriptors that do not come back to their idle count.
//   dornavelt_soak SECONDS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/models/user.hpp"
#include "internal/process/cpus.hpp"
#include "tests/support/chunked.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/sanitizers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enough users that the reply listing all of them (about 250 KB) outgrows the socket buffers
// of a client that does not read, and that searches leave their event loop for the job
// threads (from 4,096 users), beside the garbage and the resets.
constexpr int kUsers = 5000;
constexpr int kKeepAliveClients = 4;
constexpr double kRssGrowthLimit = 0.10;
// A sanitizer build on a busy machine answers slowly, and a wrong reply is what counts, not a
// slow one.
constexpr auto kReplyTimeout = e2e::kPatience;

std::string Name(int i) {
  std::string digits = std::to_string(i);
  return "soak.user." + std::string(4 - digits.size(), '0') + digits;
}
std::string Password(int i) { return "Cedar-" + std::to_string(i * 7919 % 10007) + "-Wq"; }
std::string Token(int i) {
  const std::string digits = std::to_string(i);
  return "Tok" + std::string(7 - digits.size(), '0') + digits;
}

std::string Directory() {
  std::string json = "[";
  for (int i = 0; i < kUsers; ++i) {
    if (i != 0) json += ",\n";
    json += R"({"username":")" + Name(i) + R"(","password":")" + Password(i) + R"(","token":")" + Token(i) + "\"}";
  }
  return json + "]\n";
}

// One request and the reply it must get, Date masked. A chunked reply is compared by its
// head and its joined chunks, since where the chunks break is the server's affair.
struct Exchange {
  std::string name;
  std::string request;
  std::string head;
  std::string body;
  bool chunked = false;
  bool head_only = false;  // a HEAD request: the reply ends with its head
};

std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: soak\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Head(std::string_view status, std::string_view fields, std::string_view framing) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) + "Date: <date>\r\n" + std::string(framing) +
         "\r\n";
}

Exchange Plain(std::string name, std::string request, std::string_view status, std::string_view fields,
               std::string body) {
  std::string head = Head(status, fields, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  return {std::move(name), std::move(request), std::move(head), std::move(body)};
}

Exchange Failure(std::string name, std::string request, std::string_view status, std::string_view message) {
  return Plain(std::move(name), std::move(request), status,
               "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
               std::string(message) + "\n");
}

std::string Search(std::string_view term, std::string_view token = Token(7)) {
  return Post("/references", "Authorization: Bearer " + std::string(token) + "\r\n",
              R"({"entity":"users","term":")" + std::string(term) + "\"}");
}

// The references reply for the users first..last.
Exchange Listing(std::string name, std::string_view term, int first, int last) {
  std::string body = "[";
  for (int i = first; i <= last; ++i) {
    if (i != first) body += ',';
    body += R"({"username":")" + Name(i) + R"(","data":")" + models::StoredPassword(Password(i)) + "\"}";
  }
  body += "]\n";
  constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8\r\n";
  if (body.size() <= 2048) return Plain(std::move(name), Search(term), "200 OK", kText, std::move(body));
  return {std::move(name), Search(term), Head("200 OK", kText, "Transfer-Encoding: chunked\r\n"), std::move(body),
          true};
}

std::vector<Exchange> Exchanges() {
  const std::string banner_fields = "Content-Type: text/plain; charset=utf-8\r\n";
  std::vector<Exchange> all = {
      Plain("banner", "GET / HTTP/1.1\r\nHost: soak\r\n\r\n", "200 OK", banner_fields, "dornavelt\n"),
      Plain("banner elsewhere", Post("/soak/elsewhere", "", "ignored"), "200 OK", banner_fields, "dornavelt\n"),
      Failure("login by GET", "GET /login HTTP/1.1\r\nHost: soak\r\n\r\n", "405 Method Not Allowed", "Not Allowed"),
      Failure("wrong password", Post("/login", "", R"({"username":")" + Name(3) + R"(","password":"x"})"),
              "401 Unauthorized", "Login or password incorrect"),
      Failure("login not JSON", Post("/login", "", "{\"username\":"), "400 Bad Request", "Bad Request"),
      Failure("unknown token", Search("", "TokUnknown"), "401 Unauthorized", "Not authorized"),
      Failure("bad term", Search("("), "500 Internal Server Error", "Server Error"),
      Listing("one user", "^soak\\\\.user\\\\.0042$", 42, 42),
      Listing("a hundred users", "^soak\\\\.user\\\\.01", 100, 199),
      Listing("every user", "", 0, kUsers - 1),
  };
  Exchange head = all.front();
  head.name = "banner HEAD";
  head.request = "HEAD / HTTP/1.1\r\nHost: soak\r\n\r\n";
  head.body.clear();
  head.head_only = true;
  all.push_back(std::move(head));
  for (const int i : {0, 1234, kUsers - 1}) {
    const std::string body = R"({"username":")" + Name(i) + R"(","token":")" + Token(i) + "\"}\n";
    all.push_back(Plain("login " + Name(i),
                        Post("/login", "", R"({"username":")" + Name(i) + R"(","password":")" + Password(i) + "\"}"),
                        "200 OK", "Content-Type: application/json\r\n", body));
  }
  return all;
}

bool Matches(const Exchange& exchange, const std::string& raw) {
  const std::string reply = e2e::MaskDate(raw);
  if (!exchange.chunked) return reply == exchange.head + exchange.body;
  if (!reply.starts_with(exchange.head)) return false;
  const auto body = test_support::Dechunk(std::string_view(reply).substr(exchange.head.size()));
  return body.status == test_support::Dechunked::Status::kComplete &&
         body.size == reply.size() - exchange.head.size() && body.body == exchange.body;
}

struct Tally {
  std::atomic<long> replies{0};
  std::atomic<long> mismatches{0};
  std::atomic<long> garbage{0};
  std::atomic<long> resets{0};
  std::mutex report;

  void Mismatch(const std::string& name, const std::string& reply) {
    if (mismatches.fetch_add(1) >= 5) return;  // the first few tell enough
    const std::lock_guard lock(report);
    std::fprintf(stderr, "soak: mismatch on \"%s\": got %zu bytes:\n%.600s\n", name.c_str(), reply.size(),
                 reply.c_str());
  }
};

// Requests one to three at a time on a connection kept for up to a hundred of them. After a
// wrong reply the connection is left, since what follows on it is out of step.
void KeepAlive(int port, const std::vector<Exchange>& exchanges, unsigned seed, Clock::time_point end, Tally& tally) {
  std::mt19937 random(seed);
  while (Clock::now() < end) {
    e2e::Client client(port);
    bool in_step = true;
    for (int sent = 0; in_step && sent < 100 && Clock::now() < end;) {
      std::vector<const Exchange*> batch(1 + random() % 3);
      std::string bytes;
      for (auto& exchange : batch) {
        exchange = &exchanges[random() % exchanges.size()];
        bytes += exchange->request;
      }
      if (!client.Send(bytes)) {
        tally.Mismatch("sending " + batch.front()->name, "");
        break;
      }
      for (const Exchange* exchange : batch) {
        const std::string reply = client.ReadReply(exchange->head_only, kReplyTimeout);
        if (!Matches(*exchange, reply)) {
          tally.Mismatch(exchange->name, reply);
          in_step = false;
          break;
        }
        ++tally.replies;
      }
      sent += static_cast<int>(batch.size());
    }
  }
}

// Bytes that are no request, or a request that goes wrong part way; the connection is left
// when the server closes it or after a short wait (an unfinished head stays open).
void Garbage(int port, unsigned seed, Clock::time_point end, Tally& tally) {
  std::mt19937 random(seed);
  const std::string_view starts[] = {"", "GET / HTTP/1.1\r\n", "POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: ",
                                     "POST /references HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"};
  while (Clock::now() < end) {
    std::string bytes(starts[random() % std::size(starts)]);
    const std::size_t size = 1 + random() % 4096;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(random() % 256);
    e2e::Client client(port);
    client.Send(bytes);
    client.ReadUntilClose(50ms);
    ++tally.garbage;
  }
}

// Asks for two large replies, more than the socket buffers of a client that does not read
// can hold, and resets the connection once the first has begun: the server meets the reset
// while it is writing. Now and then the reset comes in the middle of the request instead.
void Resetting(int port, const Exchange& large, unsigned seed, Clock::time_point end, Tally& tally) {
  std::mt19937 random(seed);
  const std::string pipeline = large.request + large.request;
  while (Clock::now() < end) {
    e2e::Client client(port);
    if (random() % 4 == 0) {
      client.Send(std::string_view(pipeline).substr(0, 40));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    } else {
      client.Send(pipeline);
      client.ReadReply(/*head=*/true, kReplyTimeout);  // waits for the head only
    }
    client.Reset();
    ++tally.resets;
  }
}

// Paid before the warm-up, what each event loop keeps once it has served the largest request
// there is does not show as growth later, however late the traffic first reaches it (the
// later, the busier the machine): the loop's receive buffers on io_uring, each of which
// becomes resident as a receive first fills it, and the buffers its connections share, which
// keep what the largest request took. A connection for each loop (they go to the loops in
// turn) sends bodies of 1 MiB, the most a request may have, more of them than the loop has
// receive buffers.
void PayFixedCosts(int port, unsigned loops, Tally& tally) {
  const Exchange large = Plain("a body of 1 MiB", Post("/soak/elsewhere", "", std::string(1 << 20, 'b')), "200 OK",
                               "Content-Type: text/plain; charset=utf-8\r\n", "dornavelt\n");
  std::vector<std::unique_ptr<e2e::Client>> connections;
  for (unsigned i = 0; i < loops; ++i) connections.push_back(std::make_unique<e2e::Client>(port));
  for (auto& client : connections) {
    for (int i = 0; i < 3; ++i) {
      const std::string reply = client->Send(large.request) ? client->ReadReply(false, kReplyTimeout) : std::string();
      if (!Matches(large, reply)) return tally.Mismatch(large.name, reply);
      ++tally.replies;
    }
  }
}

// The process's resident memory in KiB, or -1.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The descriptor count once it has held still for a second (a close finishes a moment after
// the peer's), or once it is `expected`.
long SettledDescriptors(pid_t pid, long expected = -1) {
  const auto deadline = Clock::now() + e2e::kPatience;
  long last = e2e::DescriptorCount(pid);
  for (int same = 0; same < 20 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const long now = e2e::DescriptorCount(pid);
    same = now == last && (expected < 0 || now == expected) ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  const e2e::TempFile directory(Directory());
  const e2e::Server server(DORNAVELT_BINARY, {{"USERS_FILE", directory.Path()}});
  const std::vector<Exchange> exchanges = Exchanges();
  const Exchange every_user = Listing("every user", "", 0, kUsers - 1);
  const pid_t pid = server.Pid();
  const long idle_descriptors = SettledDescriptors(pid);

  Tally tally;
  PayFixedCosts(server.Port(), process::UsableCpuCount(), tally);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto warm = start + std::max<Clock::duration>(2s, std::chrono::seconds(seconds) / 3);
  std::vector<std::thread> clients;
  for (int i = 0; i < kKeepAliveClients; ++i) {
    clients.emplace_back(KeepAlive, server.Port(), std::cref(exchanges), 1 + i, end, std::ref(tally));
  }
  clients.emplace_back(Garbage, server.Port(), 101, end, std::ref(tally));
  clients.emplace_back(Resetting, server.Port(), std::cref(every_user), 102, end, std::ref(tally));

  // Memory after the warm-up, sampled while the traffic runs. A reply in flight moves RSS by
  // a megabyte either way, so the check compares the typical level of the first half of the
  // samples with that of the second: memory that is kept shows there, passing peaks do not.
  std::this_thread::sleep_until(warm);
  std::vector<long> rss;
  while (Clock::now() + 100ms < end) {
    std::this_thread::sleep_for(100ms);
    rss.push_back(ResidentKiB(pid));
  }
  for (auto& client : clients) client.join();
  const long end_descriptors = SettledDescriptors(pid, idle_descriptors);

  const auto median = [](std::vector<long> samples) {
    if (samples.empty()) return -1L;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  };
  const auto middle = rss.begin() + static_cast<std::ptrdiff_t>(rss.size() / 2);
  const long early = median({rss.begin(), middle});
  const long late = median({middle, rss.end()});
  const double growth = early > 0 ? static_cast<double>(late - early) / static_cast<double>(early) : 1;
  // A sanitizer's allocator keeps freed memory in quarantine: its RSS says nothing here.
  const bool rss_checked = !test_support::kSanitized;
  std::printf(
      "soak: %d s, %ld replies checked, %ld mismatches, %ld garbage connections, %ld resets; RSS after warm-up "
      "%ld KiB, then %ld KiB (%+.1f %%%s), %ld to %ld KiB; descriptors %ld idle, %ld at the end\n",
      seconds, tally.replies.load(), tally.mismatches.load(), tally.garbage.load(), tally.resets.load(), early, late,
      100 * growth, rss_checked ? "" : ", not checked under a sanitizer",
      rss.empty() ? -1 : *std::min_element(rss.begin(), rss.end()),
      rss.empty() ? -1 : *std::max_element(rss.begin(), rss.end()), idle_descriptors, end_descriptors);
  bool ok = tally.mismatches == 0 && tally.replies > 0 && end_descriptors == idle_descriptors;
  if (rss_checked && growth > kRssGrowthLimit) ok = false;
  if (!ok) std::fprintf(stderr, "soak: FAILED\n");
  return ok ? 0 : 1;
}
