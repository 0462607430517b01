#include <gtest/gtest.h>

#include "framework/args.hpp"

namespace {

using fw::Json;

fw::CommandCall call_with(Json args) { return fw::CommandCall{"agent_decide", std::move(args), {}, {}}; }

TEST(Args, TakenWithoutConversion) {
  struct Case {
    Json args;
    std::string key;
    std::string kind;  // what is asked for
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {Json{{"id", 5}}, "id", "u64", ""},
      {Json{{"id", 18446744073709551615ull}}, "id", "u64", ""},
      {Json{{"id", 5.0}}, "id", "u64",
       "invalid args `id` for command `agent_decide`: invalid type: floating point `5.0`, expected u64"},
      {Json{{"id", -1}}, "id", "u64",
       "invalid args `id` for command `agent_decide`: invalid value: integer `-1`, expected u64"},
      {Json{{"id", "5"}}, "id", "u64",
       "invalid args `id` for command `agent_decide`: invalid type: string \"5\", expected u64"},
      {Json::object(), "id", "u64", "command agent_decide missing required key id"},
      {Json{{"approved", true}}, "approved", "bool", ""},
      {Json{{"approved", "true"}}, "approved", "bool",
       "invalid args `approved` for command `agent_decide`: invalid type: string \"true\", expected a boolean"},
      {Json{{"path", nullptr}}, "path", "string",
       "invalid args `path` for command `agent_decide`: invalid type: null, expected a string"},
      {Json{{"path", 3}}, "path", "string",
       "invalid args `path` for command `agent_decide`: invalid type: integer `3`, expected a string"},
      {Json{{"path", "x"}}, "path", "string", ""},
      {Json{{"paths", "x"}}, "paths", "strings",
       "invalid args `paths` for command `agent_decide`: invalid type: string \"x\", expected a sequence"},
      {Json{{"paths", Json::array({"a", 1})}}, "paths", "strings",
       "invalid args `paths` for command `agent_decide`: invalid type: integer `1`, expected a string"},
      {Json{{"paths", Json::array({"a", "b"})}}, "paths", "strings", ""},
      {Json{{"read_write", true}}, "readWrite", "bool", "command agent_decide missing required key readWrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " as " + c.kind);
    auto call = call_with(c.args);
    std::string error;
    if (c.kind == "u64") {
      auto v = fw::arg<std::uint64_t>(call, c.key);
      if (!v) error = v.error();
      else EXPECT_EQ(*v, c.args[c.key].get<std::uint64_t>());
    } else if (c.kind == "bool") {
      auto v = fw::arg<bool>(call, c.key);
      if (!v) error = v.error();
    } else if (c.kind == "string") {
      auto v = fw::arg<std::string>(call, c.key);
      if (!v) error = v.error();
    } else {
      auto v = fw::arg<std::vector<std::string>>(call, c.key);
      if (!v) error = v.error();
      else EXPECT_EQ(v->size(), 2u);
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
