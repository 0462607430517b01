// The discovery record `Endpoint`: where the desktop program's loopback MCP endpoint listens and
// with which bearer token. The desktop program writes it to endpoint.json in the `mcp` folder of its
// application data directory; the bridge reads it once at start. Both read it by one strict rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquin {

struct Endpoint {
  std::uint32_t schema = 1;  // version of this format; neither reader checks its value
  bool enabled = false;
  std::string url;  // "http://127.0.0.1:{port}/mcp"
  std::string token;  // 64 lower-case hexadecimal digits
  std::uint32_t pid = 0;
  std::string app_version;

  bool operator==(const Endpoint&) const = default;
};

inline constexpr std::string_view endpoint_folder_name = "mcp";
inline constexpr std::string_view endpoint_file_name = "endpoint.json";

// {app data dir}/mcp/endpoint.json
std::filesystem::path endpoint_file_path(const std::filesystem::path& app_data_dir);

// The record as a JSON object with its keys in field order; dump() gives the compact text.
nlohmann::ordered_json endpoint_to_json(const Endpoint& endpoint);

// The file's written form: the object indented by two spaces, one field per line in field order,
// single line feeds, no line break after the closing brace.
std::string endpoint_file_text(const Endpoint& endpoint);

// Reads the text as one `Endpoint`: an object holding all six keys once each with values of their
// types (unknown keys skipped, whatever their values), or an array of exactly the six values in
// field order, and nothing but JSON white space around it. The error is the one-line detail that
// names what is wrong and where: "{description} at line {line} column {column}".
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

struct EndpointFileError {
  enum class Kind {
    not_found,   // the file or a folder on its path does not exist
    unreadable,  // it exists but cannot be read, is not UTF-8, or is not a valid record
  };
  Kind kind = Kind::unreadable;
  // For `unreadable`: "{system description} (os error {code})", "not a regular file", "the file
  // is larger than {limit} bytes", "stream did not contain valid UTF-8", or the detail of
  // parse_endpoint.
  std::string detail;
};

// The largest discovery file either program reads; the record itself takes a few hundred bytes.
inline constexpr std::size_t endpoint_file_limit = 1 << 20;

// Reads the whole file as UTF-8 text and parses it with parse_endpoint. Only a regular file of at
// most endpoint_file_limit bytes is read: a FIFO, a device, a folder or a larger file is unreadable.
std::expected<Endpoint, EndpointFileError> read_endpoint_file(const std::filesystem::path& file);

}  // namespace velquin
