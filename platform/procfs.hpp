// What /proc tells about processes: their executables and write counters, their descendants; and
// the kill of a whole process tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace velquin::platform {

// The full path of the executable of process `pid` (/proc/PID/exe); none when there is no such
// process or it cannot be read (another user's process, a kernel thread).
std::optional<std::filesystem::path> exe_of_pid(std::uint32_t pid);

// The real user id of process `pid` (/proc/PID/status); none when there is no such process.
std::optional<uid_t> real_uid_of_pid(std::uint32_t pid);

// The bytes process `pid` has written so far (`wchar` of /proc/PID/io); none when unreadable.
std::optional<std::uint64_t> io_write_bytes(std::uint32_t pid);

// Every live process whose parent chain leads to `pid` (not `pid` itself).
std::vector<pid_t> descendants_of(pid_t pid);

// SIGKILL to the process group led by `pid`, to `pid` itself and to every descendant found.
void kill_process_tree(pid_t pid);

}  // namespace velquin::platform
