#include "mcp/state/settings.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "platform/files.hpp"

namespace velquin::mcp {
namespace {

using json = nlohmann::json;

// Reads the document event by event, so that a repeated member is seen (a parsed object keeps only
// one of them) and unknown members of any shape are skipped.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  std::optional<Settings> result() const {
    if (failed_ || !top_seen_) return std::nullopt;
    return settings_;
  }

  bool null() override { return scalar(Value::other); }
  bool boolean(bool value) override {
    flag_ = value;
    return scalar(Value::boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Value::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::other); }
  bool string(string_t& value) override {
    text_ = value;
    return scalar(Value::string);
  }
  bool binary(binary_t&) override { return scalar(Value::other); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

 private:
  enum class Value { boolean, string, other, container };
  enum class Slot { enabled, ever_enabled, mode, none };

  Slot current_slot() {
    if (top_is_array_) {
      const auto index = index_++;
      if (index >= 3) return fail_slot();
      return static_cast<Slot>(index);
    }
    if (key_ == "enabled") return Slot::enabled;
    if (key_ == "ever_enabled") return Slot::ever_enabled;
    if (key_ == "mode") return Slot::mode;
    return Slot::none;
  }

  Slot fail_slot() {
    failed_ = true;
    return Slot::none;
  }

  bool assign(Value value) {
    const Slot slot = current_slot();
    if (failed_) return false;
    if (slot == Slot::none) return true;
    auto& seen = seen_[static_cast<std::size_t>(slot)];
    if (seen) return fail();
    seen = true;
    switch (slot) {
      case Slot::enabled:
      case Slot::ever_enabled:
        if (value != Value::boolean) return fail();
        (slot == Slot::enabled ? settings_.enabled : settings_.ever_enabled) = flag_;
        return true;
      case Slot::mode:
        if (value != Value::string) return fail();
        if (text_ == "read_only") {
          settings_.mode = AccessMode::read_only;
        } else if (text_ == "read_write") {
          settings_.mode = AccessMode::read_write;
        } else {
          return fail();
        }
        return true;
      case Slot::none:
        break;
    }
    return true;
  }

  bool scalar(Value value) {
    if (depth_ == 0) return fail();  // the document is not an object or an array
    if (depth_ == 1) return assign(value);
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      top_seen_ = true;
      top_is_array_ = array;
    } else if (depth_ == 1 && !assign(Value::container)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  Settings settings_;
  std::array<bool, 3> seen_{};
  int depth_ = 0;
  bool top_seen_ = false;
  bool top_is_array_ = false;
  std::size_t index_ = 0;
  std::string key_;
  std::string text_;
  bool flag_ = false;
  bool failed_ = false;
};

std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::filesystem::path agent_folder(const std::filesystem::path& app_data_dir) { return app_data_dir / "mcp"; }

std::error_code ensure_agent_folder(const std::filesystem::path& app_data_dir) {
  const auto folder = agent_folder(app_data_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;
  if (::chmod(folder.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::string settings_text(const Settings& settings) {
  std::string text = "{\n  \"enabled\": ";
  text += settings.enabled ? "true" : "false";
  text += ",\n  \"ever_enabled\": ";
  text += settings.ever_enabled ? "true" : "false";
  text += ",\n  \"mode\": \"";
  text += access_mode_name(settings.mode);
  text += "\"\n}";
  return text;
}

std::optional<Settings> parse_settings(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  const bool parsed = json_read::sax_parse<json>(text, reader);
  if (!parsed) return std::nullopt;
  return reader.result();
}

Settings load_agent_settings(const std::filesystem::path& app_data_dir) {
  // The program runs this before its first window: a FIFO or a device in the file's place must not
  // hold it up, nor a huge file fill its memory. Either reads as the defaults.
  auto content = platform::read_regular_file(agent_folder(app_data_dir) / "settings.json", settings_file_limit);
  if (!content) return Settings{};
  return parse_settings(*content).value_or(Settings{});
}

void save_agent_settings(const std::filesystem::path& app_data_dir, const Settings& settings) {
  if (const auto ec = ensure_agent_folder(app_data_dir)) {
    std::fprintf(stderr, "could not create %s: %s\n", agent_folder(app_data_dir).c_str(), ec.message().c_str());
    return;
  }
  const auto folder = agent_folder(app_data_dir);
  const auto written = platform::write_owner_only_file(folder / "settings.json", folder / "settings.json.tmp",
                                                       settings_text(settings));
  if (!written) {
    const char* form = written.error().stage == platform::AtomicWriteError::Stage::temporary
                           ? "could not open agent access settings: %s\n"
                           : "could not write agent access settings: %s\n";
    std::fprintf(stderr, form, written.error().error.message().c_str());
  }
}

void save_current_agent_settings(McpState& state, const std::filesystem::path& app_data_dir) {
  std::lock_guard serial(save_mutex());
  Settings settings;
  {
    auto guard = lock_agent_state(state);
    settings = Settings{guard->status.enabled, guard->status.ever_enabled, guard->status.mode};
  }
  save_agent_settings(app_data_dir, settings);
}

}  // namespace velquin::mcp
