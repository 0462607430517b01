// The agent access server under hostile load, as a local process and a careless client would put it
// under: the real server (the headless host of the desktop program's agent access) in a process of
// its own with the descriptor limit of a default desktop session, while 1,100 connections sit idle,
// 50 send nearly all of a 4 MiB body without a token and stall, deep bodies arrive and a client
// never reads its answers. A well-behaved client keeps calling a tool meanwhile. A second attack, on two
// cores, floods the server with requests of a wrong token that promise a huge body and never read,
// while new clients keep arriving. The figures are printed; the assertions hold the bounds stated below.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"
#include "tests/support/private_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stated bounds.
constexpr auto kAnswerBound = 2s;             // every answer to the well-behaved client
// Growth over the baseline taken after the warm-up calls, 64 MiB. The stalled bodies alone come to
// nearly 200 MiB (50 times 4 MiB), so a server that stored them all would break this bound.
constexpr long kMemoryGrowthBoundKb = 64 * 1024;   // resident memory at the peak of the attack
// Measured against the same baseline, after the server has closed the attack's sockets.
constexpr long kMemoryReturnBoundKb = 16 * 1024;   // resident memory once the attack has gone
constexpr auto kStopBound = 10s;              // from the end of standard input to the exit
// Set as both the soft and the hard limit of the server process, so the server cannot simply raise
// it again.
constexpr rlim_t kDesktopDescriptorLimit = 1024;

// More than the server has descriptors for, so it cannot hold all of these at once.
constexpr int kIdleConnections = 1100;
constexpr int kStalledBodies = 50;
constexpr auto kAttack = 20s;

// Reads the resident size in kB from /proc. For "VmRSS:   20480 kB" the part after the colon goes
// to stol, which skips the blanks and stops before the unit, giving 20480. The result is -1 when
// the file or the line is missing.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The sockets a process holds open.
int open_sockets(pid_t pid) {
  int n = 0;
  // With an error code the iterator does not throw: a process whose folder cannot be opened counts
  // as holding no sockets.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and the reading of its link; such an entry is
    // skipped and the count goes on.
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Waits, at most a minute, until the process holds no more than `count` sockets: the connections
// that clients closed are closed on its side too.
bool sockets_back_to(pid_t pid, int count) {
  const auto until = Clock::now() + 60s;
  // Polls because the server notices a client's close in its own time, not at the moment the
  // client closes.
  while (open_sockets(pid) > count) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Owns one descriptor, with -1 for none. Declaring the moves rules out copies, so no descriptor is
// closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1. Otherwise its destructor would close a number that now belongs to
  // this object.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes the descriptor held so far, so that assigning a new connection to a used slot does
      // not leak the old one.
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Opens a blocking connection to the loopback address. On failure the caller gets an empty Fd and
// must check for it; a socket already made is closed by its destructor. Close-on-exec keeps it out
// of a server started later.
Fd connect_to(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return Fd();
  // Without this, small writes could be held back to be joined with later ones, which would
  // distort the measured latencies.
  const int on = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// Blocks until everything is handed to the kernel, carrying on after a short write. MSG_NOSIGNAL
// turns a connection closed by the server into a false result; otherwise SIGPIPE would end the
// whole test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One whole answer with a content length or a chunked body, read within `limit`.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Returns nothing when the time runs out, the connection closes early or a read fails. The
// deadline is fixed at the start, so an answer that trickles in cannot stretch the limit.
std::optional<Answer> read_answer(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string data;
  // Waits for input once and appends what one read brings to `data`; false ends the whole answer.
  auto fill = [&]() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    // The check for time left comes first because poll takes a negative timeout as a wait without
    // end.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  // Searches all of `data` again after each read, since the blank line may be split between two
  // reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Answer answer;
  answer.head = data.substr(0, head_end);
  // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 200 OK" gives
  // 200.
  answer.status = std::atoi(answer.head.c_str() + 9);
  // The read that completed the head may already have brought part of the body; the 4 skips the
  // blank line itself.
  std::string rest = data.substr(head_end + 4);
  std::string lower = answer.head;
  // Header names may come in any case, so the search runs on a lowered copy while the head keeps
  // its spelling.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    // 15 is the length of "content-length:"; stoul skips the blank after it.
    const std::size_t length = std::stoul(lower.substr(at + 15));
    while (rest.size() < length) {
      // `fill` appends to `data`, so only what lies beyond the old size is new and belongs in
      // `rest`.
      const auto before = data.size();
      if (!fill()) return std::nullopt;
      rest += data.substr(before);
    }
    answer.body = rest.substr(0, length);
    return answer;
  }
  // Chunked: read to the last chunk.
  while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n")) {
    const auto before = data.size();
    if (!fill()) return std::nullopt;
    rest += data.substr(before);
  }
  // The chunk sizes stay in the text, so callers search a chunked body for a substring and do not
  // parse it.
  answer.body = rest;
  return answer;
}

// Runs the real server as a child process with a home of its own. The constructor starts it and
// waits for its endpoint file, which gives the port and token; a port still 0 afterwards means
// that it never appeared. Closing the child's standard input asks it to end, and the destructor
// kills it if stop() has not seen it exit, also when an assertion leaves the test early.
class Server {
 public:
  Server() {
    home_.create_folders();
    const auto mcp = home_.data() / std::string(velquin::build::identifier) / "mcp";
    fs::create_directories(mcp);
    // The temporary stream is closed at the end of this statement, so the settings are written out
    // before the server is started.
    std::ofstream(mcp / "settings.json") << R"({"enabled":true,"ever_enabled":true,"mode":"read_only"})";
    endpoint_file_ = mcp / "endpoint.json";

    int input[2];
    // Close-on-exec matters here: if the server inherited the writing end of its own input,
    // closing it in the test would never give the server an end of input. The copy made by dup2
    // onto descriptor 0 does not carry the flag and survives.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> variables = home_.variables();
    // The server gets only the variables of the private home and PATH, not the rest of the test's
    // environment.
    variables.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char*> env;
    // These pointers lead into the strings of `variables`, which must not change from here until
    // the exec.
    for (auto& entry : variables) env.push_back(entry.data());
    env.push_back(nullptr);
    char program[] = VELQUIN_MCP_TEST_SERVER;
    char* argv[] = {program, nullptr};
    // Arguments and environment are built before the fork, so the child only has to make system
    // calls before it becomes the server. If the exec fails it leaves with 127.
    pid_ = ::fork();
    if (pid_ == 0) {
      // The descriptor limit of a default desktop session.
      rlimit limit{kDesktopDescriptorLimit, kDesktopDescriptorLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::dup2(input[0], 0);
      // Standard output is thrown away, while standard error stays that of the test, so the
      // server's complaints remain visible.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execve(program, argv, env.data());
      ::_exit(127);
    }
    ::close(input[0]);
    // Held open for as long as the server should run.
    input_ = input[1];
    // Gives up after two minutes without throwing; the tests then fail on the port being 0.
    const auto until = Clock::now() + 120s;
    while (!read_endpoint() && Clock::now() < until) std::this_thread::sleep_for(25ms);
  }

  ~Server() {
    if (input_ >= 0) ::close(input_);
    // Skipped once stop() has reaped the child, because its pid may by then belong to another
    // process. Otherwise waitpid collects the killed child so that no zombie is left.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool read_endpoint() {
    std::ifstream file(endpoint_file_);
    std::stringstream text;
    text << file.rdbuf();
    // The file may be absent or half written while the server starts. Parsing without exceptions
    // gives a value that is not an object in that case, and the constructor tries again.
    const auto endpoint = nlohmann::json::parse(text.str(), nullptr, false);
    if (!endpoint.is_object() || !endpoint.contains("url")) return false;
    const std::string url = endpoint["url"];
    // Takes the digits after the last colon: a URL ending in ":4321/mcp" gives 4321, as stoi stops
    // at the slash.
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    token_ = endpoint["token"];
    return true;
  }

  // Ends standard input, as the end of the program does; the time until the process has exited.
  std::optional<Clock::duration> stop() {
    const auto started = Clock::now();
    ::close(input_);
    // Marks the pipe as closed, so the destructor does not close a number that may have been given
    // out again.
    input_ = -1;
    for (;;) {
      int status = 0;
      // Asks without blocking, so that a server that hangs cannot hang the test. The 30 seconds
      // exceed the stated bound on purpose: an exit after 12 seconds is still measured and
      // reported, then fails the bound.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal becomes 128 plus its number, as in a shell, so SIGKILL gives 137 and
        // cannot pass for an exit code of 0.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return Clock::now() - started;
      }
      if (Clock::now() - started > 30s) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Signal 0 delivers nothing; the call only asks whether the pid can be signalled.
  bool alive() const { return ::kill(pid_, 0) == 0 && !exited_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  int exit_code() const { return exit_code_; }

  // Builds one whole request. The session header is left out when the id is empty, as it must be
  // for initialize, which creates the session. There is no "Connection: close", so the end of an
  // answer has to be found from its framing and not from the connection closing.
  std::string post(const std::string& body, const std::string& session = {}, bool with_token = true) const {
    std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (with_token) text += "Authorization: Bearer " + token_ + "\r\n";
    text += "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!session.empty()) text += "Mcp-Session-Id: " + session + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  // Destroyed after the destructor's body has run, so the home outlives the server process.
  test_support::PrivateHome home_{"velquin-load"};
  fs::path endpoint_file_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Finds the header in a lowered copy but cuts the value from the original, because the id must be
// sent back exactly as received. Lowering keeps the length, so offsets fit both. Empty when the
// header is missing.
std::string session_of(const Answer& answer) {
  std::string lower = answer.head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("mcp-session-id:");
  if (at == std::string::npos) return {};
  // 15 is the length of "mcp-session-id:". If this is the last header no line end follows; the
  // length is then huge and substr stops at the end of the head.
  const auto value = answer.head.substr(at + 15, answer.head.find("\r\n", at) - at - 15);
  return value.substr(value.find_first_not_of(' '));
}

// Sets the soft limit to 8192 or the hard limit, whichever is smaller, for the whole test process.
// The clients live in this process and need over a thousand descriptors at once; the server sets
// its own lower limit after the fork.
void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs in a fixed order: open a session, warm up, take the baseline, attack from several threads,
// wait for the sockets to drain, measure again and stop the server. The figures are printed before
// the checks on them, so a failing run still shows them.
TEST(HostileLoad, AWellBehavedClientKeepsItsAnswersAndMemoryComesBack) {
  raise_own_descriptor_limit();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // 1100 + 50 + 64 = 1214; the 64 leave room for the other clients, the pipe and the standard
  // streams.
  ASSERT_GE(own.rlim_cur, static_cast<rlim_t>(kIdleConnections + kStalledBodies + 64))
      << "the test needs more descriptors than its hard limit allows";

  Server server;
  ASSERT_NE(server.port(), 0) << "the server wrote no discovery file";
  // Counted before the first client connects, so this is the level that both later waits must come
  // back to.
  const int listening_sockets = open_sockets(server.pid());
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"load","version":"1"}}})";
  std::string session;
  {
    // The connection closes at the end of this block. The session goes on without it, since later
    // calls name it by its id.
    Fd c = connect_to(server.port());
    ASSERT_TRUE(send_all(c.fd, server.post(initialize)));
    const auto answer = read_answer(c.fd, 5000ms);
    ASSERT_TRUE(answer && answer->status == 200);
    session = session_of(*answer);
  }
  ASSERT_FALSE(session.empty());
  const std::string call = server.post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"local_get_uploader_status"}})", session);

  // The well-behaved client: one call on a fresh connection every 50 ms.
  std::mutex figures;
  std::vector<double> latencies;
  int failures = 0;
  // The latency includes connecting. Status 200 alone is not enough, as a JSON-RPC error can come
  // with it too, so the body must hold a result. The limit of 10 seconds is well above the 2
  // second bound, so a slow answer is recorded with its true time.
  auto one_call = [&] {
    const auto started = Clock::now();
    Fd c = connect_to(server.port());
    const bool sent = c.fd >= 0 && send_all(c.fd, call);
    const auto answer = sent ? read_answer(c.fd, 10'000ms) : std::nullopt;
    const bool ok = answer && answer->status == 200 && answer->body.find("\"result\"") != std::string::npos;
    std::lock_guard lock(figures);
    if (ok) latencies.push_back(ms(Clock::now() - started));
    else {
      ++failures;
      std::fprintf(stderr, "a well-behaved call failed after %.1f ms: %s\n", ms(Clock::now() - started),
                   !sent     ? "not sent"
                   : !answer ? "no whole answer"
                             : answer->head.substr(0, answer->head.find('\r')).c_str());
    }
  };
  // Warm-up: what the server allocates on first use should count towards the baseline and not
  // towards the attack.
  for (int i = 0; i < 20; ++i) one_call();
  EXPECT_TRUE(sockets_back_to(server.pid(), listening_sockets)) << "before the attack";
  const long baseline_kb = resident_kb(server.pid());
  // Only the latencies start afresh; a failed warm-up call stays counted and fails the test.
  latencies.clear();

  std::atomic<bool> attacking{true};
  std::atomic<long> peak_kb{baseline_kb};
  std::atomic<int> idle_opened{0}, idle_closed_by_server{0}, stalled_sent{0}, stalled_refused{0}, deep_sent{0},
      deep_refused{0};

  std::thread well_behaved([&] {
    while (attacking) {
      one_call();
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread memory([&] {
    while (attacking) {
      // Only this thread writes the peak while the attack runs, so a separate load and store lose
      // nothing. The -1 of an unreadable process cannot lower it.
      peak_kb = std::max(peak_kb.load(), resident_kb(server.pid()));
      std::this_thread::sleep_for(100ms);
    }
  });

  // 1,100 connections that send nothing, opened again whenever the server closes one.
  std::thread idle([&] {
    // Every slot starts empty, so the first round opens them all and later rounds refill only
    // those that were closed.
    std::vector<Fd> connections(kIdleConnections);
    while (attacking) {
      for (auto& c : connections) {
        if (c.fd >= 0) continue;
        c = connect_to(server.port());
        if (c.fd >= 0) ++idle_opened;
      }
      std::vector<pollfd> ready;
      // Empty slots are entered too. Poll ignores negative descriptors, and the indexes of both
      // lists stay the same.
      for (const auto& c : connections) ready.push_back({c.fd, POLLIN, 0});
      if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents == 0) continue;
        char byte;
        // Zero or an error means the server has ended the connection. If it sent something first,
        // that is taken a byte per round until the end shows.
        if (::recv(connections[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          connections[i].reset();
          ++idle_closed_by_server;
        }
      }
    }
  });

  // 50 requests without a token that announce 4 MiB and send all of it but the last KiB, as fast as
  // the server takes it.
  std::thread stalled([&] {
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                             "Content-Length: 4194304\r\n\r\n";
    // 4,194,304 announced less 1,024 makes 4,193,280 bytes, so the request never becomes complete.
    // All connections send from this one string.
    const std::string body(4 * 1024 * 1024 - 1024, ' ');
    std::vector<Fd> connections(kStalledBodies);
    std::vector<std::size_t> sent(kStalledBodies, 0);
    for (auto& c : connections) {
      c = connect_to(server.port());
      if (c.fd >= 0 && send_all(c.fd, head)) ++stalled_sent;
    }
    while (attacking) {
      std::vector<pollfd> ready;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        const int fd = connections[i].fd;
        if (fd >= 0 && sent[i] < body.size()) {
          // Does not block, so one connection the server has stopped reading cannot hold up the
          // others; `sent` remembers where each goes on. Errors are left to the read below.
          const ssize_t n = ::send(fd, body.data() + sent[i], body.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent[i] += static_cast<std::size_t>(n);
        }
        ready.push_back({fd, POLLIN, 0});
      }
      // The wait is short because the sending above goes on only once per round.
      if (::poll(ready.data(), ready.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(connections[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Only a read that starts with the status line counts, so the later parts of a longer
        // answer do not count again.
        if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 401")) ++stalled_refused;
        // Unlike the idle connections, these are not opened again, so at most one refusal is
        // counted for each.
        if (n <= 0) connections[i].reset();
      }
    }
  });

  // A body nested 100,000 deep in a tool call's arguments, once a second.
  std::thread deep([&] {
    // The brackets balance and the JSON is well formed, so it is the depth alone that the server
    // has to refuse.
    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"local_get_uploader_status","arguments":{"a":)" +
                             std::string(100'000, '[') + std::string(100'000, ']') + "}}}";
    const std::string request = server.post(body, session);
    while (attacking) {
      Fd c = connect_to(server.port());
      if (c.fd >= 0 && send_all(c.fd, request)) {
        ++deep_sent;
        const auto answer = read_answer(c.fd, 10'000ms);
        // -32700 is the JSON-RPC code for a parse error.
        if (answer && answer->status == 400 && answer->body.find("-32700") != std::string::npos) ++deep_refused;
      }
      std::this_thread::sleep_for(1s);
    }
  });

  // A client that sends call after call and never reads an answer.
  std::thread never_reads([&] {
    Fd c = connect_to(server.port());
    const std::string list = server.post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", session);
    std::string pipeline;
    // 4,000 requests go down one connection without waiting. Once the unread answers fill the
    // socket buffers the server cannot write any more, and one that queued answers without limit
    // would show it in its memory.
    for (int i = 0; i < 4000; ++i) pipeline += list;
    std::string_view left = pipeline;
    // A full send buffer gives no progress, and the loop tries again after a pause. Once all is
    // sent the connection is still held open until the attack ends, or its unread answers would be
    // dropped early.
    while (attacking && !left.empty()) {
      const ssize_t n = ::send(c.fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(50ms);
    }
    while (attacking) std::this_thread::sleep_for(50ms);
  });

  std::this_thread::sleep_for(kAttack);
  attacking = false;
  // Each thread closes its connections as it ends, which starts the draining awaited below. After
  // the joins the figures can be read without the lock.
  for (auto* t : {&well_behaved, &memory, &idle, &stalled, &deep, &never_reads}) t->join();
  const bool alive_after_attack = server.alive();

  // Once the attackers have gone, and the server has closed what they left, memory comes back.
  EXPECT_TRUE(sockets_back_to(server.pid(), listening_sockets)) << "after the attack";
  const long after_kb = resident_kb(server.pid());
  // The sampling has ended by now, so the last measurement is folded in and the peak is never
  // below it.
  peak_kb = std::max(peak_kb.load(), after_kb);
  // These calls show that the server still answers after the attack; they count in the latencies
  // and failures as well.
  for (int i = 0; i < 5; ++i) one_call();
  const auto stopped = server.stop();

  std::sort(latencies.begin(), latencies.end());
  // Takes the figure at p times the count, cut to a whole index and kept within the list: of 300
  // sorted latencies, 0.5 picks index 150. Needs the sort above and gives 0 for an empty list.
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  std::printf(
      "hostile load for %lld s against the server (descriptor limit %llu):\n"
      "  idle connections: %d kept open, %d opened in all, %d closed by the server\n"
      "  stalled bodies without a token: %d sent, %d answered 401\n"
      "  bodies 100,000 deep: %d sent, %d answered -32700\n"
      "  well-behaved calls: %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms (bound %lld ms)\n"
      "  resident memory: %ld kB before, %ld kB at the peak (+%ld kB, bound +%ld kB), %ld kB after (+%ld kB, "
      "bound +%ld kB)\n"
      "  stop: %.0f ms from the end of input to the exit (bound %lld ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAttack).count()),
      static_cast<unsigned long long>(kDesktopDescriptorLimit), kIdleConnections, idle_opened.load(),
      idle_closed_by_server.load(), stalled_sent.load(), stalled_refused.load(), deep_sent.load(), deep_refused.load(),
      latencies.size(), failures, percentile(0.5), percentile(0.99), latencies.empty() ? 0.0 : latencies.back(),
      static_cast<long long>(std::chrono::milliseconds(kAnswerBound).count()), baseline_kb, peak_kb.load(),
      peak_kb.load() - baseline_kb, kMemoryGrowthBoundKb, after_kb, after_kb - baseline_kb, kMemoryReturnBoundKb,
      stopped ? ms(*stopped) : -1.0, static_cast<long long>(std::chrono::milliseconds(kStopBound).count()));
  std::fflush(stdout);

  EXPECT_TRUE(alive_after_attack);
  EXPECT_EQ(failures, 0);
  // Keeps the next check from passing on few or no answers, as an empty list counts as 0 ms there.
  EXPECT_GT(latencies.size(), 100u);
  EXPECT_LE(latencies.empty() ? 0.0 : latencies.back(), ms(kAnswerBound));
  EXPECT_EQ(stalled_refused.load(), kStalledBodies);
  EXPECT_EQ(deep_refused.load(), deep_sent.load());
  EXPECT_GT(idle_closed_by_server.load(), 0);
  EXPECT_LE(peak_kb.load() - baseline_kb, kMemoryGrowthBoundKb);
  EXPECT_LE(after_kb - baseline_kb, kMemoryReturnBoundKb);
  // Must end the test when the server did not exit, because the next line reads the duration.
  ASSERT_TRUE(stopped);
  EXPECT_LE(*stopped, kStopBound);
  EXPECT_EQ(server.exit_code(), 0);
}

// Two cores of those the process may use, for the test and the server it starts; false when fewer.
bool keep_to_two_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Reads the mask of the calling thread. Threads and processes started later inherit it, so this
  // has to run before the server is started. With cores 2, 5 and 7 allowed, 2 and 5 are chosen.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return taken == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
}

// Here the flood is still running while the clients are measured, and every client is new: it
// connects, opens a session of its own and leaves.
TEST(HostileLoad, AFloodOfTokenlessRequestsThatNeverReadLocksNoNewClientOut) {
  raise_own_descriptor_limit();
  ASSERT_TRUE(keep_to_two_cores()) << "the test needs two cores";
  // 300 a second, each held for 5 seconds, keeps about 1,500 connections open at once, more than
  // the server's 1,024 descriptors.
  constexpr int kFloodPerSecond = 300;
  constexpr auto kFloodHeld = 5s;  // how long a flooding connection stays open, never reading
  // With the gap of 200 ms the arrivals are spread over at least 15 seconds of the flood.
  constexpr int kNewClients = 75;
  constexpr auto kClientGap = 200ms;

  Server server;
  ASSERT_NE(server.port(), 0) << "the server wrote no discovery file";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"newcomer","version":"1"}}})";

  std::atomic<bool> flooding{true};
  std::atomic<int> flood_opened{0}, flood_failed{0};
  Clock::duration flood_time{};
  std::thread flood([&] {
    // Only this head is ever sent; none of the promised 100,000,000 bytes follow.
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAuthorization: Bearer " + std::string(64, '0') +
                             "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                             "Content-Length: 100000000\r\n\r\n";
    // Kept in order of opening, so the oldest is at the front and erasing it closes its
    // connection.
    std::vector<std::pair<Clock::time_point, Fd>> held;
    const auto started = Clock::now();
    auto next = started;
    while (flooding) {
      const auto now = Clock::now();
      while (!held.empty() && now - held.front().first >= kFloodHeld) held.erase(held.begin());
      if (now < next) {
        std::this_thread::sleep_until(next);
        continue;
      }
      // A step of 3,333 microseconds from the planned time, not from the present one: after a slow
      // connect the loop skips the sleep until it has caught up with the rate.
      next += std::chrono::microseconds(1'000'000 / kFloodPerSecond);
      Fd c = connect_to(server.port());
      if (c.fd >= 0 && send_all(c.fd, head)) {
        ++flood_opened;
        held.emplace_back(now, std::move(c));
      } else {
        ++flood_failed;
      }
    }
    // Not atomic, and therefore read only after the join.
    flood_time = Clock::now() - started;
  });

  // Once the flood has filled the server's cap several times over, new clients arrive one by one.
  while (flood_opened < 3 * 256) std::this_thread::sleep_for(10ms);
  std::vector<double> latencies;
  std::vector<std::string> failures;
  for (int i = 0; i < kNewClients; ++i) {
    const auto started = Clock::now();
    Fd c = connect_to(server.port());
    // No session id is sent, as each client asks for a new session; an answer without one counts
    // as a failure below.
    const bool sent = c.fd >= 0 && send_all(c.fd, server.post(initialize, {}));
    const auto answer = sent ? read_answer(c.fd, 10'000ms) : std::nullopt;
    if (answer && answer->status == 200 && !session_of(*answer).empty()) {
      latencies.push_back(ms(Clock::now() - started));
    } else {
      failures.push_back(!sent ? "not sent" : !answer ? "no whole answer" : answer->head.substr(0, answer->head.find('\r')));
    }
    std::this_thread::sleep_for(kClientGap);
  }
  flooding = false;
  // The held connections are closed when the thread ends, so the server is stopped after the flood
  // and not during it.
  flood.join();
  const bool alive = server.alive();
  const auto stopped = server.stop();

  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  const double seconds = std::chrono::duration<double>(flood_time).count();
  std::printf(
      "tokenless flood on two cores for %.1f s: %d requests of a wrong token promising 100,000,000 bytes, never "
      "read (%.0f a second; %d could not connect or send)\n"
      "  new clients: %zu of %d answered; p50 %.1f ms, p99 %.1f ms, max %.1f ms (bound %lld ms)\n",
      seconds, flood_opened.load(), flood_opened.load() / std::max(seconds, 1e-9), flood_failed.load(),
      latencies.size(), kNewClients, percentile(0.5), percentile(0.99), latencies.empty() ? 0.0 : latencies.back(),
      static_cast<long long>(std::chrono::milliseconds(kAnswerBound).count()));
  // The check below says only that there were failures, so the reason for each is printed here.
  for (const auto& failure : failures) std::printf("  a new client failed: %s\n", failure.c_str());
  std::fflush(stdout);

  EXPECT_TRUE(alive);
  EXPECT_TRUE(failures.empty());
  // With all 75 clients answered, 0.99 times 75 is 74.25, which gives index 74, the last: the
  // slowest client has to keep the bound too.
  EXPECT_LE(percentile(0.99), ms(kAnswerBound));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(server.exit_code(), 0);
}

}  // namespace
