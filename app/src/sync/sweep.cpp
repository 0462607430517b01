#include "sync/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/procfs.hpp"
#include "sync/session.hpp"
#include "records/text.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t engine_pid_file_limit = 64 * 1024;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

// Decimal u32 with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The pid in a session folder name "s-<pid>-<nanos>", when the name has that form.
std::optional<std::uint32_t> pid_in_name(const std::string& name) {
  if (!is_valid_utf8(name) || !name.starts_with("s-")) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(2);
  const auto dash = rest.find('-');
  return parse_u32(rest.substr(0, dash));
}

bool heartbeat_is_fresh(const fs::path& dir, std::chrono::system_clock::time_point now) {
  auto st = platform::stat_path(dir / "heartbeat");
  if (!st) return false;
  const auto written = platform::modification_time(*st);
  return written > now || now - written <= std::chrono::seconds(120);
}

}  // namespace

std::optional<EnginePidRecord> read_engine_pid(const fs::path& session_dir) {
  // Another run's folder: a FIFO there must not stall the sweep, nor a device fill its memory. The
  // record is a process id and a path.
  auto read = platform::read_regular_file(session_dir / "engine.pid", engine_pid_file_limit);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = text;
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return trim(line);
  };
  auto first = next_line();
  auto second = next_line();
  if (!first || !second || second->empty()) return std::nullopt;
  auto pid = parse_u32(*first);
  if (!pid) return std::nullopt;
  return EnginePidRecord{*pid, std::string(*second)};
}

std::optional<std::string> image_name_of_pid(std::uint32_t pid) {
  auto exe = platform::exe_of_pid(pid);
  if (!exe) return std::nullopt;
  return exe->string();
}

bool pid_is_running(std::uint32_t pid) { return pid != 0 && image_name_of_pid(pid).has_value(); }

bool runs_recorded_engine(std::string_view image, const std::string& recorded) {
  // The kernel marks an executable whose file was removed or replaced since the start (an upgrade).
  constexpr std::string_view replaced = " (deleted)";
  if (image.ends_with(replaced)) image.remove_suffix(replaced.size());
  const fs::path running(image);
  // /proc shows the real path; the record holds the path the engine was started by, which may pass
  // through a linked folder or be a link itself.
  std::vector<fs::path> forms{fs::path(recorded)};
  std::error_code ec;
  if (auto real = fs::canonical(recorded, ec); !ec) forms.push_back(real);
  for (const auto& form : forms)
    if (running == form) return true;
  for (const auto& form : forms)
    if (!form.filename().empty() && running.filename() == form.filename()) return true;
  return false;
}

EngineStopOutcome stop_recorded_engine(const fs::path& dir) {
  using K = EngineStopOutcome::Kind;
  auto record = read_engine_pid(dir);
  if (!record) return {K::NoRecord};
  if (record->pid == 0 || !pid_is_running(record->pid)) return {K::AlreadyGone};
  auto image = image_name_of_pid(record->pid);
  if (!image) return {K::Unverifiable, record->pid};
  // A reused pid running another program, or another user's process, is never killed.
  if (platform::real_uid_of_pid(record->pid) != ::getuid()) return {K::NotOurs, record->pid};
  if (!runs_recorded_engine(*image, record->engine_path)) return {K::NotOurs, record->pid};
  platform::kill_process_tree(static_cast<pid_t>(record->pid));
  return {K::Killed, record->pid};
}

SweepReport sweep_session_dirs(const fs::path& sessions, const fs::path& own,
                               std::chrono::system_clock::time_point now, const std::stop_token& stop) {
  SweepReport report;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return report;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || stop.stop_requested()) break;
    const fs::path entry = it->path();
    if (entry == own) continue;
    if (!is_real_dir(entry)) continue;
    if (heartbeat_is_fresh(entry, now)) continue;
    if (auto pid = pid_in_name(entry.filename().string()); pid && pid_is_running(*pid)) continue;
    (void)stop_recorded_engine(entry);
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (rm) report.failed.emplace_back(entry, rm.message());
    else report.removed.push_back(entry);
  }
  return report;
}

void sweep_abandoned_sessions(const fs::path& sessions, const fs::path& own, const std::stop_token& stop) {
  try {
    const auto report = sweep_session_dirs(sessions, own, std::chrono::system_clock::now(), stop);
    for (const auto& p : report.removed) std::fprintf(stderr, "swept abandoned session %s\n", p.c_str());
    for (const auto& [p, e] : report.failed)
      std::fprintf(stderr, "could not remove abandoned session %s: %s\n", p.c_str(), e.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session sweep failed: %s\n", e.what());
  }
}

void clear_engine_pid(AppStateRecord& state) {
  state.engine_spawned_at.reset();
  state.handshake_done = false;
  if (state.session_dirs) {
    std::error_code ec;
    fs::remove(state.session_dirs->root / "engine.pid", ec);
  }
}

}  // namespace velquin
