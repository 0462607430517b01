#include <nlohmann/json.hpp>

#include "tests/fake_tessara/routes.hpp"

namespace velquin::fake {
namespace {

using nlohmann::json;

Stall stall_named(const std::string& name) {
  if (name == "none") return Stall::none;
  if (name == "before_head") return Stall::before_head;
  if (name == "after_head") return Stall::after_head;
  throw std::invalid_argument("stall must be none, before_head or after_head");
}

// {"method", "path", "status", "headers", "body" or "json", "delay_ms", "stall"}
void add_scripted_route(const json& spec, FakeTessara::Routes& routes) {
  Reply reply;
  reply.status = spec.value("status", 200u);
  if (spec.contains("json")) {
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = spec.at("json").dump();
  } else {
    reply.body = spec.value("body", std::string());
  }
  if (const auto headers = spec.find("headers"); headers != spec.end()) {
    if (headers->is_object()) {
      for (const auto& [name, value] : headers->items()) reply.headers.emplace_back(name, value.get<std::string>());
    } else {
      for (const auto& pair : *headers) reply.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
  }
  reply.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
  reply.stall = stall_named(spec.value("stall", std::string("none")));
  routes.add(spec.value("method", std::string("GET")), spec.at("path").get<std::string>(),
             [reply = std::move(reply)](const Request&) { return reply; });
}

json logged(const Request& request) {
  json headers = json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  return {{"method", request.method}, {"target", request.target}, {"path", request.path},
          {"query", request.query}, {"headers", std::move(headers)}, {"body", request.body}};
}

}  // namespace

Reply answer_control(const Request& request, FakeTessara::Routes& routes) {
  const auto name = std::string_view(request.path).substr(control_prefix.size());
  try {
    if (name == "routes" && request.method == "POST") {
      const json spec = json::parse(request.body);
      if (spec.is_array()) {
        for (const auto& one : spec) add_scripted_route(one, routes);
      } else {
        add_scripted_route(spec, routes);
      }
      return Reply{.status = 204};
    }
    if (name == "requests" && request.method == "GET") {
      json log = json::array();
      for (const auto& one : routes.requests()) log.push_back(logged(one));
      return json_reply(200, log.dump());
    }
    if (name == "requests" && request.method == "DELETE") {
      routes.clear();
      return Reply{.status = 204};
    }
  } catch (const std::exception& e) {
    return json_reply(400, json{{"message", e.what()}}.dump());
  }
  return json_reply(404, R"({"message":"no such control route"})");
}

}  // namespace velquin::fake
