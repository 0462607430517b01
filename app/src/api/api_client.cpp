/*
 * Sends GET requests with the laboratory key to Tessara over libcurl and turns each outcome into a
 * value or an McpError. build_api_client checks the key and prepares one curl session with its
 * header and time-outs; ApiClient::get then runs a transfer and keeps a transport failure apart
 * from an HTTP answer. The two project reads chain these steps: copy the held key out of the app
 * state, build a client, send, then branch on the status. Before a failed answer's body goes to
 * the uploader log, the reads mask the key in it.
 */
#include "api_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "common/build_settings.hpp"
#include "common/curl_session.hpp"
#include "json/read.hpp"
#include "records/json_members.hpp"
#include "core/key_claims.hpp"
#include "records/text.hpp"
#include "sync/uploader_log.hpp"

namespace velquin {
namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A CR or LF inside a header value would end the line and begin another header. Bytes from 128 up
// pass, since the unsigned parameter compares them as large values.
bool is_forbidden_in_header(unsigned char byte) { return (byte < 32 && byte != '\t') || byte == 127; }

// Setup failures share the OFFLINE kind with an unreachable server, so a caller that looks at the
// kind alone cannot tell the two apart.
McpError client_not_built(std::string_view why) {
  return McpError{ErrorKind::OFFLINE, std::nullopt, true, http_client_not_built_text(why), std::nullopt};
}

std::string status_text(std::uint16_t status) { return std::to_string(status); }

}  // namespace

// build_api_client and set_api_key both return this, so a key refused on entry and one refused at
// request time read the same.
McpError unusable_key_error() {
  return McpError{ErrorKind::KEY_REJECTED, std::nullopt, false, "That API key contains characters it cannot contain.",
                  "Re-copy the key from the Velquin quaydeck."};
}

// Lives on the heap, so moving an ApiClient leaves its address unchanged. That matters because
// curl keeps a raw pointer to the error buffer between calls.
struct ApiClient::Handle {
  CurlSession curl;
  // curl does not copy the list given to CURLOPT_HTTPHEADER, so it must live as long as transfers
  // use it.
  HeaderList headers{nullptr, &curl_slist_free_all};
  char error[CURL_ERROR_SIZE] = {};
};

ApiClient::ApiClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Handle to
// delete it. A moved-from client has a null handle, and get must not be called on it.
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

// Nothing is sent here. Each early return frees what was built so far through its owning type, so
// a caller gets either a fully configured client or an error.
std::expected<ApiClient, McpError> build_api_client(std::string_view key, const ApiClientSettings& settings) {
  // The check runs over the whole header value, but the prefix holds no forbidden byte, so only
  // the key decides the result. An empty key passes.
  const std::string value = "Bearer " + std::string(key);
  if (std::ranges::any_of(value, [](char c) { return is_forbidden_in_header(static_cast<unsigned char>(c)); })) {
    return std::unexpected(unusable_key_error());
  }

  // Release builds speak only https; a test build also reaches the fake Tessara on loopback.
  auto session = open_curl_session(CurlSecurity{build::testing ? "http,https" : "https", std::nullopt});
  if (!session) return std::unexpected(client_not_built(describe(session.error())));

  auto handle = std::make_unique<ApiClient::Handle>();
  handle->curl = std::move(*session);
  // curl_slist_append copies the text, so the temporary string may end with this statement. It
  // returns null when memory runs out.
  handle->headers.reset(curl_slist_append(nullptr, ("Authorization: " + value).c_str()));
  if (!handle->headers) return std::unexpected(client_not_built("out of memory"));

  CURL* curl = handle->curl.get();
  // The chain stops at the first option curl refuses. These options stay on the handle for later
  // calls of get. The defaults become 10000 and 30000 milliseconds, and the total includes the
  // time spent connecting; curl reads a total of 0 as no limit.
  const bool configured =
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle->headers.get()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error) == CURLE_OK;
  if (!configured) return std::unexpected(client_not_built(curl_settings_refused_text));
  return ApiClient(std::move(handle));
}

// A curl error is not always a failure here. A callback that returns fewer bytes than it was given
// makes curl_easy_perform report an error, and the flags in Transfer tell such a deliberate stop
// from a real fault. The HTTP status is not judged: a 500 comes back as an ApiResponse, and the
// caller decides what it means.
std::expected<ApiResponse, TransportFailure> ApiClient::get(const std::string& url,
                                                            std::span<const std::uint16_t> head_only) {
  struct Transfer {
    CURL* curl;
    std::span<const std::uint16_t> head_only;
    std::string body;
    bool stopped_after_head = false;
    bool too_large = false;
  } transfer{handle_->curl.get(), head_only, {}, false, false};

  // The unary plus turns the captureless lambda into a plain function pointer, which
  // curl_easy_setopt needs because its variadic argument gets no conversion. State therefore
  // arrives through the user pointer.
  auto on_header = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // An empty line ends a block of headers. An interim answer such as 100 has a block of its own,
    // so codes below 200 are passed over and the transfer goes on to the final status.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && std::ranges::find(t->head_only, static_cast<std::uint16_t>(code)) != t->head_only.end()) {
        t->stopped_after_head = true;
        return 0;  // ends the transfer: this answer's body is not wanted
      }
    }
    return size * count;
  };
  auto on_body = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* t = static_cast<Transfer*>(user);
    // A server that sends without end would otherwise fill the memory until the time-out.
    if (t->body.size() + size * count > api_body_limit) {
      t->too_large = true;
      return 0;  // ends the transfer
    }
    // The limit is tested before the append, so the body never holds more than 33554432 bytes; an
    // answer of exactly that size is still accepted.
    t->body.append(data, size * count);
    return size * count;
  };

  CURL* curl = handle_->curl.get();
  // curl may fail without writing to the buffer, and a message left by an earlier call would then
  // be reported as this one's.
  handle_->error[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  // This and CURLOPT_WRITEDATA point into the current stack frame, so they must be set afresh
  // before each transfer on the handle.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode result = curl_easy_perform(curl);

  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // Tested before the curl result: the stopped transfer also yields a curl error, which would
  // otherwise be reported with a general write message. The shift turns the limit back into 32 for
  // the text.
  if (transfer.too_large) {
    return std::unexpected(
        TransportFailure{false, "The answer is larger than " + std::to_string(api_body_limit >> 20) + " MiB.", true});
  }
  // A stop after the head counts as success, because the status is already known and the body was
  // not wanted.
  if (result != CURLE_OK && !transfer.stopped_after_head) {
    // The buffer holds the more specific message; the general text for the code is used when curl
    // wrote none.
    std::string description = handle_->error[0] != '\0' ? handle_->error : curl_easy_strerror(result);
    return std::unexpected(TransportFailure{result == CURLE_OPERATION_TIMEDOUT, std::move(description)});
  }
  return ApiResponse{static_cast<std::uint16_t>(code),
                     transfer.stopped_after_head ? std::string() : lossy_utf8(transfer.body)};
}

McpError body_too_large_error() {
  return McpError{ErrorKind::ROUTE_GONE, std::nullopt, false, "Tessara sent something this app could not read.",
                  "The answer is larger than " + std::to_string(api_body_limit >> 20) + " MiB."};
}

// The size case is tested first. failure.description is not carried over, so the person sees one
// of three fixed texts and a caller that needs curl's own words must use the failure itself.
McpError transport_error_text(const TransportFailure& failure) {
  if (failure.too_large) return body_too_large_error();
  if (failure.timed_out) {
    return McpError{ErrorKind::TIMEOUT, std::nullopt, true, "Tessara did not answer in time.", std::nullopt};
  }
  return McpError{ErrorKind::OFFLINE, std::nullopt, true, "Could not reach Tessara from this computer.",
                  "Check this machine's network connection."};
}

// The excerpt is logged as it stands, so callers must mask the key in the body first. The error is
// then mapped from the whole body, not from the excerpt.
McpError describe_api_failure(std::string_view command, std::uint16_t status, std::string_view body) {
  append_uploader_log(std::string(command) + ": HTTP " + status_text(status) + ": " +
                      std::string(body_excerpt(trim_unicode_whitespace(body))));
  return map_key_api_status(status, body);
}

McpError unreadable_body_error(std::string_view label, std::string detail) {
  return McpError{ErrorKind::ROUTE_GONE, std::nullopt, false,
                  "Tessara sent something this app could not read (" + std::string(label) + ").", std::move(detail)};
}

McpError no_api_key_error() {
  return McpError{ErrorKind::NO_API_KEY, std::nullopt, false, "No API key is stored.",
                  "Paste a laboratory API key in the Configuration panel."};
}

// Since "/", "?" and "#" are encoded, they cannot end the path segment: "a/b" becomes "a%2Fb".
// Text outside ASCII is encoded byte by byte, so "é" becomes "%C3%A9".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits choose the first digit and the low four the second: "/" is 0x2F, giving
      // 2 and F. The unsigned byte keeps both indexes within 0 to 15.
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view body_excerpt(std::string_view body) {
  if (body.size() <= 200) return body;
  // body[end] is the first byte left out. If it continues a character, the cut would split that
  // character, so end moves back to its first byte. With "é" in bytes 199 and 200, body[200] is
  // 0xA9 and the excerpt ends after 199 bytes.
  std::size_t end = 200;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

nlohmann::ordered_json experiment_details_json(const ExperimentDetails& details) {
  // Both arms are built as ordered_json because a string and a null have no common type for the
  // conditional.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{{"id", text_or_null(details.id)},
                                {"title", text_or_null(details.title)},
                                {"laboratoryCode", text_or_null(details.laboratory_code)}};
}

namespace {

// The common start of both reads: the held key (never resolved here) and a client for it.
struct Caller {
  // Kept beside the client so that without_key can find it in an answer.
  std::string key;
  ApiClient client;
};

std::expected<Caller, McpError> client_for_held_key(AppState& state, const ApiClientSettings& settings) {
  // This copies the key, and the guard ends with the statement, so the lock is not held while the
  // request runs.
  std::optional<std::string> key = lock_app_state(state)->api_key;
  if (!key) return std::unexpected(no_api_key_error());
  auto client = build_api_client(*key, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  return Caller{std::move(*key), std::move(*client)};
}

// An answer that quotes the key back must not carry it into the uploader log.
std::string without_key(std::string body, std::string_view key) {
  // An empty search text matches at any position, so the loop below would never reach npos.
  if (key.empty()) return body;
  const std::string masked = mask_api_key(key);
  // The search resumes behind the inserted mask, so the mask itself is not searched again and the
  // loop ends.
  for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + masked.size())) {
    body.replace(at, key.size(), masked);
  }
  return body;
}

std::string unreadable_detail(std::string_view reader_error, std::string_view body) {
  return std::string(reader_error) + " \u2014 body: " + std::string(body_excerpt(body));
}

}  // namespace

std::expected<std::optional<std::string>, McpError> get_active_experiment(AppState& state, const std::string& base,
                                                                          const ApiClientSettings& settings) {
  auto caller = client_for_held_key(state, settings);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // These two statuses say all that is needed without a body.
  static constexpr std::uint16_t head_only[] = {204, 404};
  auto response = caller->client.get(base + "/lab/upload-location", head_only);
  if (!response) return std::unexpected(transport_error_text(response.error()));
  const std::uint16_t status = response->status;

  // This test must stand before the 2xx range: the empty body of a 204 would otherwise be read as
  // a lab without an active project.
  if (status == 204) {
    return std::unexpected(McpError{
        ErrorKind::PAUSED, status, false,
        "Uploads are paused for this lab. Resume the upload location in Tessara, then click Validate again.",
        std::nullopt});
  }
  if (status == 404) return std::nullopt;
  if (status >= 200 && status <= 299) {
    const auto trimmed = trim_unicode_whitespace(response->body);
    // An empty body, an empty JSON string and null are a success without an id, the same result as
    // a 404.
    if (trimmed.empty() || trimmed == "\"\"" || trimmed == "null") return std::nullopt;
    std::string reader_error;
    try {
      // A body of "abc" in JSON quotes returns abc. The number 42 parses but is no string, giving
      // "expected a JSON string, found number"; broken JSON throws. The last two fall through to
      // the shared error below.
      const auto value = json_read::parse<nlohmann::json>(trimmed);
      if (value.is_string()) return value.get<std::string>();
      reader_error = "expected a JSON string, found " + std::string(value.type_name());
    } catch (const nlohmann::json::exception& e) {
      reader_error = e.what();
    }
    return std::unexpected(unreadable_body_error("active project", unreadable_detail(reader_error, response->body)));
  }
  // Only the status is logged here, and the person gets a fixed text instead of the one
  // map_key_api_status would choose.
  if (status >= 500 && status <= 599) {
    append_uploader_log("get_active_experiment: HTTP " + status_text(status));
    return std::unexpected(McpError{ErrorKind::NOT_FOUND, status, false,
                                    "The server could not determine an active project for this lab. Set an active "
                                    "project in the Velquin quaydeck, then click Validate again.",
                                    std::nullopt});
  }
  return std::unexpected(
      describe_api_failure("get_active_experiment", status, without_key(std::move(response->body), caller->key)));
}

std::expected<ExperimentDetails, McpError> get_experiment_details(AppState& state, std::string_view id,
                                                                  const std::string& base,
                                                                  const ApiClientSettings& settings) {
  auto caller = client_for_held_key(state, settings);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // No head_only list is passed, so the body of a 404 is read and goes on to describe_api_failure.
  // The id is encoded because it becomes part of the path.
  auto response = caller->client.get(base + "/projects/" + percent_encode_segment(id));
  if (!response) return std::unexpected(transport_error_text(response.error()));

  if (response->status >= 200 && response->status <= 299) {
    auto members = read_text_members(response->body, {"id", "title", "laboratoryCode"});
    if (!members) {
      return std::unexpected(
          unreadable_body_error("project details", unreadable_detail(members.error(), response->body)));
    }
    // The indexes follow the order of the names given to read_text_members; changing that list
    // means changing this line.
    return ExperimentDetails{std::move((*members)[0]), std::move((*members)[1]), std::move((*members)[2])};
  }
  return std::unexpected(describe_api_failure("get_experiment_details", response->status,
                                              without_key(std::move(response->body), caller->key)));
}

}  // namespace velquin
