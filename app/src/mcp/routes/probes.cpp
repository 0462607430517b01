/*
 * Turns the probe document into Probe records and judges answers against them. parse_fingerprints
 * hands each entry to read_probe, which calls read_checks for its two field lists; the first error
 * ends the parse and carries its position, as in probes[3].element[0]. judge_probe then weighs one
 * answer in a fixed order: status, overall shape, envelope fields, element fields.
 * summarize_preflight folds a run's verdicts into the degraded capabilities and the core failure
 * flag. The only shared state is the document that load_fingerprints keeps for the life of the
 * program.
 */
#include "mcp/routes/probes.hpp"

#include <algorithm>
#include <limits>

#include "mcp/routes/documents.hpp"

namespace velquin::mcp {
namespace {

using Document = nlohmann::ordered_json;

constexpr std::string_view fingerprints_broken = "fingerprints.json is hand-authored and must parse";

std::expected<ProbeShape, std::string> shape_from_text(std::string_view text) {
  if (text == "object") return ProbeShape::object;
  if (text == "envelope") return ProbeShape::envelope;
  if (text == "array") return ProbeShape::array;
  return std::unexpected("unknown shape `" + std::string(text) + "`");
}

std::expected<FieldKind, std::string> kind_from_text(std::string_view text) {
  if (text == "string") return FieldKind::string;
  if (text == "number") return FieldKind::number;
  if (text == "boolean") return FieldKind::boolean;
  if (text == "array") return FieldKind::array;
  if (text == "object") return FieldKind::object;
  return std::unexpected("unknown kind `" + std::string(text) + "`");
}

std::expected<std::vector<FieldCheck>, std::string> read_checks(const Document& probe, const char* key,
                                                                const std::string& where) {
  std::vector<FieldCheck> checks;
  const auto found = probe.find(key);
  // An absent list counts as empty, so a probe may leave out either kind of check.
  if (found == probe.end()) return checks;
  if (!found->is_array()) return std::unexpected(where + ": `" + key + "` is not a list");
  for (const auto& item : *found) {
    // checks.size() is also the index of the current item, because every earlier item was either
    // pushed or ended the function. The third envelope item of probe 2 is reported as
    // probes[2].envelope[2].
    const std::string at_where = where + "." + key + "[" + std::to_string(checks.size()) + "]";
    if (!item.is_object()) return std::unexpected(at_where + " is not an object");
    auto at = required_text(item, "at", at_where);
    if (!at) return std::unexpected(at.error());
    auto kind_text = required_text(item, "kind", at_where);
    if (!kind_text) return std::unexpected(kind_text.error());
    auto kind = kind_from_text(*kind_text);
    if (!kind) return std::unexpected(at_where + ": " + kind.error());
    checks.push_back({std::move(*at), *kind});
  }
  return checks;
}

std::expected<Probe, std::string> read_probe(const Document& value, std::size_t index) {
  const std::string where = "probes[" + std::to_string(index) + "]";
  if (!value.is_object()) return std::unexpected(where + " is not an object");
  Probe probe;
  auto capability = required_text(value, "capability", where);
  if (!capability) return std::unexpected(capability.error());
  probe.capability = std::move(*capability);
  auto path = required_text(value, "path", where);
  if (!path) return std::unexpected(path.error());
  probe.path = std::move(*path);
  auto shape_text = required_text(value, "shape", where);
  if (!shape_text) return std::unexpected(shape_text.error());
  auto shape = shape_from_text(*shape_text);
  if (!shape) return std::unexpected(where + ": " + shape.error());
  probe.shape = *shape;

  // Without this key `confirmed` stays false, and a changed answer then no longer degrades the
  // capability in summarize_preflight.
  if (const auto confirmed = value.find("confirmed"); confirmed != value.end()) {
    if (!confirmed->is_boolean()) return std::unexpected(where + ": `confirmed` is not a boolean");
    probe.confirmed = confirmed->get<bool>();
  }
  auto envelope = read_checks(value, "envelope", where);
  if (!envelope) return std::unexpected(envelope.error());
  probe.envelope = std::move(*envelope);
  auto element = read_checks(value, "element", where);
  if (!element) return std::unexpected(element.error());
  probe.element = std::move(*element);
  if (const auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) return std::unexpected(where + ": `params` is not an object");
    for (const auto& [name, text] : params->items()) {
      if (!text.is_string()) return std::unexpected(where + ": parameter `" + name + "` is not a text");
      probe.params.emplace(name, text.get<std::string>());
    }
  }
  return probe;
}

// A JSON null matches no kind, so a field that is present but null fails its check. Integers and
// fractions both count as numbers.
bool has_kind(const nlohmann::json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      return value.is_string();
    case FieldKind::number:
      return value.is_number();
    case FieldKind::boolean:
      return value.is_boolean();
    case FieldKind::array:
      return value.is_array();
    case FieldKind::object:
      return value.is_object();
  }
  return false;
}

bool has_shape(const nlohmann::json& answer, ProbeShape shape) {
  switch (shape) {
    case ProbeShape::object:
      return answer.is_object();
    case ProbeShape::envelope: {
      if (!answer.is_object()) return false;
      const auto items = answer.find("items");
      return items != answer.end() && items->is_array();
    }
    case ProbeShape::array:
      return answer.is_array();
  }
  return false;
}

// A path that leads nowhere and a value of the wrong kind both give false; judge_probe does not
// tell them apart.
bool check_holds(const nlohmann::json& answer, const FieldCheck& check) {
  const auto* value = walk_field_path(answer, check.at);
  return value != nullptr && has_kind(*value, check.kind);
}

// Reads one path segment as an index: "+07" gives 7, while "", "+", "++1" and "-1" give nothing.
std::optional<std::uint64_t> array_index(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty() || !std::ranges::all_of(segment, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t index = 0;
  for (const char c : segment) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently to a
    // wrong index. With index 1844674407370955161 a next digit 5 still fits, as the bound is that
    // same number; for digit 6 the bound drops by one and the segment is refused.
    if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return index;
}

}  // namespace

std::expected<Fingerprints, std::string> parse_fingerprints(std::string_view text) {
  const auto document = parse_document_json(text);
  if (!document) return std::unexpected(document.error());
  const auto probes = required_list(*document, "probes");
  if (!probes) return std::unexpected(probes.error());
  Fingerprints fingerprints;
  for (std::size_t i = 0; i < (*probes)->size(); ++i) {
    auto probe = read_probe((**probes)[i], i);
    if (!probe) return std::unexpected(probe.error());
    fingerprints.probes.push_back(std::move(*probe));
  }
  return fingerprints;
}

const Fingerprints& load_fingerprints() {
  static const Fingerprints fingerprints = [] {
    auto parsed = parse_fingerprints(fingerprints_document_text());
    // This call must not return: the next line dereferences `parsed`, which holds no value when
    // parsing failed.
    if (!parsed) stop_on_broken_document(fingerprints_broken, parsed.error());
    return std::move(*parsed);
  }();
  return fingerprints;
}

const nlohmann::json* walk_field_path(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* current = &value;
  std::size_t start = 0;
  // Each round takes one segment and one step down. For "items/0/id" on {"items":[{"id":7}]} it
  // goes to the array, to its first object, then to 7. An empty path is still one empty segment,
  // so it looks for a member named "" and does not return `value` itself.
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (current->is_object()) {
      const auto member = current->find(segment);
      if (member == current->end()) return nullptr;
      current = &*member;
    } else if (current->is_array()) {
      const auto index = array_index(segment);
      // The bound is compared in 64 bits before the cast below, so the cast cannot shorten a huge
      // index into a valid one.
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

// For "items/0/id" the collection is "items"; for "0/id" it is the answer itself. The marker needs
// both slashes, so "items/0" also means the answer itself and gives `missing` when that is an
// object. In a nested path such as "items/0/tags/0/name" only the outer collection counts.
CollectionState element_collection_state(const nlohmann::json& answer, std::string_view element_path) {
  const nlohmann::json* collection = &answer;
  if (const auto marker = element_path.find("/0/"); marker != std::string_view::npos) {
    collection = walk_field_path(answer, element_path.substr(0, marker));
    if (collection == nullptr) return CollectionState::missing;
  }
  if (!collection->is_array()) return CollectionState::missing;
  return collection->empty() ? CollectionState::empty : CollectionState::non_empty;
}

// The status is settled first, so the null that comes with a failure is never checked for shape. A
// status of 0 falls outside 200 to 299 and ends as unreachable.
ProbeVerdict judge_probe(const Probe& probe, std::uint16_t status, const nlohmann::json& answer) {
  if (status == 401 || status == 403) return ProbeVerdict::forbidden;
  if (status == 404 || status == 405) return ProbeVerdict::gone;
  if (status < 200 || status > 299) return ProbeVerdict::unreachable;
  if (!has_shape(answer, probe.shape)) return ProbeVerdict::changed;
  for (const auto& check : probe.envelope)
    if (!check_holds(answer, check)) return ProbeVerdict::changed;
  // A probe without element checks is ok even when its collection is empty; `skipped` needs checks
  // that could not be made.
  if (probe.element.empty()) return ProbeVerdict::ok;
  // The first check alone picks the collection, so the element checks of a probe should all point
  // into the same one. An empty second collection would come out as changed, not skipped.
  switch (element_collection_state(answer, probe.element.front().at)) {
    case CollectionState::missing:
      return ProbeVerdict::changed;
    case CollectionState::empty:
      return ProbeVerdict::skipped;  // no element to see the shape of
    case CollectionState::non_empty:
      break;
  }
  for (const auto& check : probe.element)
    if (!check_holds(answer, check)) return ProbeVerdict::changed;
  return ProbeVerdict::ok;
}

PreflightSummary summarize_preflight(std::vector<ProbeResult> results) {
  PreflightSummary summary;
  std::uint64_t gone = 0;
  for (const auto& result : results) {
    if (result.verdict == ProbeVerdict::gone) ++gone;
    // A changed answer on an unconfirmed probe stays in the results but degrades nothing.
    const bool degrades = result.verdict == ProbeVerdict::gone ||
                          (result.verdict == ProbeVerdict::changed && result.confirmed);
    if (!degrades) continue;
    if (std::ranges::find(summary.degraded, result.capability) == summary.degraded.end())
      summary.degraded.push_back(result.capability);
    // One degraded "orientation" result fails the core, whatever the share below.
    if (result.capability == "orientation") summary.core_failed = true;
  }
  // The core also fails when at least 80 percent of the results are gone, counted per result and
  // not per capability. Of 10 results, 8 gone give 800 >= 800 and fail; 7 give 700 and do not.
  // Without the empty test a run with no results would fail, as 0 >= 0.
  if (!results.empty() && gone * 100 >= static_cast<std::uint64_t>(results.size()) * 80) summary.core_failed = true;
  summary.inconclusive = false;
  // Moved last, because the loop and the percentage above still read `results`.
  summary.results = std::move(results);
  return summary;
}

}  // namespace velquin::mcp
