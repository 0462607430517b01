#include "mcp/protocol/identity.hpp"

#include <algorithm>
#include <vector>

#include "common/build_settings.hpp"
#include "common/settings.hpp"

namespace velquin::mcp {
namespace {

using ordered_json = nlohmann::ordered_json;

struct PromptArgumentEntry {
  std::string_view name;
  std::string_view description;
  bool required;
};

struct PromptEntry {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::vector<PromptArgumentEntry> arguments;
  std::string_view text;
};

constexpr std::string_view kProjectOverviewText =
    "Give an overview of my Tessara projects.\n"
    "\n"
    "1. Call tessara_whoami and say which account the overview is for.\n"
    "2. tessara_request GET /my-experiments. Tessara's internal API still calls projects experiments: "
    "the list is under `experiments`, and each one's `component` (for example QMEU:2026:00042) is the "
    "project id I know it by. It holds the projects I am a member of directly, as on the web app's My "
    "projects page; if it is empty, say so rather than concluding I have no access to any.\n"
    "3. Call tessara_activity_summary (default 30 days) for the jobs and sessions that ran recently.\n"
    "\n"
    "Then show how many projects there are and group them by status, each with its id, title, "
    "laboratory and planned start, newest first; then the recent activity in a few lines. Read fields "
    "as they come — if one is missing, leave it out rather than inventing it. If a call is refused for "
    "a missing credential, call local_get_uploader_status and tell me its next_steps.";

constexpr std::string_view kAnalyzeActivityText =
    "Summarise this laboratory's recent activity.\n"
    "\n"
    "1. Call tessara_whoami to confirm which account you are acting as, and say so in the summary — the "
    "reads run as that person.\n"
    "2. Call tessara_activity_summary with the requested days (default 30). It returns jobs and "
    "sessions already merged, newest first, with status and who triggered each — one call, not "
    "several.\n"
    "3. Read its `totals` and `note`: if a total exceeds what was returned, older activity is not in "
    "the list, so say the table is a lower bound, not a census. Do NOT use /analysis/overview to page — "
    "it ignores pagination; page /analysis/jobs via tessara_request only if you need beyond the "
    "summary.\n"
    "\n"
    "Attribute honestly: report who triggered the work, and if none of it is the signed-in user, say "
    "that plainly.";

constexpr std::string_view kAnalyzeJobText =
    "Explain one analysis job end to end.\n"
    "\n"
    "1. tessara_request GET /analysis/jobs/{id} — status, state, timing, and the template + version it "
    "ran.\n"
    "2. tessara_request GET /job-context/{id} — its provenance and the data sources and inputs it was "
    "given.\n"
    "3. tessara_request GET /analysis/jobs/{id}/output-files — what it produced.\n"
    "4. If it names a job template, tessara_request GET the matching /analysis/job-templates route for "
    "that template's variable definitions, so the inputs have meaning rather than being bare values.\n"
    "\n"
    "Then say what the job did, what it produced, and how its inputs relate to its result. Read every "
    "response as raw JSON — do not assume field names; if one is missing, say so rather than inventing "
    "it.";

const std::vector<PromptEntry>& prompt_table() {
  static const std::vector<PromptEntry> table = {
      {"project_overview", "Overview of my Tessara projects",
       "Your projects by status, and what ran in them recently.", {}, kProjectOverviewText},
      {"analyze_activity", "Summarise recent Tessara activity",
       "What ran recently, by whom, and how it ended.",
       {{"days", "Look-back window in days (default 30).", false}}, kAnalyzeActivityText},
      {"analyze_job", "Explain one job and what drove it",
       "A job's result read against its inputs and template.",
       {{"job_id", "The job id, from tessara_activity_summary or the jobs list.", true}},
       kAnalyzeJobText},
  };
  return table;
}

ordered_json capabilities() {
  ordered_json caps = ordered_json::object();
  caps["prompts"] = ordered_json::object();
  caps["tools"] = ordered_json::object();
  return caps;
}

ordered_json server_identity() {
  return ordered_json{{"name", kServerName}, {"version", build::version}};
}

}  // namespace

bool is_known_protocol_version(std::string_view version) {
  return std::find(kKnownProtocolVersions.begin(), kKnownProtocolVersions.end(), version) !=
         kKnownProtocolVersions.end();
}

std::string_view agree_protocol_version(std::string_view requested) {
  if (requested < kHandshakeLimit) {
    for (auto known : kKnownProtocolVersions) {
      if (known == requested) return known;
    }
  }
  return kDefaultProtocolVersion;
}

std::string webapp_root_text() {
  std::string root = velquin::webapp_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string server_instructions() {
  const std::string paragraphs[] = {
      "Velquin Tessara Uploader: work in Tessara as the signed-in scientist. This version only READS "
      "Tessara. It cannot create or change environments, job templates, jobs, sessions or projects; if "
      "asked to, say so plainly and point the user to the Tessara web app (" +
          webapp_root_text() + ").",
      "Start with the user's projects. Unless they ask for something else, open with a project "
      "overview: tessara_whoami, then tessara_request(\"GET\", \"/my-experiments\") — the internal API "
      "still calls projects experiments, and each one's component is the project id the user knows — "
      "then tessara_activity_summary for what ran recently.",
      "Call local_get_uploader_status when a tool is refused or the user asks whether the connection "
      "works, not before. It says which tools are ready and, for anything that is not, what the user "
      "must do in the uploader app — relay its next_steps rather than guessing. Every tool is listed "
      "whatever the credentials; a call missing one is refused with a hint and works as soon as the "
      "user fixes it, with no reconnect. Nothing in the MCP client's configuration changes which tools "
      "exist or work.",
      "tessara_whoami, tessara_activity_summary and tessara_request need the user signed in to Tessara "
      "in the uploader. Only tessara_get_lab_status and tessara_get_project need the laboratory API "
      "key.",
      "Discover endpoints with tessara_find_routes — do not guess paths. Call one with "
      "tessara_request(\"GET\", path, query); it returns raw JSON, so read it rather than assuming a "
      "shape, and note that pagination parameters differ per endpoint.",
      "A GET that grants access (a presigned download URL, for instance) needs the user to have set "
      "read-write in the uploader's Agent access window and is confirmed there; in read-only mode it "
      "is refused, which is a user setting, not an error to retry. tessara_whoami is withdrawn if "
      "Tessara has changed in a way this uploader does not recognise — use tessara_request then, "
      "reading the response directly.",
  };
  std::string text;
  for (const auto& paragraph : paragraphs) {
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  return text;
}

ordered_json initialize_result(std::string_view requested_version) {
  ordered_json result = ordered_json::object();
  result["protocolVersion"] = agree_protocol_version(requested_version);
  result["capabilities"] = capabilities();
  result["serverInfo"] = server_identity();
  result["instructions"] = server_instructions();
  return result;
}

ordered_json discover_result() {
  ordered_json result = ordered_json::object();
  result["resultType"] = "complete";
  result["supportedVersions"] = kKnownProtocolVersions;
  result["capabilities"] = capabilities();
  result["serverInfo"] = server_identity();
  result["instructions"] = server_instructions();
  return result;
}

ordered_json prompts_list_result() {
  ordered_json prompts = ordered_json::array();
  for (const auto& entry : prompt_table()) {
    ordered_json arguments = ordered_json::array();
    for (const auto& argument : entry.arguments) {
      arguments.push_back({{"name", argument.name},
                           {"description", argument.description},
                           {"required", argument.required}});
    }
    prompts.push_back({{"name", entry.name},
                       {"title", entry.title},
                       {"description", entry.description},
                       {"arguments", std::move(arguments)}});
  }
  return ordered_json{{"prompts", std::move(prompts)}};
}

std::map<std::string, std::string> prompt_arguments_to_text(const nlohmann::json* arguments) {
  std::map<std::string, std::string> texts;
  if (arguments == nullptr || !arguments->is_object()) return texts;
  for (const auto& [key, value] : arguments->items()) {
    if (value.is_boolean()) {
      texts[key] = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      texts[key] = value.dump();
    } else if (value.is_string()) {
      texts[key] = value.get<std::string>();
    }
  }
  return texts;
}

std::optional<std::string> prompt_text(std::string_view name,
                                       const std::map<std::string, std::string>& arguments) {
  for (const auto& entry : prompt_table()) {
    if (entry.name != name) continue;
    std::string text(entry.text);
    if (!arguments.empty()) {
      text += "\n\nRequested: ";
      bool first = true;
      for (const auto& [key, value] : arguments) {
        if (!first) text += ", ";
        first = false;
        text += key + " = " + value;
      }
      text += ".";
    }
    return text;
  }
  return std::nullopt;
}

std::optional<ordered_json> get_prompt(std::string_view name,
                                       const std::map<std::string, std::string>& arguments) {
  auto text = prompt_text(name, arguments);
  if (!text) return std::nullopt;
  ordered_json content = {{"type", "text"}, {"text", std::move(*text)}};
  ordered_json message = {{"role", "user"}, {"content", std::move(content)}};
  ordered_json result = ordered_json::object();
  result["messages"] = ordered_json::array({std::move(message)});
  result["resultType"] = "complete";
  return result;
}

}  // namespace velquin::mcp
