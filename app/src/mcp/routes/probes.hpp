// The response-shape probes: the compiled-in fingerprints.json that records how ten internal-API
// answers the tools depend on are shaped, how one probe's answer is judged, and how a run's
// verdicts become the preflight summary. Sending the probes is the sign-in task's business.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/state/state.hpp"  // ProbeVerdict, ProbeResult, PreflightSummary

namespace velquin::mcp {

enum class ProbeShape : std::uint8_t { object, envelope, array };
enum class FieldKind : std::uint8_t { string, number, boolean, array, object };

struct FieldCheck {
  std::string at;  // field path for walk_field_path
  FieldKind kind = FieldKind::string;
  bool operator==(const FieldCheck&) const = default;
};

struct Probe {
  std::string capability;
  std::string path;  // internal-API path, from its leading "/"
  ProbeShape shape = ProbeShape::object;
  bool confirmed = false;  // the shape was read from a real production answer
  std::vector<FieldCheck> envelope;
  std::vector<FieldCheck> element;
  std::map<std::string, std::string> params;  // query sent with the GET, in byte order of name
  bool operator==(const Probe&) const = default;
};

struct Fingerprints {
  std::vector<Probe> probes;
};

// The compiled-in fingerprints.json, parsed on first use (concurrent first users wait for the one
// parse) and shared read-only afterwards. A document that does not parse stops the program with
// "fingerprints.json is hand-authored and must parse".
const Fingerprints& load_fingerprints();

// The reader behind load_fingerprints: `probes` is required, unknown keys are skipped; a missing
// required key, a repeated key, a value of the wrong JSON type, or a shape or kind outside its
// list fails with the reader's description.
std::expected<Fingerprints, std::string> parse_fingerprints(std::string_view text);

// The value at a "/"-separated path: object members by exact key, array elements by an unsigned
// decimal index (digits, at most one leading "+", leading zeros allowed). Null when a step fails;
// otherwise a pointer into `value`.
const nlohmann::json* walk_field_path(const nlohmann::json& value, std::string_view path);

enum class CollectionState : std::uint8_t { non_empty, empty, missing };

// The state of the collection an element path points into: the part before its first "/0/", or
// the answer itself when the path holds no "/0/".
CollectionState element_collection_state(const nlohmann::json& answer, std::string_view element_path);

// The verdict on one probe's answer: `status` 200 with the parsed answer on success; the failure's
// status (0 when it has none) with null on failure.
ProbeVerdict judge_probe(const Probe& probe, std::uint16_t status, const nlohmann::json& answer);

// The summary of one run: the results as given, the capabilities they degrade (gone, or changed on
// a confirmed probe; each once, in order of first appearance), core failure, not inconclusive.
PreflightSummary summarize_preflight(std::vector<ProbeResult> results);

}  // namespace velquin::mcp
