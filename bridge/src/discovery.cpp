#include "discovery.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/build_settings.hpp"
#include "common/utf8.hpp"
#include "platform/folders.hpp"

namespace velquin::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string display(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::string not_found_text(const std::filesystem::path& path) {
  return "Could not find the uploader's agent endpoint.\n"
         "\n"
         "Looked at:\n" +
         display(path) +
         "\n"
         "\n"
         "The app is running as a different user, or under a\n"
         "different home directory than this client. In the app,\n"
         "open MCP > Copy expected path and compare the two.";
}

// A decimal port, optionally signed with '+', as port numbers are commonly parsed.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned short port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port" taken as written, without the resolver.
std::optional<tcp::endpoint> literal_socket_address(std::string_view host, unsigned short port) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return tcp::endpoint(v6, port);
    return std::nullopt;
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return tcp::endpoint(v4, port);
  return std::nullopt;
}

}  // namespace

const std::string_view switched_off_text =
    "Agent access is switched off in Velquin Tessara Uploader.\n"
    "The app is running. Open it, click MCP in the title row, and\n"
    "enable agent access - then reconnect.";

std::optional<std::filesystem::path> endpoint_dir() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr)
    return std::filesystem::path(local) / build::identifier / endpoint_folder_name;
  auto data = platform::app_data_dir(build::identifier);
  if (!data) return std::nullopt;
  return *data / endpoint_folder_name;
}

std::expected<FoundEndpoint, DiscoveryError> read_endpoint() {
  auto dir = endpoint_dir();
  if (!dir) return std::unexpected(NoAppDataDir{});
  auto path = *dir / endpoint_file_name;
  auto endpoint = read_endpoint_file(path);
  if (!endpoint) {
    if (endpoint.error().kind == EndpointFileError::Kind::not_found) return std::unexpected(NotFound{path});
    return std::unexpected(Unreadable{path, std::move(endpoint.error().detail)});
  }
  return FoundEndpoint{path, std::move(*endpoint)};
}

std::string discovery_error_text(const DiscoveryError& error) {
  struct Text {
    std::string operator()(const NoAppDataDir&) const {
      return "Could not resolve this machine's application data directory.";
    }
    std::string operator()(const NotFound& e) const { return not_found_text(e.path); }
    std::string operator()(const Unreadable& e) const {
      return not_found_text(e.path) + "\n\n(the file is there but could not be read: " + e.detail + ")";
    }
  };
  return std::visit(Text{}, error);
}

std::string probe_address(std::string_view url) {
  const auto scheme_end = url.find("//");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 2);
  rest = rest.substr(0, rest.find("//"));
  return std::string(rest.substr(0, rest.find('/')));
}

bool probe_endpoint(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = address.substr(0, colon);
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return false;

  asio::io_context io;
  std::vector<tcp::endpoint> candidates;
  if (auto literal = literal_socket_address(host, *port)) {
    candidates.push_back(*literal);
  } else {
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), std::to_string(*port), tcp::resolver::numeric_service, ec);
    if (ec) return false;
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  for (const auto& candidate : candidates) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(candidate, ec);
    if (!ec) return true;
  }
  return false;
}

std::string stale_endpoint_text(std::string_view address) {
  return "The uploader's agent endpoint is stale - it points at\n" + std::string(address) +
         ", which is not answering. The app was\n"
         "probably restarted since this file was written.\n"
         "Restart the uploader, then reconnect.";
}

std::string connection_line(std::string_view url, const std::filesystem::path& path) {
  return "velquin-mcp: connected to " + std::string(url) + " (endpoint " + display(path) + ")";
}

}  // namespace velquin::bridge
