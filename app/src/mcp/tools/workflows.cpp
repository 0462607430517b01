/*
 * Builds one list of recent jobs and sessions out of two reads of the internal API.
 * activity_summary bounds the page size, runs both reads together and passes the results, with the
 * current time, to build_activity_summary, which does no I/O. There each item is reduced to a few
 * text fields, dated by parse_activity_time, filtered by the window and sorted newest first. A
 * failed read becomes an entry in the answer, so the other stream still gets through.
 */
#include "mcp/tools/workflows.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mcp/records/confirm.hpp"  // now_ms

namespace velquin::mcp {

namespace {

using json = nlohmann::json;

// A signed decimal integer of 64 bits: an optional "+" or "-", then ASCII digits, nothing else.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The digits are checked after the sign is cut off, so a second sign, a space or an empty rest
  // is refused: "+5" gives 5, "+-5" nothing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
  // only with a minus sign.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Always returns at least one field, the whole text when the separator is absent, so a caller may
// read index 0 unchecked. The fields point into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto found = text.find(at);
    fields.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return fields;
    text.remove_prefix(found + 1);
  }
}

// Two's-complement arithmetic that wraps instead of overflowing.
std::int64_t wrap(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t u(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Division rounded towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct ActivityRecord {
  std::optional<std::string> created_at, id, name, state, status, triggered_by, type;
};

std::optional<std::string> text_member(const json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> person_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"name", "fullName", "email"})
    if (auto text = text_member(value, key)) return text;
  return std::nullopt;
}

ActivityRecord activity_record(const json& item) {
  ActivityRecord record;
  // An item that is not an object leaves the record empty; it is later counted as undated and
  // still listed, as {}.
  if (!item.is_object()) return record;
  record.id = text_member(item, "id");
  record.name = text_member(item, "name");
  record.type = text_member(item, "type");
  record.status = text_member(item, "status");
  record.state = text_member(item, "state");
  record.created_at = text_member(item, "created_at");
  if (!record.created_at) record.created_at = text_member(item, "createdAt");
  // The presence of triggerer decides, not its content: when it is there but gives no text, owner
  // is not consulted.
  if (const auto it = item.find("triggerer"); it != item.end()) {
    record.triggered_by = person_of(*it);
  } else if (const auto owner = item.find("owner"); owner != item.end()) {
    record.triggered_by = person_of(*owner);
  }
  return record;
}

json record_json(const ActivityRecord& record) {
  json out = json::object();
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("created_at", record.created_at);
  put("id", record.id);
  put("name", record.name);
  put("state", record.state);
  put("status", record.status);
  put("triggered_by", record.triggered_by);
  put("type", record.type);
  return out;
}

}  // namespace

std::uint32_t activity_days_argument(const json& arguments) {
  if (!arguments.is_object()) return kDefaultActivityDays;
  const auto it = arguments.find("days");
  if (it == arguments.end()) return kDefaultActivityDays;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  return kDefaultActivityDays;
}

// Returns milliseconds since 1970-01-01, or none when the date has fewer than three fields or one
// of the three is not an integer. The time is treated more leniently: a missing or unreadable part
// counts as 0, so "2026-01-02" means midnight.
std::optional<std::int64_t> parse_activity_time(std::string_view text) {
  const auto t = text.find('T');
  const std::string_view date = text.substr(0, t);
  const std::string_view time = t == std::string_view::npos ? std::string_view("00:00:00") : text.substr(t + 1);

  const auto date_fields = split(date, '-');
  if (date_fields.size() < 3) return std::nullopt;
  const auto year = signed_integer(date_fields[0]);
  const auto month = signed_integer(date_fields[1]);
  const auto day = signed_integer(date_fields[2]);
  if (!year || !month || !day) return std::nullopt;

  const auto time_fields = split(time, ':');
  const std::int64_t hours = signed_integer(time_fields[0]).value_or(0);
  const std::int64_t minutes = time_fields.size() > 1 ? signed_integer(time_fields[1]).value_or(0) : 0;
  std::int64_t seconds = 0;
  if (time_fields.size() > 2) {
    const std::string_view third = time_fields[2];
    // Only the leading digits are read, so "05.678Z" gives 5 and the result is a whole number of
    // seconds.
    std::size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(third.data(), third.data() + digits, value);
    if (digits > 0 && error == std::errc() && value <= static_cast<std::uint64_t>(INT64_MAX)) {
      seconds = static_cast<std::int64_t>(value);
    }
  }

  // Days from civil, in wrapping arithmetic: outside input may hold any year.
  const std::int64_t y = *month < 3 ? wrap(u(*year) - 1) : *year;
  // Years are counted from March, which puts the leap day at a year's end; January and February
  // belong to the year before. An era is one 400-year cycle of 146,097 days, and floor division
  // keeps yoe within 0 to 399 for negative years too.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = wrap(u(y) - u(era) * 400);
  const std::int64_t mp = *month < 3 ? wrap(u(*month) + 9) : wrap(u(*month) - 3);
  // The day within the year that starts on 1 March. For 1 April mp is 1, so (153 + 2) / 5 = 31,
  // the length of March, and the day itself adds 1 - 1 = 0.
  const std::int64_t doy = wrap(u(wrap(u(153) * u(mp) + 2) / 5) + u(*day) - 1);
  const std::int64_t doe = wrap(u(yoe) * 365 + u(yoe / 4) - u(yoe / 100) + u(doy));
  // 719,468 moves the origin from 1 March of year 0 to 1970-01-01. For that date y is 1969, era 4,
  // yoe 369, doy 306 and doe 135,080, so 584,388 + 135,080 - 719,468 = 0.
  const std::int64_t days = wrap(u(era) * 146'097 + u(doe) - 719'468);
  const std::uint64_t total_seconds = u(days) * 86'400 + u(hours) * 3'600 + u(minutes) * 60 + u(seconds);
  const std::int64_t ms = wrap(total_seconds * 1'000);
  // A moment before 1970 gives none, and the summary then keeps its record as undated.
  if (ms < 0) return std::nullopt;
  return ms;
}

fw::Task<std::pair<ApiResult, ApiResult>> summarize_activity(fw::Task<ApiResult> first, fw::Task<ApiResult> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Neither read throws: each failure is a result, so the pair waits for both.
  auto [a, b] = co_await (std::move(first) && std::move(second));
  co_return std::pair<ApiResult, ApiResult>{std::move(a), std::move(b)};
}

json build_activity_summary(const ApiResult& jobs, const ApiResult& sessions, std::uint32_t days,
                            std::uint32_t page_size, std::int64_t now) {
  // Widened before multiplying: 50 days are already 4,320,000,000 ms, more than 32 bits hold. The
  // cutoff stops at 0, so a window longer than the time since 1970 keeps every dated record.
  const std::int64_t window_ms = static_cast<std::int64_t>(days) * 86'400'000;
  const std::int64_t cutoff = now - window_ms < 0 ? 0 : now - window_ms;

  std::vector<ActivityRecord> kept;
  std::uint64_t undated = 0;
  json totals = json::object();
  json unavailable = json::object();
  const std::pair<const char*, const ApiResult*> streams[] = {{"jobs", &jobs}, {"sessions", &sessions}};
  for (const auto& [stream, result] : streams) {
    if (!*result) {
      unavailable[stream] = result->error().message;
      continue;
    }
    const json& body = **result;
    const json* items = nullptr;
    if (body.is_object()) {
      if (const auto total = body.find("total"); total != body.end()) {
        if (total->is_number_unsigned()) {
          totals[stream] = total->get<std::uint64_t>();
        } else if (total->is_number_integer() && total->get<std::int64_t>() >= 0) {
          totals[stream] = static_cast<std::uint64_t>(total->get<std::int64_t>());
        }
      }
      if (const auto list = body.find("items"); list != body.end() && list->is_array()) items = &*list;
    } else if (body.is_array()) {
      items = &body;
    }
    // An answer without a list adds no records and is not marked unavailable, though a total found
    // in it is still reported.
    if (!items) continue;
    for (const auto& item : *items) {
      ActivityRecord record = activity_record(item);
      const auto when = record.created_at ? parse_activity_time(*record.created_at) : std::nullopt;
      // A record whose time is missing or unreadable cannot be placed inside or outside the
      // window; it is kept and counted in undated_kept.
      if (!when) {
        ++undated;
        kept.push_back(std::move(record));
      } else if (*when >= cutoff) {
        kept.push_back(std::move(record));
      }
    }
  }
  // Newest first by the texts as given; records without a time last; ties keep their order.
  std::stable_sort(kept.begin(), kept.end(), [](const ActivityRecord& a, const ActivityRecord& b) {
    // True only when a has a time and b has none; two records without one compare as equal, which
    // the strict ordering of the sort requires.
    if (!a.created_at || !b.created_at) return a.created_at.has_value() && !b.created_at.has_value();
    return *a.created_at > *b.created_at;
  });

  json activity = json::array();
  for (const auto& record : kept) activity.push_back(record_json(record));
  json summary = json::object();
  summary["activity"] = std::move(activity);
  summary["note"] = "Up to " + std::to_string(page_size) + " most-recent per stream, filtered to the last " +
                    std::to_string(days) +
                    " days by created_at. `totals` is the full count on Tessara; if it exceeds what was returned, "
                    "older activity is not listed here \u2014 page /analysis/jobs directly for it.";
  summary["returned"] = kept.size();
  summary["totals"] = std::move(totals);
  if (!unavailable.empty()) summary["unavailable"] = std::move(unavailable);
  if (undated != 0) summary["undated_kept"] = undated;
  summary["window_days"] = days;
  return summary;
}

// The objects behind api and token must live until the task has finished, since the coroutine
// keeps references and not copies.
fw::Task<json> activity_summary(const InternalApi& api, const SessionToken& token, std::uint32_t days,
                                std::uint32_t limit) {
  const std::uint32_t page_size = std::clamp<std::uint32_t>(limit, 1, 100);
  const QueryPairs pairs = {{"currentPage", "1"}, {"pageSize", std::to_string(page_size)}};
  auto reads = summarize_activity(call_internal_api(api, "/analysis/jobs", pairs, token),
                                  call_internal_api(api, "/analysis/sessions", pairs, token));
  auto [jobs, sessions] = co_await std::move(reads);
  const std::uint64_t now = now_ms();
  co_return build_activity_summary(jobs, sessions, days, page_size,
                                   now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now));
}

}  // namespace velquin::mcp
