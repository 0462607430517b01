// Reading the engine's logs back: whatever bytes the engine printed, and wherever the 64 KiB tail
// cuts them, the file name and the failure message that reach the progress record are UTF-8 text
// the page can be sent, and a failure is one of the known messages.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fuzz_input.hpp"
#include "sync/log_readback.hpp"

namespace {

namespace fs = std::filesystem;

struct Logs {
  fs::path dir;
  velquin::SessionDirs dirs;
  Logs() {
    char pattern[] = "/tmp/velquin-fuzz-logs-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir = made;
    dirs.stdout_log = dir / "engine.stdout.log";
    dirs.stderr_log = dir / "engine.stderr.log";
  }
  ~Logs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void write(const fs::path& path, std::string_view bytes, std::size_t padding) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Line feeds after the engine's text move the 64 KiB tail's start into it.
  out << std::string(padding, '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  static Logs logs;
  if (size < 2) return 0;
  const std::string_view bytes = fuzz::as_text(data + 2, size - 2);
  const std::size_t padding =
      (data[0] & 7) == 7 && bytes.size() < log_tail_limit ? log_tail_limit - bytes.size() / 2 : 0;
  // Each tail read decodes up to 64 KiB: only the standard output log is padded.
  write(logs.dirs.stdout_log, bytes, padding);
  write(logs.dirs.stderr_log, bytes, 0);

  AppStateRecord record;
  record.session_dirs = logs.dirs;
  record.stdout_offset = data[1];
  record.stderr_offset = data[1] / 2;

  const auto progress = current_file_and_rate(record, false);
  if (progress.current_file) {
    const std::string& file = *progress.current_file;
    const auto tail = read_log_tail(logs.dirs.stdout_log, record.stdout_offset);
    fuzz::require(tail.has_value() && utf8::is_valid(*tail), "the tail is UTF-8 text");
    fuzz::require(!file.empty() && utf8::is_valid(file), "the file name is UTF-8 text", file);
    fuzz::require(file.find_first_of("\r\n") == std::string::npos, "the file name is one line", file);
    fuzz::require(utf8::trim_white_space(file) == file, "the file name is trimmed", file);
    fuzz::require(tail->find("handling file: ") != std::string::npos, "a file name comes from its marker", file);
    // The page receives it inside the progress record.
    (void)nlohmann::json{{"current_file", file}}.dump();
  }

  const auto failure = engine_error_from_log(record);
  const auto error_tail = read_log_tail(logs.dirs.stderr_log, record.stderr_offset);
  fuzz::require(error_tail.has_value() && utf8::is_valid(*error_tail), "the tail is UTF-8 text");
  const bool marked = error_tail && (error_tail->find("SessionTakenOver") != std::string::npos ||
                                     error_tail->find("QuotaExceeded") != std::string::npos ||
                                     error_tail->find("InvalidCertificate") != std::string::npos ||
                                     error_tail->find("failed to fetch credentials") != std::string::npos);
  fuzz::require(failure.has_value() == marked, "a failure is reported exactly when a marker is there");
  if (failure) fuzz::require(utf8::is_valid(*failure), "the failure message is UTF-8 text", *failure);
  return 0;
}
