#include "mcp/records/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "mcp/routes/manifest.hpp"
#include "mcp/state/discovery.hpp"
#include "mcp/state/settings.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 18> kKeptKeys = {
    "slot",   "mode",    "tail",     "path",      "limit",      "paths",       "job_id",       "run_id",
    "offset", "paused",  "file_id",  "keyword",   "filename",   "disk_size",   "project_id",   "template_id",
    "machine_type", "environment_id"};

bool kept(std::string_view key) {
  for (auto name : kKeptKeys) {
    if (name == key) return true;
  }
  return false;
}

// A `method` that names one of the manifest's methods (in any letter case, as the passthrough takes
// it) tells a person deciding a read from a change and carries nothing of the user's, so it is kept;
// any other text could be anything and is described like every other value.
bool known_method(const json& value) {
  if (!value.is_string()) return false;
  std::string upper = value.get<std::string>();
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& route : load_route_manifest().routes) {
    if (std::ranges::find(route.methods, upper) != route.methods.end()) return true;
  }
  return false;
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

json describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "<redacted: null>";
    case json::value_t::boolean:
      return "<redacted: bool>";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "<redacted: number>";
    case json::value_t::string:
      return "<redacted: " + std::to_string(code_points(value.get_ref<const std::string&>())) + " chars>";
    case json::value_t::array:
      return "<redacted: " + std::to_string(value.size()) + " items>";
    case json::value_t::object:
      return "<redacted: " + std::to_string(value.size()) + " keys>";
    default:
      return "<redacted: " + std::to_string(value.size()) + " items>";
  }
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Stands for "not a regular file" in errno's place: no system error number is this large.
constexpr int kNotRegular = 1 << 20;

std::filesystem::path current_log(const std::filesystem::path& app_data_dir) {
  return agent_folder(app_data_dir) / "audit.jsonl";
}

// Moves the full current file to generation 1. Older generations move up only as far as there is
// room, so a rotation that fails part-way costs no generation; the oldest goes only when all
// three slots are taken.
std::error_code rotate(const std::filesystem::path& app_data_dir) {
  std::uint32_t free_slot = 1;
  std::error_code ignored;
  while (free_slot <= 3 && std::filesystem::exists(rotated_audit_name(app_data_dir, free_slot), ignored)) ++free_slot;
  if (free_slot > 3) {
    free_slot = 3;
    ::unlink(rotated_audit_name(app_data_dir, 3).c_str());
  }
  for (std::uint32_t n = free_slot; n > 1; --n) {
    if (::rename(rotated_audit_name(app_data_dir, n - 1).c_str(), rotated_audit_name(app_data_dir, n).c_str()) != 0) {
      return last_error();
    }
  }
  if (::rename(current_log(app_data_dir).c_str(), rotated_audit_name(app_data_dir, 1).c_str()) != 0) {
    return last_error();
  }
  return {};
}

// The current log, kept open between recordings so that a recording costs one look at the path and
// one append. Appends share the open file: each line goes out in one write to a file opened for
// appending, so lines never interleave. Opening, rotating and reopening take it whole. The file is
// reopened when the folder changes, when it is full, and when the path no longer names the file
// that is open (moved or deleted by someone else): a line always goes to the file the path names
// at that moment. Holding the file open also keeps its inode number from being reused, so the
// comparison cannot be fooled by a new file that happens to get the old number.
class OpenLog {
 public:
  void append(const std::filesystem::path& app_data_dir, std::string_view line, std::uint64_t rotation_size) {
    const auto path = current_log(app_data_dir);
    {
      std::shared_lock shared(mutex_);
      if (current(path, rotation_size)) {
        write_line(path, line);
        return;
      }
    }
    std::unique_lock whole(mutex_);
    if (!current(path, rotation_size) && !reopen(app_data_dir, path, rotation_size)) return;
    write_line(path, line);
  }

 private:
  // The open file is the one the path names (itself, not through a link), and it is not full.
  bool current(const std::filesystem::path& path, std::uint64_t rotation_size) const {
    if (fd_ < 0 || path.native() != path_.native()) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
           static_cast<std::uint64_t>(st.st_size) < rotation_size;
  }

  // The log is written only as a regular file at its own path. A link there is not followed (the
  // line would land in whatever file it names), and nothing else is waited for: opening a FIFO or a
  // device could block every recording for good. Such a path fails with "not a regular file".
  static int open_log(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0) {
      // A link (ELOOP) or a FIFO without a reader (ENXIO) is told as what it is.
      const int error = errno;
      errno = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? kNotRegular : error;
      return -1;
    }
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
      const int error = stated ? kNotRegular : errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }

  static std::string open_error_text(int error) {
    if (error == kNotRegular) return "not a regular file";
    return io_error_text(std::error_code(error, std::generic_category()));
  }

  void close_log() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }

  // Opens the file the path names, rotating it first when it is full. False when no file is open.
  bool reopen(const std::filesystem::path& app_data_dir, const std::filesystem::path& path,
              std::uint64_t rotation_size) {
    close_log();
    // The folder is made when the log cannot be opened for its absence, not on every line.
    int fd = open_log(path);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      if (const auto ec = ensure_agent_folder(app_data_dir)) {
        std::fprintf(stderr, "agent audit: could not create the log directory: %s\n", io_error_text(ec).c_str());
        return false;
      }
      fd = open_log(path);
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= rotation_size) {
      ::close(fd);
      if (const auto ec = rotate(app_data_dir)) {
        std::fprintf(stderr, "agent audit: could not rotate the log: %s\n", io_error_text(ec).c_str());
      }
      fd = open_log(path);
    }
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int error = errno;
      std::fprintf(stderr, "agent audit: could not open %s: %s\n", path.c_str(), open_error_text(error).c_str());
      if (fd >= 0) ::close(fd);
      return false;
    }
    fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
  }

  // Under either lock: the file stays open while it is written.
  void write_line(const std::filesystem::path& path, std::string_view line) {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "agent audit: could not append to %s: %s\n", path.c_str(),
                     io_error_text(last_error()).c_str());
        return;
      }
      written += static_cast<std::size_t>(n);
    }
  }

  std::shared_mutex mutex_;
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

OpenLog& open_log() {
  static OpenLog log;
  return log;
}

}  // namespace

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // A clock set before 1970 counts as the epoch.
  return utc_time_text(std::max(now, std::chrono::system_clock::time_point{}));
}

json redact_arguments(const json& arguments) {
  if (!arguments.is_object()) return "<redacted: arguments were not an object>";
  json redacted = json::object();
  for (const auto& [key, value] : arguments.items()) {
    redacted[key] = kept(key) || (key == "method" && known_method(value)) ? value : describe(value);
  }
  return redacted;
}

AuditRecord build_audit_record(std::string_view tool, ToolClass tool_class, AuditDecision decision,
                               const json& arguments) {
  AuditRecord record;
  record.ts = utc_timestamp();
  record.tool = std::string(tool);
  record.tool_class = tool_class;
  record.decision = decision;
  record.args = redact_arguments(arguments);
  return record;
}

std::string audit_line(const AuditRecord& record) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ts"] = record.ts;
  line["tool"] = record.tool;
  line["class"] = tool_class_name(record.tool_class);
  line["decision"] = audit_decision_name(record.decision);
  if (record.session) line["session"] = *record.session;
  if (record.actor) line["actor"] = *record.actor;
  line["args"] = record.args;
  if (record.upstream_status) line["upstream_status"] = *record.upstream_status;
  line["duration_ms"] = record.duration_ms;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path rotated_audit_name(const std::filesystem::path& app_data_dir, std::uint32_t n) {
  return agent_folder(app_data_dir) / ("audit." + std::to_string(n) + ".jsonl");
}

void append_audit_record(const std::filesystem::path& app_data_dir, const AuditRecord& record,
                         std::uint64_t rotation_size) {
  std::string line;
  try {
    line = audit_line(record);
  } catch (const std::exception&) {
    std::fputs("agent audit: a record could not be serialised; it was dropped\n", stderr);
    return;
  }
  line.push_back('\n');

  open_log().append(app_data_dir, line, rotation_size);
}

void record_tool_activity(McpState& state, const std::filesystem::path& app_data_dir, std::string_view tool,
                          ToolClass tool_class, AuditDecision decision, const json& arguments,
                          std::uint64_t duration_ms) {
  AuditRecord record = build_audit_record(tool, tool_class, decision, arguments);
  record.duration_ms = duration_ms;
  append_audit_record(app_data_dir, record);
  count_tool_call(state, record.ts, std::string(tool), decision, duration_ms);
}

}  // namespace velquin::mcp
