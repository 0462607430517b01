// The MCP message layer of the agent server: a session's JSON-RPC requests, whatever they hold, are
// each answered with exactly one well-formed response for their id, and never throw.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "fuzz_input.hpp"
#include "mcp/protocol/protocol.hpp"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Tools as the transport sees them: a name that is known answers a text, any other is refused.
class FixedTools : public velquin::mcp::ServerHandler {
 public:
  ordered_json list_tools() override {
    return {{"tools", ordered_json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
  }
  boost::asio::awaitable<std::expected<ordered_json, velquin::mcp::RpcError>> call_tool(std::string name,
                                                                                      json arguments) override {
    if (name != "echo") co_return std::unexpected(velquin::mcp::RpcError{velquin::mcp::kInvalidParams, "unknown tool: " + name});
    co_return ordered_json{{"content", ordered_json::array({{{"type", "text"}, {"text", arguments.dump(-1, ' ', false, json::error_handler_t::replace)}}})}};
  }
};

// What the transport hands on: an object with "jsonrpc" "2.0", a text method and an id.
bool is_request(const json& message) {
  if (!message.is_object() || message.value("jsonrpc", json()) != "2.0") return false;
  const auto method = message.find("method");
  const auto id = message.find("id");
  return method != message.end() && method->is_string() && id != message.end() &&
         (id->is_string() || id->is_number_integer() || id->is_number_unsigned());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquin;
  FixedTools tools;
  mcp::SessionPeer peer;  // one session for every line of the input
  std::string_view input = fuzz::as_text(data, size);
  for (int line = 0; line < 8 && !input.empty(); ++line) {
    const auto end = input.find('\n');
    // Read as the transport reads a body: nothing nested deeper than its limit reaches the layer.
    const json request = json_read::parse_or_discarded<json>(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (request.is_discarded() || !is_request(request)) continue;

    boost::asio::io_context io;
    std::optional<ordered_json> answer;
    boost::asio::co_spawn(io, mcp::answer_request(tools, request, peer), [&](std::exception_ptr error, ordered_json value) {
      if (error) fuzz::broken("a request never throws", request.dump(-1, ' ', false, json::error_handler_t::replace));
      answer = std::move(value);
    });
    io.run();
    fuzz::require(answer.has_value(), "every request is answered");
    const std::string text = answer->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    fuzz::require(answer->is_object() && answer->value("jsonrpc", ordered_json()) == "2.0", "a JSON-RPC answer", text);
    fuzz::require(json(answer->value("id", ordered_json())) == request["id"], "the answer carries the request's id", text);
    fuzz::require(answer->contains("result") != answer->contains("error"), "a result or an error", text);
    if (answer->contains("error")) {
      const auto& error = (*answer)["error"];
      fuzz::require(error.size() == 2 && error["code"].is_number_integer() && error["message"].is_string(),
                    "an error has a code and a message only", text);
    }
  }
  return 0;
}
