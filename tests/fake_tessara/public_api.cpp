// Default answers of the public REST API: a laboratory with one active project, readable with any
// bearer key; a request without one is refused as Tessara refuses it.
#include <nlohmann/json.hpp>

#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::fake {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool has_bearer(const Request& request) {
  const auto value = request.header("Authorization");
  return value && value->starts_with("Bearer ") && value->size() > 7;
}

Handler keyed(Handler handler) {
  return [handler = std::move(handler)](const Request& request) {
    if (!has_bearer(request)) return json_reply(401, R"({"message":"Unauthorized"})");
    return handler(request);
  };
}

}  // namespace

void add_public_api_routes(FakeTessara& fake) {
  using nlohmann::json;
  fake.route("GET", "/v0/lab/upload-location", keyed([](const Request&) {
               return json_reply(200, json(std::string(public_api::active_project)).dump());
             }));
  fake.route("GET", "/v0/lab/status", keyed([](const Request&) {
               return json_reply(200, json{{"facilityCode", public_api::facility_code},
                                           {"laboratoryCode", public_api::laboratory_code},
                                           {"uploadLocation", public_api::active_project}}
                                          .dump());
             }));
  fake.route("GET", "/v0/projects/*", keyed([](const Request& request) {
               const auto id = percent_decoded(std::string_view(request.path).substr(sizeof("/v0/projects/") - 1));
               return json_reply(200, json{{"id", id},
                                           {"title", public_api::project_title},
                                           {"laboratoryCode", public_api::laboratory_code}}
                                          .dump());
             }));
}

}  // namespace velquin::fake
