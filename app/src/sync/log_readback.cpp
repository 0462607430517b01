#include "sync/log_readback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/files.hpp"
#include "sync/seams.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {

namespace {

using namespace std::chrono_literals;

constexpr auto sample_window = 15s;

struct ErrorMarker {
  const char* marker;
  const char* message;
};

constexpr ErrorMarker error_markers[] = {
    {"SessionTakenOver",
     "Something else is connected to Velquin Tessara with this licence, and the two connections keep replacing each "
     "other. Uploaded files will not appear in Tessara. Check for another copy of the uploader, or another instrument "
     "using the same licence file."},
    {"QuotaExceeded",
     "Velquin Tessara refused the connection because a service limit was reached. Uploaded files will not appear in "
     "Tessara. This often follows repeated reconnections and may clear on its own; if it does not, contact support."},
    {"InvalidCertificate",
     "The secure connection to Velquin Tessara could not be verified. Uploads will fail. If this machine is on a "
     "network that inspects traffic, its certificate may need to be trusted."},
    {"failed to fetch credentials",
     "The API key was rejected. Check it in the Configuration panel \u2014 it may have been revoked or regenerated in "
     "the web app."},
};

std::chrono::nanoseconds age_at(Instant at, Instant now) {
  return now > at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - at) : std::chrono::nanoseconds(0);
}

bool child_running(AppStateRecord& state) {
  if (!state.engine_child) return false;
  return engine_seams().child_state(*state.engine_child) == platform::ChildProcess::State::running;
}

}  // namespace

std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t start) {
  // The supervisor reads this under the application lock: a FIFO in the log's place must not stall
  // it, nor a device or a log that grows while read keep it reading.
  const auto opened = platform::open_regular_for_reading(path);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < start) return std::string();
  const std::uint64_t from = std::max(start, length > log_tail_limit ? length - log_tail_limit : 0);
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  while (bytes.size() < log_tail_limit) {
    const ssize_t n = ::read(fd, buf, std::min<std::size_t>(sizeof buf, log_tail_limit - bytes.size()));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return lossy_utf8(bytes);
}

bool poll_engine_handshake(AppStateRecord& state) {
  if (!child_running(state)) {
    state.handshake_done = false;
    return false;
  }
  if (state.handshake_done) return true;
  if (!state.session_dirs) return false;
  auto text = read_log_tail(state.session_dirs->stdout_log, state.stdout_offset);
  if (!text) return false;
  if (text->find("received configuration") == std::string::npos) return false;
  state.handshake_done = true;
  append_uploader_log("engine: handshake complete, accepting files");
  return true;
}

std::optional<std::string> engine_status_text(const AppStateRecord& state, bool ready) {
  if (ready) return std::nullopt;
  if (!state.engine_spawned_at) return std::string("Upload service is not running.");
  if (age_at(*state.engine_spawned_at, engine_seams().now()) > 90s)
    return std::string(
        "The upload engine has not connected to Velquin Tessara. Check the network connection and the license file, "
        "then re-validate.");
  return std::string("Connecting to Velquin Tessara\u2026");
}

std::optional<std::string> engine_error_from_log(const AppStateRecord& state) {
  if (!state.session_dirs) return std::nullopt;
  auto text = read_log_tail(state.session_dirs->stderr_log, state.stderr_offset);
  if (!text) return std::nullopt;
  for (const auto& row : error_markers)
    if (text->find(row.marker) != std::string::npos) return std::string(row.message);
  return std::nullopt;
}

std::optional<std::uint64_t> upload_rate(const IoSampleWindow& samples, Instant now) {
  std::uint64_t sum = 0;
  const IoSample* first = nullptr;
  for (const auto& s : samples) {
    if (age_at(s.at, now) > sample_window) continue;
    sum = sum + s.bytes < sum ? UINT64_MAX : sum + s.bytes;
    if (first == nullptr && s.bytes != 0) first = &s;
  }
  if (sum == 0 || first == nullptr) return std::nullopt;
  const auto age = age_at(first->at, now);
  if (age < 2s) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
  const std::uint64_t ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                           static_cast<std::uint64_t>((age - secs).count() / 1'000'000);
  const unsigned __int128 rate = static_cast<unsigned __int128>(sum) * 1000 / ms;
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(rate);
}

FileAndRate current_file_and_rate(const AppStateRecord& state, bool idle) {
  if (idle) return {};
  FileAndRate out;
  if (state.session_dirs) {
    if (auto text = read_log_tail(state.session_dirs->stdout_log, state.stdout_offset)) {
      static constexpr std::string_view marker = "handling file: ";
      const auto at = text->rfind(marker);
      if (at != std::string::npos) {
        std::string_view rest = std::string_view(*text).substr(at + marker.size());
        rest = rest.substr(0, rest.find_first_of("\r\n"));
        rest = trim_unicode_whitespace(rest);
        if (!rest.empty()) out.current_file = std::string(rest);
      }
    }
  }
  out.upload_rate_unavailable = state.upload_rate_unavailable;
  out.upload_rate_bps = upload_rate(state.io_samples, engine_seams().now());
  return out;
}

void prune_io_samples(IoSampleWindow& samples, Instant now) {
  std::erase_if(samples, [now](const IoSample& s) { return age_at(s.at, now) > sample_window; });
}

}  // namespace velquin
