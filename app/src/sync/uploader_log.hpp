// uploader.log: the program's own diagnostic lines for one run, in the run's log folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquin {

// Appends "[<unix seconds>] <message>\n" to uploader.log of the run's log folder. Silent on every
// failure; creates the file but never the folder.
void append_uploader_log(std::string_view message);

// The repeat filter: false when `record` already holds exactly `message`; otherwise stores it and
// gives true. The caller holds whatever lock guards `record`.
bool is_new_message(std::optional<std::string>& record, std::string_view message);

}  // namespace velquin
