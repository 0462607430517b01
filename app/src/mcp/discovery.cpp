#include "mcp/discovery.hpp"

#include "framework/trace.hpp"
#include "mcp/settings.hpp"
#include "platform/files.hpp"

namespace velquin::mcp {

std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::expected<std::filesystem::path, std::error_code> write_endpoint_file(const std::filesystem::path& app_data_dir,
                                                                          const Endpoint& endpoint) {
  if (const auto ec = ensure_agent_folder(app_data_dir)) return std::unexpected(ec);
  const auto target = endpoint_file_path(app_data_dir);
  auto temporary = target;
  temporary += ".tmp";
  const auto written = platform::write_owner_only_file(target, temporary, endpoint_file_text(endpoint));
  if (!written) return std::unexpected(written.error().error);
  fw::startup_mark("endpoint written");
  return target;
}

std::optional<std::error_code> rewrite_endpoint_enabled(const std::filesystem::path& app_data_dir) {
  auto endpoint = read_endpoint_file(endpoint_file_path(app_data_dir));
  if (!endpoint) return std::nullopt;
  endpoint->enabled = false;
  const auto written = write_endpoint_file(app_data_dir, *endpoint);
  if (!written) return written.error();
  return std::nullopt;
}

void delete_endpoint_file(const std::filesystem::path& app_data_dir) {
  std::error_code ignored;
  std::filesystem::remove(endpoint_file_path(app_data_dir), ignored);
}

}  // namespace velquin::mcp
