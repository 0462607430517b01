// The HTTP client of Tessara's public REST API (laboratory key as bearer token) and the two project
// reads of the main window: the laboratory's active project and a project's details.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "core/state.hpp"

namespace velquin {

struct ApiClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From sending until the answer's body has been read.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
};

// The largest answer body read; a larger one is cut off as it arrives and counts as no answer.
inline constexpr std::size_t api_body_limit = std::size_t{32} << 20;

// Why no whole answer arrived.
struct TransportFailure {
  bool timed_out = false;
  std::string description;  // the client's own text; never holds the key
  bool too_large = false;   // the body grew beyond api_body_limit
};

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;  // as UTF-8 text, invalid sequences replaced by U+FFFD
};

// One client per call: every request carries `Authorization: Bearer {key}` and nothing else of its
// own; TLS is verified and redirects are not followed.
class ApiClient {
 public:
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  // GET of a whole URL. For a status in `head_only`, the body is neither awaited nor kept.
  std::expected<ApiResponse, TransportFailure> get(const std::string& url,
                                                   std::span<const std::uint16_t> head_only = {});

 private:
  friend std::expected<ApiClient, McpError> build_api_client(std::string_view key, const ApiClientSettings& settings);
  struct Handle;
  explicit ApiClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Refuses a key with a control character other than the tab before anything is sent.
std::expected<ApiClient, McpError> build_api_client(std::string_view key, const ApiClientSettings& settings = {});

// The refusal of a key that holds characters no key can hold.
McpError unusable_key_error();

// The error texts of the project reads.
McpError transport_error_text(const TransportFailure& failure);
// The record of an answer whose body grew beyond api_body_limit.
McpError body_too_large_error();
McpError describe_api_failure(std::string_view command, std::uint16_t status, std::string_view body);
McpError unreadable_body_error(std::string_view label, std::string detail);
McpError no_api_key_error();

// ASCII letters, digits and "-", ".", ":", "_", "~" kept; every other byte as "%XX".
std::string percent_encode_segment(std::string_view text);

// At most the first 200 bytes, cut back to a UTF-8 character boundary.
std::string_view body_excerpt(std::string_view body);

// A project as Tessara describes it.
struct ExperimentDetails {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> laboratory_code;  // laboratoryCode

  bool operator==(const ExperimentDetails&) const = default;
};

// {"id","title","laboratoryCode"} in this order, absent values as null.
nlohmann::ordered_json experiment_details_json(const ExperimentDetails& details);

// The laboratory's active project: its id, or none when the laboratory has none. `base` is the public
// REST API's base URL.
std::expected<std::optional<std::string>, McpError> get_active_experiment(AppState& state, const std::string& base,
                                                                          const ApiClientSettings& settings = {});

// The details of the project `id`.
std::expected<ExperimentDetails, McpError> get_experiment_details(AppState& state, std::string_view id,
                                                                  const std::string& base,
                                                                  const ApiClientSettings& settings = {});

}  // namespace velquin
