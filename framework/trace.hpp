// Start-up marks, for measuring where the start's time goes: when turned on, each mark writes one
// line "startup-trace <seconds since the epoch> <step>" to standard error. Off unless the program
// turns it on; a mark then costs one load.
#pragma once

#include <string_view>

namespace fw {

void set_startup_trace(bool on);
bool startup_trace_on();
void startup_mark(std::string_view step);

}  // namespace fw
