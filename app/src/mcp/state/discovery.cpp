#include "mcp/state/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "framework/trace.hpp"
#include "mcp/state/settings.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/procfs.hpp"

namespace velquin::mcp {

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Another copy of the program may be writing its own record into the same folder at the same moment:
// each process has a temporary name of its own, and its own writes take turns on it. One name per
// process keeps a write cut short by a crash from leaving more than one stray file behind.
std::filesystem::path temporary_for(const std::filesystem::path& target) {
  auto temporary = target;
  temporary += "." + std::to_string(own_pid()) + ".tmp";
  return temporary;
}

std::mutex& write_turns() {
  static std::mutex turns;
  return turns;
}

struct ReadRecord {
  Endpoint endpoint;
  dev_t device;
  ino_t inode;
};

// The record together with the identity of the file it came from, so that a removal can tell the
// file it read from one another copy put in its place since.
std::optional<ReadRecord> read_record(const std::filesystem::path& file) {
  const auto before = platform::lstat_path(file);
  if (!before || !S_ISREG(before->st_mode)) return std::nullopt;
  auto endpoint = read_endpoint_file(file);
  if (!endpoint) return std::nullopt;
  return ReadRecord{std::move(*endpoint), before->st_dev, before->st_ino};
}

bool still_the_file(const std::filesystem::path& file, const ReadRecord& record) {
  const auto now = platform::lstat_path(file);
  return now && now->st_dev == record.device && now->st_ino == record.inode;
}

// True when `pid` is a running copy of this very program (not this process).
bool names_another_live_copy(std::uint32_t pid) {
  if (pid == own_pid() || pid == 0) return false;
  const auto theirs = platform::exe_of_pid(pid);
  const auto ours = platform::current_executable();
  return theirs && ours && *theirs == *ours;
}

}  // namespace

std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::expected<std::filesystem::path, std::error_code> write_endpoint_file(const std::filesystem::path& app_data_dir,
                                                                          const Endpoint& endpoint) {
  if (const auto ec = ensure_agent_folder(app_data_dir)) return std::unexpected(ec);
  const auto target = endpoint_file_path(app_data_dir);
  std::lock_guard turn(write_turns());
  const auto written = platform::write_owner_only_file(target, temporary_for(target), endpoint_file_text(endpoint));
  if (!written) return std::unexpected(written.error().error);
  fw::startup_mark("endpoint written");
  return target;
}

std::optional<std::error_code> rewrite_endpoint_enabled(const std::filesystem::path& app_data_dir) {
  auto endpoint = read_endpoint_file(endpoint_file_path(app_data_dir));
  if (!endpoint) return std::nullopt;
  // Another copy's record is that copy's to switch off.
  if (endpoint->pid != own_pid()) return std::nullopt;
  endpoint->enabled = false;
  const auto written = write_endpoint_file(app_data_dir, *endpoint);
  if (!written) return written.error();
  return std::nullopt;
}

void delete_endpoint_file(const std::filesystem::path& app_data_dir) {
  const auto file = endpoint_file_path(app_data_dir);
  const auto record = read_record(file);
  // A record of another copy still serves: the bridge must go on finding it.
  if (!record || record->endpoint.pid != own_pid()) return;
  if (still_the_file(file, *record)) ::unlink(file.c_str());
}

void delete_stale_endpoint_file(const std::filesystem::path& app_data_dir) {
  const auto file = endpoint_file_path(app_data_dir);
  if (!platform::lstat_path(file)) return;
  const auto record = read_record(file);
  if (record && names_another_live_copy(record->endpoint.pid)) return;
  if (!record || still_the_file(file, *record)) ::unlink(file.c_str());
}

}  // namespace velquin::mcp
