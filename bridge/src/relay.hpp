// The relay: JSON-RPC lines from standard input POSTed one at a time to the endpoint, the "data:"
// payloads of each reply written to standard output, one per line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"

namespace velquin::bridge {

// The id of the JSON-RPC request a line carries (a message with a method and a text or integer
// id), or none for a notification, an answer or a line that is not JSON.
std::optional<nlohmann::json> request_id(std::string_view line);

// A body that is one JSON-RPC answer as plain JSON, written compactly on one line.
std::optional<std::string> json_rpc_answer(std::string_view body);

// The JSON-RPC error answer the bridge gives a relayed request that got no answer of its own.
std::string relay_failure_answer(const nlohmann::json& id, std::string_view message);

// The message of that answer when the endpoint answered without one: the HTTP status and what the
// endpoint said instead, cut to a short line.
std::string unanswered_text(long status, std::string_view body);

// The next payload of an event-stream body from `position` on (advanced past it): the rest of the
// next line that begins exactly "data:", trimmed of white space, when that is not empty.
std::optional<std::string_view> next_sse_data_line(std::string_view body, std::size_t& position);

std::vector<std::string> collect_sse_data(std::string_view body);

// Splits a byte stream into lines: a line ends at a line feed (a carriage return just before it
// goes too); a last line without one still counts. Reading stops for good at the end of input, on
// a read error, or at a line that is not UTF-8.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next_line();

 private:
  enum class Fill { more, end, failed };
  Fill fill();
  int fd_;
  std::string pending_;
  bool at_end_ = false;
};

// Relays until standard input ends; returns then. Failed requests are reported on `errors` and
// the loop goes on with the next line.
void relay_loop(HttpClient& client, std::string_view url, std::string_view token, int input_fd, std::FILE* output,
                std::FILE* errors);

}  // namespace velquin::bridge
