#include "relay.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/utf8.hpp"

namespace velquin::bridge {

std::optional<std::string_view> next_sse_data_line(std::string_view body, std::size_t& position) {
  while (position < body.size()) {
    const std::size_t newline = body.find('\n', position);
    std::string_view line = newline == std::string_view::npos ? body.substr(position)
                                                             : body.substr(position, newline - position);
    position = newline == std::string_view::npos ? body.size() : newline + 1;
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string_view payload = utf8::trim_white_space(line.substr(5));
    if (!payload.empty()) return payload;
  }
  return std::nullopt;
}

std::vector<std::string> collect_sse_data(std::string_view body) {
  std::vector<std::string> payloads;
  std::size_t position = 0;
  while (auto payload = next_sse_data_line(body, position)) payloads.emplace_back(*payload);
  return payloads;
}

LineReader::Fill LineReader::fill() {
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
      return Fill::more;
    }
    if (n == 0) return Fill::end;
    if (errno != EINTR) return Fill::failed;
  }
}

std::optional<std::string> LineReader::next_line() {
  if (at_end_) return std::nullopt;
  std::size_t searched = 0;
  std::size_t newline = pending_.find('\n');
  while (newline == std::string::npos) {
    searched = pending_.size();
    const Fill filled = fill();
    if (filled != Fill::more) {
      at_end_ = true;
      // Only the end of input makes a last line of what is left; a read error drops it.
      if (filled == Fill::failed || pending_.empty() || !utf8::is_valid(pending_)) return std::nullopt;
      return std::move(pending_);
    }
    newline = pending_.find('\n', searched);
  }
  std::string line = pending_.substr(0, newline + 1);
  pending_.erase(0, newline + 1);
  if (!utf8::is_valid(line)) {
    at_end_ = true;
    return std::nullopt;
  }
  line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

void relay_loop(HttpClient& client, std::string_view url, std::string_view token, int input_fd, std::FILE* output,
                std::FILE* errors) {
  std::optional<std::string> session_id;
  LineReader input(input_fd);
  while (auto line = input.next_line()) {
    if (utf8::trim_white_space(*line).empty()) continue;
    auto reply = client.post(url, token, session_id, *line);
    if (!reply) {
      std::fprintf(errors, "velquin-mcp: request failed: %s\n", reply.error().c_str());
      std::fflush(errors);
      continue;
    }
    // The first usable session id is kept for the whole run, whatever later replies say.
    if (!session_id && reply->session_id) session_id = std::move(reply->session_id);
    const std::string text = utf8::lossy(reply->body);
    for (const auto& payload : collect_sse_data(text)) {
      std::fwrite(payload.data(), 1, payload.size(), output);
      std::fputc('\n', output);
      std::fflush(output);
    }
  }
}

}  // namespace velquin::bridge
