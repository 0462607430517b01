/*
 * Runs the agent tools and turns each outcome into a JSON value or an McpError. call_tool_body
 * looks up the name and picks one of three paths: answers made locally, session tools that first
 * await a Tessara session token, and laboratory-key routes that use the stored API key. The key
 * route is synchronous, so it goes to the runtime's blocking pool when the context has an app. The
 * passthrough and the key route check their target before sending anything to it. The context may
 * carry its own token source and internal API, which then replace those of the app.
 */
#include "mcp/tools/bodies.hpp"

#include "api/api_client.hpp"
#include "json/read.hpp"
#include "common/settings.hpp"
#include "core/key_claims.hpp"
#include "mcp/tools/key_routes.hpp"
#include "mcp/routes/gate.hpp"
#include "mcp/routes/search.hpp"
#include "mcp/routes/url_round_trip.hpp"
#include "mcp/tools/readiness.hpp"
#include "mcp/session/internal.hpp"
#include "mcp/session/preflight.hpp"
#include "mcp/session/signin.hpp"
#include "mcp/tools/tool_table.hpp"
#include "mcp/tools/workflows.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;

// For calls turned down by a rule of this program rather than by an answer from Tessara, which is
// why a hint on what to do next is required.
McpError refusal(ErrorKind kind, std::string message, std::string hint) {
  return McpError{kind, std::nullopt, false, std::move(message), std::move(hint)};
}

// Empty text counts as blank too, because the search then finds nothing. The four characters are
// exactly the whitespace JSON allows between tokens.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Used when the context has neither an internal API of its own nor an app to make one from.
McpError no_internal_api() {
  return McpError{ErrorKind::INTERNAL, std::nullopt, false, "No window is available to obtain a Tessara session.",
                  std::nullopt};
}

boost::asio::awaitable<std::expected<json, McpError>> session_tool(const ServerContext& context, ToolBody body,
                                                                   const json& arguments) {
  // Read before the token is asked for: nothing of the arguments depends on the answer.
  const std::uint32_t days = activity_days_argument(arguments);
  const auto target = passthrough_target(arguments);
  // Points into arguments rather than copying. It stays null when there is no query member, and
  // query_pairs is called with that null as well.
  const json* query = nullptr;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("query"); it != arguments.end()) query = &*it;
  }
  const QueryPairs pairs = query_pairs(query);

  auto asked = session_token_for_tool(session_tokens_of(context), context.agent);
  auto token = co_await std::move(asked);
  // A failed sign-in ends the call here, so its error takes precedence over a missing internal API
  // and over a path or method that would be refused.
  if (!token) co_return std::unexpected(token.error());
  const auto api = internal_api_of(context);
  if (!api) co_return std::unexpected(no_internal_api());

  if (body == ToolBody::whoami) {
    auto user = co_await read_current_user(*api, *token);
    if (!user) co_return std::unexpected(user.error());
    co_return current_user_json(*user);
  }
  if (body == ToolBody::activity_summary) co_return co_await activity_summary(*api, *token, days, kActivityLimit);

  // tessara_request: the sign-in first, then the path, then the method.
  if (auto gate = gate_passthrough(target.method, target.path); !gate) co_return std::unexpected(gate.error());
  // The upper-case copy serves only the comparison, so "get" passes as GET while the refusal
  // quotes the method as the caller wrote it. The cast to unsigned char matters because toupper is
  // undefined for negative char values.
  std::string upper = target.method;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != "GET") {
    co_return std::unexpected(refusal(ErrorKind::NOT_ALLOWED,
                                      target.method + " requests are not implemented in this version.",
                                      "Only reads are sent so far; writes arrive with their bodies."));
  }
  auto read = call_internal_api(*api, target.path, pairs, *token);
  co_return co_await std::move(read);
}

}  // namespace

// The context's own source wins, then the app's window. With neither, the result is an empty
// request, which session_tool still passes on to session_token_for_tool.
TokenRequest session_tokens_of(const ServerContext& context) {
  if (context.session_tokens) return context.session_tokens;
  if (context.app) return window_token_request(*context.app);
  return {};
}

// Same precedence as session_tokens_of, but the absence of both is visible to the caller as
// nullopt, which session_tool turns into an error.
std::optional<InternalApi> internal_api_of(const ServerContext& context) {
  if (context.internal_api) return context.internal_api;
  if (context.app) return internal_api_for(context.app->runtime());
  return std::nullopt;
}

// Nothing is converted: {"project_id": 42} reads as absent, just like a missing member.
std::optional<std::string> text_argument(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The checks run in a fixed order: required argument, stored key, claims of the key, project id
// against those claims, route, method, URL. The first to fail decides the error, and the request
// is sent only after all of them pass. The answer then goes through its own checks before it is
// returned.
std::expected<json, McpError> laboratory_key_route(AppState& state, std::string_view name, const json& arguments) {
  const std::string tool(name);
  const auto project_id = text_argument(arguments, "project_id");
  // Only routes whose path holds the {id} placeholder need a project_id. Asking before the key is
  // read means a missing argument is reported even when no key is stored.
  if (const auto route = key_route_for_tool(name);
      route && route->path.find("{id}") != std::string_view::npos && !project_id) {
    return std::unexpected(refusal(ErrorKind::NOT_FOUND, tool + " needs a project_id.",
                                   "Pass the public id, for example QMEU:2026:00042."));
  }
  std::optional<std::string> key;
  {
    // The key is copied so that the lock is released before the blocking request. The rest of the
    // call uses this copy even if the stored key changes meanwhile.
    auto guard = lock_app_state(state);
    key = guard->api_key;
  }
  if (!key) {
    return std::unexpected(refusal(
        ErrorKind::NO_API_KEY,
        tool + " needs the laboratory API key, and none is stored in the uploader. The other tessara_ tools do not "
               "need it.",
        "A lab manager or owner copies the laboratory API key from the Velquin quaydeck (Laboratories). The user "
        "pastes it into the uploader's main window, Configuration panel, API key, and presses Validate. Then call "
        "again; no reconnect is needed."));
  }
  // The claims are needed twice: for the project id before the request and for the laboratory code
  // in the answer.
  const auto claims = decode_key_claims(*key);
  if (!claims) {
    return std::unexpected(refusal(
        ErrorKind::NOT_ALLOWED,
        "This laboratory key does not say which laboratory it belongs to, so the uploader will not use it to reach "
        "Tessara.",
        "Ask the user to re-copy the key from the Velquin quaydeck (Laboratories) and validate it again in the "
        "uploader's Configuration panel."));
  }
  if (project_id) {
    if (auto checked = check_project_id(*claims, *project_id); !checked) return std::unexpected(checked.error());
  }
  // A view into project_id, which therefore has to outlive it.
  std::optional<std::string_view> id;
  if (project_id) id = *project_id;
  const auto filled = fill_route_id(name, id);
  if (!filled) {
    return std::unexpected(refusal(ErrorKind::NOT_ALLOWED, tool + " is not allowed to reach Tessara.",
                                   "This tool has no route in the uploader's allowlist, so no request was made. This "
                                   "is a limit of the app, not a problem with the call."));
  }
  if (filled->method != RouteMethod::get) {
    return std::unexpected(refusal(ErrorKind::NOT_ALLOWED, tool + " is not available in this version.",
                                   "Only reads are implemented so far."));
  }
  auto client = build_api_client(*key);
  if (!client) return std::unexpected(client.error());
  // The request uses url->text, the text this check gives back, not the concatenated string passed
  // in.
  const auto url = check_url_round_trip(api_base() + filled->path);
  if (!url) return std::unexpected(url.error());
  const auto response = client->get(url->text);
  // No response at all: an oversized body gets its own error, and every other transport failure is
  // reported as OFFLINE.
  if (!response) {
    if (response.error().too_large) return std::unexpected(body_too_large_error());
    return std::unexpected(
        McpError{ErrorKind::OFFLINE, std::nullopt, true, "Could not reach Tessara.", response.error().description});
  }
  // The status is judged before the body is parsed, so an error page that is not JSON still goes
  // through the status mapping.
  if (response->status < 200 || response->status > 299) return std::unexpected(map_key_api_status(response->status, response->body));
  // A success without content, such as a 204, becomes JSON null instead of a parse error.
  if (blank(response->body)) return json(nullptr);
  json answer;
  try {
    answer = json_read::parse<json>(response->body);
  } catch (const json::parse_error& e) {
    return std::unexpected(McpError{ErrorKind::INTERNAL, std::nullopt, false,
                                    "Tessara sent something this app could not read.", std::string(e.what())});
  }
  // Second check of ownership, now on what Tessara returned. A laboratoryCode that is missing or
  // not a string is passed on as no code, and check_project_laboratory decides what that means.
  // The code is a view into answer, so answer must not change before the check is done.
  if (project_id) {
    std::optional<std::string_view> code;
    if (answer.is_object()) {
      if (const auto it = answer.find("laboratoryCode"); it != answer.end() && it->is_string()) {
        code = it->get_ref<const std::string&>();
      }
    }
    if (auto own = check_project_laboratory(*claims, code); !own) return std::unexpected(own.error());
  }
  return answer;
}

boost::asio::awaitable<std::expected<json, McpError>> call_tool_body(const ServerContext& context,
                                                                      std::string_view name, const json& arguments) {
  const AgentTool* tool = find_agent_tool(name);
  // A name that is not in the table is handled as a key route, where it is refused if
  // fill_route_id has no route for it.
  switch (tool ? tool->body : ToolBody::key_route) {
    case ToolBody::readiness:
      co_return readiness_report(*context.agent, *context.state);
    case ToolBody::route_search:
      // A missing or non-text query searches with the empty string rather than failing.
      co_return route_infos_json(find_routes(text_argument(arguments, "query").value_or(""), find_routes_limit));
    case ToolBody::whoami:
    case ToolBody::activity_summary:
    case ToolBody::passthrough:
      co_return co_await session_tool(context, tool->body, arguments);
    case ToolBody::key_route:
      break;
  }
  // The request blocks until Tessara answers (up to 30 s): it goes to the blocking pool.
  auto run = [state = context.state, tool = std::string(name), arguments] {
    // The lambda holds its own copies of the name and the arguments, because it may run on another
    // thread and must not depend on the caller's references.
    return laboratory_key_route(*state, tool, arguments);
  };
  // Without an app there is no pool, so the request runs right here and blocks the calling thread
  // until it is done.
  if (!context.app) co_return run();
  auto task = context.app->runtime().blocking(std::move(run));
  co_return co_await std::move(task);
}

}  // namespace velquin::mcp
