/*
 * Turns the discovery record into its file text and back. Reading goes from the raw bytes through
 * a size limit and a UTF-8 check to RecordReader, which takes the record as an object or an array
 * and asks strict_json::Reader for one value at a time. A fault inside travels up as a Parsed
 * error, gets its place in read_record and becomes one line of text in parse_endpoint, which
 * read_endpoint_file reports as an unreadable file. The written field order comes from the order
 * of assignments in endpoint_to_json.
 */
#include "common/endpoint.hpp"

#include <optional>
#include <system_error>

#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace velquin {
namespace {

template <class T>
using Parsed = strict_json::Parsed<T>;

// The record's own rules over the strict reader: which keys it holds, their types, their order in
// the array form. Faults of these rules surface unplaced and are placed where the reader then stands.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : json_(text) {}

  Parsed<Endpoint> read_document() {
    auto endpoint = read_record();
    if (!endpoint) return endpoint;
    // Checked after a good record, so that a second value or stray text behind the closing bracket
    // is refused instead of ignored.
    if (auto end = json_.end_of_text(); !end) return std::unexpected(end.error());
    return endpoint;
  }

 private:
  strict_json::Reader json_;

  enum class Field { schema, enabled, url, token, pid, app_version, other };

  static Field field_named(std::string_view key) {
    if (key == "schema") return Field::schema;
    if (key == "enabled") return Field::enabled;
    if (key == "url") return Field::url;
    if (key == "token") return Field::token;
    if (key == "pid") return Field::pid;
    if (key == "app_version") return Field::app_version;
    return Field::other;
  }

  template <class T, class ReadValue>
  Parsed<void> read_field(std::optional<T>& slot, std::string_view name, ReadValue read_value) {
    // The check comes before the colon and the value are read, so a repeated key is reported even
    // when its second value is malformed.
    if (slot) return std::unexpected(strict_json::unplaced("duplicate field `" + std::string(name) + "`"));
    if (auto colon = json_.object_colon(); !colon) return colon;
    auto value = (json_.*read_value)();
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  }

  // The optionals keep an absent key apart from one whose value is 0, false or empty, and let
  // read_field notice a duplicate.
  struct Slots {
    std::optional<std::uint32_t> schema;
    std::optional<bool> enabled;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> app_version;
  };

  Parsed<Endpoint> read_object_members() {
    using strict_json::Reader;
    Slots slots;
    bool first = true;
    for (;;) {
      auto key = json_.next_key(first);
      if (!key) return std::unexpected(key.error());
      // A missing key here means that next_key saw the closing brace and left it unread;
      // read_record takes it with end_object.
      if (!*key) break;
      Parsed<void> stored;
      switch (field_named(**key)) {
        case Field::schema: stored = read_field(slots.schema, "schema", &Reader::read_u32); break;
        case Field::enabled: stored = read_field(slots.enabled, "enabled", &Reader::read_bool); break;
        case Field::url: stored = read_field(slots.url, "url", &Reader::read_string); break;
        case Field::token: stored = read_field(slots.token, "token", &Reader::read_string); break;
        case Field::pid: stored = read_field(slots.pid, "pid", &Reader::read_u32); break;
        case Field::app_version: stored = read_field(slots.app_version, "app_version", &Reader::read_string); break;
        case Field::other:
          stored = json_.object_colon();
          // The record itself is the one level around the skipped value.
          if (stored) stored = json_.ignore_value(1);
          break;
      }
      if (!stored) return std::unexpected(stored.error());
    }
    auto missing = [](std::string_view name) {
      return std::unexpected(strict_json::unplaced("missing field `" + std::string(name) + "`"));
    };
    // The checks run in field order and stop at the first gap: `{}` reports schema, although the
    // other five are absent too.
    if (!slots.schema) return missing("schema");
    if (!slots.enabled) return missing("enabled");
    if (!slots.url) return missing("url");
    if (!slots.token) return missing("token");
    if (!slots.pid) return missing("pid");
    if (!slots.app_version) return missing("app_version");
    return Endpoint{*slots.schema, *slots.enabled, std::move(*slots.url), std::move(*slots.token), *slots.pid,
                    std::move(*slots.app_version)};
  }

  Parsed<Endpoint> read_array_elements() {
    using strict_json::Reader;
    bool first = true;
    std::size_t count = 0;
    Endpoint e;
    // Reads the next array position into one field. `[1,true]` fills schema and enabled, then
    // meets the closing bracket with count at 2 and reports invalid length 2. A seventh element is
    // not noticed here but by end_array.
    auto element = [&](auto& slot, auto read_value) -> Parsed<void> {
      auto more = json_.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more)
        return std::unexpected(strict_json::unplaced("invalid length " + std::to_string(count) +
                                                     ", expected struct Endpoint with 6 elements"));
      ++count;
      auto value = (json_.*read_value)();
      if (!value) return std::unexpected(value.error());
      slot = std::move(*value);
      return {};
    };
    Parsed<void> r = element(e.schema, &Reader::read_u32);
    // Each read depends on the one before it, so r keeps the first fault and no later element is
    // tried.
    if (r) r = element(e.enabled, &Reader::read_bool);
    if (r) r = element(e.url, &Reader::read_string);
    if (r) r = element(e.token, &Reader::read_string);
    if (r) r = element(e.pid, &Reader::read_u32);
    if (r) r = element(e.app_version, &Reader::read_string);
    if (!r) return std::unexpected(r.error());
    return e;
  }

  Parsed<Endpoint> read_record() {
    auto peeked = json_.peek_value();
    if (!peeked) return std::unexpected(peeked.error());
    Parsed<Endpoint> value = Endpoint{};
    if (*peeked == '{' || *peeked == '[') {
      const bool object = *peeked == '{';
      json_.eat_char();
      value = object ? read_object_members() : read_array_elements();
      // The closing bracket is looked for even after a fault inside, which moves the place that
      // the record's own faults are reported at.
      auto closed = object ? json_.end_object() : json_.end_array();
      // A fault found inside the record takes precedence over one about the closing bracket, which
      // may be no more than its consequence.
      if (value && !closed) value = std::unexpected(closed.error());
    } else {
      value = std::unexpected(json_.peek_invalid_type("struct Endpoint"));
    }
    if (!value) return std::unexpected(json_.placed(value.error()));
    return value;
  }
};

// Code 13 on Linux gives "Permission denied (os error 13)".
std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}


}  // namespace

std::filesystem::path endpoint_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / endpoint_folder_name / endpoint_file_name;
}

nlohmann::ordered_json endpoint_to_json(const Endpoint& endpoint) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schema"] = endpoint.schema;
  j["enabled"] = endpoint.enabled;
  j["url"] = endpoint.url;
  j["token"] = endpoint.token;
  j["pid"] = endpoint.pid;
  j["app_version"] = endpoint.app_version;
  return j;
}

std::string endpoint_file_text(const Endpoint& endpoint) {
  // Non-ASCII characters are written as they are. With the replace handler, bytes that are not
  // valid UTF-8 become replacement characters, where the default handler would throw.
  return endpoint_to_json(endpoint).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto endpoint = RecordReader(text).read_document();
  if (!endpoint) return std::unexpected(strict_json::fault_text(endpoint.error()));
  return std::move(*endpoint);
}

std::expected<Endpoint, EndpointFileError> read_endpoint_file(const std::filesystem::path& file) {
  using Kind = EndpointFileError::Kind;
  // Opened so that a FIFO or a device in its place cannot stall the reader and a huge file cannot
  // fill its memory: the program writes a few hundred bytes.
  auto read = platform::read_regular_file(file, endpoint_file_limit);
  if (!read) {
    const std::error_code error = read.error();
    // A missing file gets its own kind and no detail, so that callers can tell it from a file that
    // exists but cannot be used.
    if (error == std::errc::no_such_file_or_directory) return std::unexpected(EndpointFileError{Kind::not_found, {}});
    if (error == platform::FileFault::too_large)
      return std::unexpected(EndpointFileError{
          Kind::unreadable, "the file is larger than " + std::to_string(endpoint_file_limit) + " bytes"});
    // A code from another category is not an operating system error number, so its message goes
    // out without one.
    if (error.category() != std::generic_category() && error.category() != std::system_category())
      return std::unexpected(EndpointFileError{Kind::unreadable, error.message()});
    return std::unexpected(EndpointFileError{Kind::unreadable, os_error_text(error.value())});
  }
  const std::string& content = *read;
  // This has to come before parsing: the parser copies bytes from 0x80 upwards into strings
  // unchecked, and its quoting of faulty values takes sequence lengths from the lead bytes.
  if (!utf8::is_valid(content))
    return std::unexpected(EndpointFileError{Kind::unreadable, "stream did not contain valid UTF-8"});
  auto endpoint = parse_endpoint(content);
  if (!endpoint) return std::unexpected(EndpointFileError{Kind::unreadable, std::move(endpoint.error())});
  return std::move(*endpoint);
}

}  // namespace velquin
