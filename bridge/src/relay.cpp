#include "relay.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "json/read.hpp"
#include "common/utf8.hpp"

namespace velquin::bridge {

namespace {

// Implementation-defined server error of JSON-RPC: the request was relayed and nothing answered it.
constexpr int kRelayFailure = -32000;
constexpr std::size_t kQuotedBodyLimit = 200;

}  // namespace

std::optional<nlohmann::json> request_id(std::string_view line) {
  const auto message = json_read::parse_or_discarded<nlohmann::json>(line);
  if (!message.is_object()) return std::nullopt;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end() || !method->is_string() || id == message.end()) return std::nullopt;
  if (!id->is_string() && !id->is_number_integer() && !id->is_number_unsigned()) return std::nullopt;
  return *id;
}

std::optional<std::string> json_rpc_answer(std::string_view body) {
  const auto message = json_read::parse_or_discarded<nlohmann::ordered_json>(body);
  if (!message.is_object() || !message.contains("jsonrpc") || !message.contains("id") ||
      !(message.contains("result") || message.contains("error")))
    return std::nullopt;
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string relay_failure_answer(const nlohmann::json& id, std::string_view message) {
  nlohmann::ordered_json answer = {{"jsonrpc", "2.0"},
                                   {"id", id},
                                   {"error", {{"code", kRelayFailure}, {"message", std::string(message)}}}};
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string unanswered_text(long status, std::string_view body) {
  std::string said = utf8::lossy(body);
  std::string_view shown = utf8::trim_white_space(said);
  std::string text = "HTTP " + std::to_string(status) + " from the uploader's agent endpoint";
  if (shown.empty()) return text + ", without an answer";
  if (shown.size() > kQuotedBodyLimit) {
    std::size_t cut = kQuotedBodyLimit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    return text + ": " + std::string(shown.substr(0, cut)) + "\u2026";
  }
  return text + ": " + std::string(shown);
}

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
  auto write_line = [output](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), output);
    std::fputc('\n', output);
    std::fflush(output);
  };
  while (auto line = input.next_line()) {
    if (utf8::trim_white_space(*line).empty()) continue;
    // Every relayed request ends in an answer on standard output: a client left without one waits
    // for ever, where an error answer tells it to connect again. The line is read as JSON only then.
    auto reply = client.post(url, token, session_id, *line);
    if (!reply) {
      std::fprintf(errors, "velquin-mcp: request failed: %s\n", reply.error().c_str());
      std::fflush(errors);
      if (const auto id = request_id(*line))
        write_line(relay_failure_answer(*id, "could not reach the uploader's agent endpoint: " + reply.error()));
      continue;
    }
    // The first usable session id is kept for the whole run, whatever later replies say.
    if (!session_id && reply->session_id) session_id = std::move(reply->session_id);
    const std::string text = utf8::lossy(reply->body);
    bool answered = false;
    for (const auto& payload : collect_sse_data(text)) {
      write_line(payload);
      answered = true;
    }
    if (answered) continue;
    // An answer that came as plain JSON (the endpoint's parse errors) is passed on as one line.
    if (const auto plain = json_rpc_answer(text)) {
      write_line(*plain);
    } else if (const auto id = request_id(*line)) {
      write_line(relay_failure_answer(*id, unanswered_text(reply->status, reply->body)));
    }
  }
}

}  // namespace velquin::bridge
