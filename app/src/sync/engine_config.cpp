#include "sync/engine_config.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/files.hpp"
#include "sync/session.hpp"
#include "records/text.hpp"

namespace velquin {

namespace {

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

struct FolderEntry {
  const char* name;
  std::string path;
  bool delete_after_upload;
  std::optional<std::string> confirmation_delay;
};

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string engine_config_text(std::string_view license_path, std::string_view raw_folder, bool delete_after_upload,
                               const std::optional<std::string>& confirmation_delay,
                               const std::filesystem::path& stubs) {
  // Texts become valid UTF-8 before they are written: a TOML document holds nothing else.
  const std::string stub_root = forward_slashes(display_path(stubs));
  const FolderEntry entries[] = {
      {"auxiliary", stub_root + "/auxiliary", false, std::nullopt},
      {"metadata", stub_root + "/metadata", false, std::nullopt},
      {"processed", stub_root + "/processed", false, std::nullopt},
      {"raw", forward_slashes(lossy_utf8(raw_folder)), delete_after_upload, confirmation_delay},
      {"work", stub_root + "/work", false, std::nullopt},
  };
  std::string text = "license_path = " + toml_basic_string(forward_slashes(lossy_utf8(license_path))) + "\n";
  for (const auto& e : entries) {
    text += "\n[folder.";
    text += e.name;
    text += "]\npath = " + toml_basic_string(e.path) + "\n";
    text += std::string("delete_after_upload = ") + (e.delete_after_upload ? "true" : "false") + "\n";
    if (e.confirmation_delay) text += "confirmation_delay = " + toml_basic_string(*e.confirmation_delay) + "\n";
  }
  return text;
}

std::expected<std::filesystem::path, std::string> write_engine_config(
    std::string_view license_path, std::string_view raw_folder, bool delete_after_upload,
    const std::optional<std::string>& confirmation_delay, std::string_view file_name, const SessionDirs& dirs) {
  if (auto r = ensure_session_subdirs(dirs); !r) return std::unexpected(r.error());
  const std::string text =
      engine_config_text(license_path, raw_folder, delete_after_upload, confirmation_delay, dirs.stubs);
  const auto path = dirs.config / std::string(file_name);
  if (auto r = platform::write_whole_file(path, text); !r)
    return std::unexpected("Failed to write sync config: " + r.error().message());
  return path;
}

}  // namespace velquin
