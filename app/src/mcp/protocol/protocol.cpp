/*
 * Turns one JSON-RPC request into one complete response message. Anything but `initialize` first
 * passes the `_meta` check; then the version that governs the request is chosen, the method name
 * picks the answer, and the outcome is wrapped as a result or an error under the request's id.
 * Refusals travel as returned values up to that last step. The peer record is the state requests
 * share: `initialize` writes it, and later requests that name no version of their own read it.
 * Parameters are passed down as pointers into the request, so the request, the handler and the
 * peer must outlive the coroutine.
 */
#include "mcp/protocol/protocol.hpp"

#include <vector>

#include "mcp/protocol/identity.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// Null in gives null out, so lookups can be nested without a check at each level. The pointer
// refers into the given object and is valid only while that object lives unchanged.
const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The version a request names in its `_meta`, when it names one as text.
std::optional<std::string> meta_version(const json* params) {
  const json* version = member(member(params, "_meta"), kMetaProtocolVersion);
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// Returns the refusal, or nothing when the request may go on. A request without a version passes
// here unless it is `server/discover`, which needs both fields whatever version it names.
std::optional<RpcError> check_meta(std::string_view method, const json* params) {
  const json* meta = member(params, "_meta");
  const json* version = member(meta, kMetaProtocolVersion);
  if (version != nullptr && version->is_string() && !is_known_protocol_version(version->get_ref<const std::string&>())) {
    return RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version"};
  }
  // Versions are ISO dates, so comparing text compares time: "2025-11-25" is below the limit,
  // "2026-07-28" is not. Unknown text has already been refused above, so it cannot pass as a late
  // version.
  const bool stateless = version != nullptr && version->is_string() &&
                         version->get_ref<const std::string&>() >= kHandshakeLimit;
  if (method != "server/discover" && !stateless) return std::nullopt;
  std::vector<std::string_view> missing;
  if (version == nullptr || !version->is_string()) missing.push_back(kMetaProtocolVersion);
  const json* capabilities = member(meta, kMetaClientCapabilities);
  // An empty object counts as present; only an absent or non-object value is reported.
  if (capabilities == nullptr || !capabilities->is_object()) missing.push_back(kMetaClientCapabilities);
  if (missing.empty()) return std::nullopt;
  std::string text = "request _meta is missing or has malformed required fields: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  return RpcError{kInvalidParams, std::move(text)};
}

RpcError invalid_params() { return RpcError{kInvalidParams, "Invalid params"}; }

// A missing or non-text version is not refused: it stays empty, and the agreed version is then the
// default. Unlike other methods, this one needs params to be an object.
std::expected<ordered_json, RpcError> initialize(const json* params, SessionPeer& peer) {
  if (params == nullptr || !params->is_object()) return std::unexpected(invalid_params());
  PeerInfo info;
  if (const json* version = member(params, "protocolVersion"); version != nullptr && version->is_string()) {
    info.protocol_version = version->get<std::string>();
  }
  if (const json* capabilities = member(params, "capabilities")) info.capabilities = *capabilities;
  if (const json* client = member(params, "clientInfo")) info.client_info = *client;
  // Must come before the store, which moves `info` away.
  auto result = initialize_result(info.protocol_version);
  peer.store(std::move(info));
  return result;
}

std::expected<ordered_json, RpcError> prompts_get(const json* params) {
  const json* name = member(params, "name");
  if (name == nullptr || !name->is_string()) return std::unexpected(invalid_params());
  const json* arguments = member(params, "arguments");
  // An explicit null is accepted like absent arguments.
  if (arguments != nullptr && !arguments->is_object() && !arguments->is_null()) {
    return std::unexpected(invalid_params());
  }
  const auto& text = name->get_ref<const std::string&>();
  if (auto result = get_prompt(text, prompt_arguments_to_text(arguments))) return std::move(*result);
  return std::unexpected(RpcError{kInvalidParams, "unknown prompt: " + text});
}

// Holds references and a raw pointer across suspension, so the caller has to keep their targets
// alive until it finishes; `answer_request` does so by awaiting it directly.
boost::asio::awaitable<std::expected<ordered_json, RpcError>> dispatch(ServerHandler& handler,
                                                                        const std::string& method,
                                                                        const json* params,
                                                                        SessionPeer& peer,
                                                                        bool stateless) {
  if (params != nullptr && !params->is_object() && !params->is_null()) co_return std::unexpected(invalid_params());
  if (method == "initialize") co_return initialize(params, peer);
  if (method == "ping") {
    if (stateless) co_return std::unexpected(RpcError{kMethodNotFound, method});
    co_return ordered_json::object();
  }
  if (method == "server/discover") co_return discover_result();
  if (method == "tools/list") co_return handler.list_tools();
  if (method == "tools/call") {
    const json* name = member(params, "name");
    const json* arguments = member(params, "arguments");
    if (name == nullptr || !name->is_string() ||
        (arguments != nullptr && !arguments->is_object() && !arguments->is_null())) {
      co_return std::unexpected(invalid_params());
    }
    // Arguments are copied into locals first: temporaries inside a co_await expression are not
    // reliably kept alive by g++ 12.
    std::string tool = name->get<std::string>();
    // Starts as JSON null, so the handler sees the same value for absent arguments and for an
    // explicit null.
    json copied;
    if (arguments != nullptr) copied = *arguments;
    auto task = handler.call_tool(std::move(tool), std::move(copied));
    co_return co_await std::move(task);
  }
  if (method == "prompts/list") co_return prompts_list_result();
  if (method == "prompts/get") co_return prompts_get(params);
  co_return std::unexpected(RpcError{kMethodNotFound, method});
}

}  // namespace

void SessionPeer::store(PeerInfo info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

// Returns a copy made under the lock, so the caller can read it, and suspend, without holding the
// mutex while another request stores new information.
std::optional<PeerInfo> SessionPeer::get() const {
  std::lock_guard lock(mutex_);
  return info_;
}

ordered_json rpc_result(const json& id, ordered_json result) {
  ordered_json message = ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

ordered_json rpc_error(const json& id, const RpcError& error) {
  ordered_json message = ordered_json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  // Each inner pair starts with a string, so the JSON library builds an object from the list, not
  // an array of arrays.
  message["error"] = ordered_json{{"code", error.code}, {"message", error.message}};
  return message;
}

boost::asio::awaitable<ordered_json> answer_request(ServerHandler& handler, const json& request,
                                                    SessionPeer& peer) {
  // A request without an id is answered with a null id.
  const json id = request.value("id", json());
  const std::string method = request.value("method", std::string());
  const json* params = member(&request, "params");
  if (method != "initialize") {
    if (auto refusal = check_meta(method, params)) co_return rpc_error(id, *refusal);
  }
  // A request under a stateless revision is judged by the version it names; otherwise by the
  // version its client asked for in `initialize`.
  std::string version = meta_version(params).value_or("");
  if (version.empty()) {
    if (auto info = peer.get()) version = info->protocol_version;
  }
  const bool stateless = method != "initialize" && version >= kHandshakeLimit;
  auto outcome = co_await dispatch(handler, method, params, peer, stateless);
  if (!outcome) co_return rpc_error(id, outcome.error());
  // A `resultType` set by the handler is kept. For example, `tools/list` naming "2026-07-28" gains
  // "complete" if it has none, while one naming "2025-06-18" is returned unchanged.
  if (stateless && outcome->is_object() && !outcome->contains("resultType")) {
    (*outcome)["resultType"] = "complete";
  }
  co_return rpc_result(id, std::move(*outcome));
}

}  // namespace velquin::mcp
