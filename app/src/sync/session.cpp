#include "sync/session.hpp"

#include "home.hpp"

namespace velquin {

namespace fs = std::filesystem;

std::optional<fs::path> session_staging_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  return *root / "staging";
}

std::optional<fs::path> session_stubs_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  return *root / "stubs";
}

std::optional<fs::path> session_logs_dir() {
  const fs::path* root = SESSION_DIR.get();
  if (root == nullptr) return std::nullopt;
  auto home = app_home_dir();
  if (!home) return std::nullopt;
  fs::path name = root->filename();
  if (name.empty()) return std::nullopt;
  return *home / "logs" / name;
}

}  // namespace velquin
