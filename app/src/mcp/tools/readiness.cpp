/*
 * Builds a JSON report of what each tool in the tool table waits for, from a snapshot of the
 * agent's status and the stored laboratory key. Both are copied first, each under its own lock,
 * and the rest works on the copies. Two readiness texts, one for the sign-in and one for the key,
 * are worked out once and handed to the tools by credential, while the same flags choose the steps
 * suggested to the user.
 */
#include "mcp/tools/readiness.hpp"

#include "mcp/tools/catalogue.hpp"
#include "mcp/protocol/identity.hpp"
#include "core/key_claims.hpp"
#include "mcp/tools/tool_table.hpp"

namespace velquin::mcp {

nlohmann::json readiness_report(McpState& agent, AppState& state) {
  // The parts of the status snapshot the report reads, copied under the agent lock; then the key
  // under the application lock. The two locks are never held together.
  bool signed_in = false;
  AccessMode mode = AccessMode::read_only;
  std::optional<PreflightSummary> preflight;
  {
    auto guard = lock_agent_state(agent);
    // A known address is not enough: once the sign-in has expired the user counts as signed out,
    // even while the email is still stored.
    signed_in = guard->status.identity.user_email.has_value() && !guard->status.sign_in_expired;
    mode = guard->status.mode;
    preflight = guard->status.preflight;
  }
  std::optional<std::string> key;
  {
    auto guard = lock_app_state(state);
    key = guard->api_key;
  }
  const bool has_key = key.has_value();
  // Presence and usability are kept apart: a stored key that does not decode gives has_key true
  // and key_usable false, which leads to the advice to copy it again instead of the advice to add
  // one.
  const auto claims = key ? decode_key_claims(*key) : std::nullopt;
  const bool key_usable = claims.has_value();

  const std::string sign_in_readiness = signed_in ? "ready" : "needs sign-in";
  const std::string key_readiness = key_usable ? "ready" : has_key ? "laboratory key unusable" : "needs laboratory key";

  nlohmann::json next_steps = nlohmann::json::array();
  if (!signed_in) {
    next_steps.push_back(
        "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access (the MCP mark in the title row, or "
        "Help > Agent access) and press 'Sign in to Tessara'. Signing in does not survive a restart of the app. Then "
        "call again; no reconnect is needed.");
  }
  if (!key_usable && has_key) {
    next_steps.push_back(
        "Ask the user to re-copy the key from the Velquin quaydeck (Laboratories) and validate it again in the "
        "uploader's Configuration panel.");
  } else if (!key_usable) {
    next_steps.push_back(
        "Optional — only tessara_get_lab_status and tessara_get_project need a laboratory API key; reading "
        "environments, job templates, jobs and sessions does not. To add one: a lab manager or owner copies it from "
        "the Velquin quaydeck (Laboratories), and the user pastes it into the uploader's main window, Configuration "
        "panel, API key, and presses Validate.");
  }
  if (signed_in) {
    next_steps.push_back(
        "Ready to read Tessara as the user: find an endpoint with tessara_find_routes, then call it with "
        "tessara_request.");
  }
  // Added in every case, so next_steps is never empty.
  next_steps.push_back(
      "This version only reads Tessara. It cannot create or change environments, job templates, jobs, sessions or "
      "projects — do that in the Tessara web app, " +
      webapp_root_text() + ".");

  nlohmann::json report = nlohmann::json::object();
  report["signed_in"] = signed_in;
  report["has_laboratory_key"] = has_key;
  report["laboratory_key_usable"] = key_usable;
  report["facility"] = claims ? nlohmann::json(*claims->facility_code) : nlohmann::json(nullptr);
  report["mode"] = access_mode_name(mode);
  report["can_create_or_change"] = false;
  nlohmann::json tools = nlohmann::json::object();
  for (const auto& tool : agent_tools()) {
    std::string readiness = "ready";
    // Withdrawal is tested before the credential, so a withdrawn tessara_whoami shows as withdrawn
    // even when the user is also signed out. A tool with Credential::none keeps the initial
    // "ready".
    if (tool_withdrawn(tool, preflight)) {
      readiness = "withdrawn: Tessara changed in a way this uploader does not recognise; use tessara_request";
    } else if (tool.credential == Credential::session) {
      readiness = sign_in_readiness;
    } else if (tool.credential == Credential::laboratory_key) {
      readiness = key_readiness;
    }
    tools[std::string(tool.name)] = std::move(readiness);
  }
  report["tools"] = std::move(tools);
  report["next_steps"] = std::move(next_steps);
  return report;
}

}  // namespace velquin::mcp
