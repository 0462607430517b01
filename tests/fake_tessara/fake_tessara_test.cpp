// The fake's own contract, which the suites built on it rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::fake {
namespace {

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Answer fetch(const std::string& url, const std::string& method = "GET", const std::string& body = {},
             std::vector<std::string> headers = {}) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

TEST(FakeTessara, RoutesByExactPathThenLongestPrefixAndLogsHeaders) {
  FakeTessara fake({.default_routes = false});
  fake.reply("GET", "/v0/*", json_reply(500, "{}"));
  fake.reply("GET", "/v0/projects/*", json_reply(201, "prefix"));
  fake.reply("GET", "/v0/projects/exact", json_reply(202, "exact"));

  struct Case { std::string path; long status; };
  for (const auto& [path, status] : std::vector<Case>{
           {"/v0/projects/exact", 202}, {"/v0/projects/other?x=1", 201}, {"/v0/lab", 500}, {"/v1", 404}}) {
    EXPECT_EQ(fetch(fake.origin() + path).status, status) << path;
  }
  fetch(fake.api_base() + "/lab/status?a=b", "GET", {}, {"Authorization: Bearer k1", "X-Extra: y"});
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1].path, "/v0/projects/other");
  EXPECT_EQ(log[1].query, "x=1");
  EXPECT_EQ(log[4].target, "/v0/lab/status?a=b");
  EXPECT_EQ(log[4].header("authorization"), "Bearer k1");
  EXPECT_EQ(log[4].header("x-extra"), "y");
}

TEST(FakeTessara, PublicApiDefaultsNeedABearerKey) {
  FakeTessara fake;
  EXPECT_EQ(fetch(fake.api_base() + "/lab/upload-location").status, 401);
  const auto active = fetch(fake.api_base() + "/lab/upload-location", "GET", {}, {"Authorization: Bearer k"});
  EXPECT_EQ(active.body, "\"QMEU:2026:00042\"");
  const auto project = fetch(fake.api_base() + "/projects/a%2Fb%20c:d", "GET", {}, {"Authorization: Bearer k"});
  EXPECT_EQ(nlohmann::json::parse(project.body).at("id"), "a/b c:d");
}

TEST(FakeTessara, ControlApiScriptsRoutesAndServesTheLogWithoutItself) {
  FakeTessara fake({.control_api = true});
  const auto scripted = fetch(fake.origin() + "/__fake/routes", "POST",
                              R"([{"path":"/v0/lab/upload-location","status":503,"body":"busy","headers":{"Retry-After":"1"}}])");
  EXPECT_EQ(scripted.status, 204);
  const auto answer = fetch(fake.api_base() + "/lab/upload-location");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "busy");
  const auto log = nlohmann::json::parse(fetch(fake.origin() + "/__fake/requests").body);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v0/lab/upload-location");
  EXPECT_EQ(fetch(fake.origin() + "/__fake/routes", "POST", R"({"path":"/x","stall":"later"})").status, 400);
  EXPECT_EQ(fetch(fake.origin() + "/__fake/requests", "DELETE").status, 204);
  EXPECT_TRUE(nlohmann::json::parse(fetch(fake.origin() + "/__fake/requests").body).empty());
}

TEST(FakeTessara, StopEndsStalledAnswersAndClosesThePort) {
  for (const Stall stall : {Stall::before_head, Stall::after_head}) {
    FakeTessara fake({.default_routes = false});
    fake.reply("GET", "/slow", Reply{.status = 200, .body = "0123456789", .stall = stall});
    auto pending = std::async(std::launch::async, [&] { return fetch(fake.origin() + "/slow"); });
    while (fake.requests().empty()) std::this_thread::yield();
    fake.stop();
    EXPECT_NE(pending.get().code, CURLE_OK);
    EXPECT_EQ(fetch(fake.origin() + "/slow").code, CURLE_COULDNT_CONNECT);
  }
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/").code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace velquin::fake
