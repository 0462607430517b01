#include "sync/uploader_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/files.hpp"
#include "sync/session.hpp"
#include "records/text.hpp"

namespace velquin {

void append_uploader_log(std::string_view message) {
  auto dir = session_logs_dir();
  if (!dir) return;
  const auto path = *dir / "uploader.log";
  // Never appended through a link planted at the name, nor waited on as a FIFO.
  const auto opened = platform::open_for_append(path, 0644);
  if (!opened) return;
  const int fd = *opened;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string line = "[" + std::to_string(secs < 0 ? 0 : secs) + "] ";
  // The log is text that the sync log command shows whole: a file name that is not UTF-8 must not
  // make it unreadable.
  line.append(lossy_utf8(message));
  line.push_back('\n');
  // One write per line: with O_APPEND the line lands whole at the end even with several writers.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

bool is_new_message(std::optional<std::string>& record, std::string_view message) {
  if (record && *record == message) return false;
  record = std::string(message);
  return true;
}

}  // namespace velquin
