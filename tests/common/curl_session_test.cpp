// The session every HTTP client of both programs starts from, against the fake web app over https:
// whom it trusts, which host names it accepts, what it may speak, and that a redirect stops it.
#include "common/curl_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_tessara/web_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

// The transport result and the HTTP status are separate: a redirect gives CURLE_OK with 302, and a
// failed handshake leaves status at 0.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
};

// One GET; `resolve` ("host:port:address") reaches the fake under another name.
Outcome get(CURL* curl, const std::string& url, const std::string& resolve = {}) {
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than the full size would make curl abort the transfer.
  auto discard = +[](char*, std::size_t size, std::size_t count, void*) { return size * count; };
  curl_slist* names = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, names);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Room for a loaded machine and a sanitizer build; every case ends long before.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  Outcome outcome;
  outcome.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  // curl keeps the pointer and does not copy the list, so the list has to outlive the transfer and
  // be detached before it is freed.
  curl_easy_setopt(curl, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(names);
  return outcome;
}

class CurlSessionTest : public ::testing::Test {
 protected:
  CurlSessionTest() {
    // The target is the root page, which answers 200, so a redirect that was followed would show
    // as 200 instead of 302.
    web_.api_reply("/moved", fake::Reply{.status = 302, .headers = {{"Location", web_.root() + "/"}}});
  }

  // Takes what follows the last colon, which relies on the root ending in its port without a
  // slash.
  std::string port() const { return web_.root().substr(web_.root().rfind(':') + 1); }

  // The order of these members matters: certificate_ is initialised from both web_ and dir_, so it
  // has to come after them.
  test_support::TempDir dir_;
  fake::FakeWebApp web_;
  std::string certificate_ = fake::write_certificate(web_.certificate(), dir_.path()).string();
};

TEST_F(CurlSessionTest, VerifiesPeerAndHostSpeaksItsProtocolsAndFollowsNoRedirect) {
  struct Case {
    const char* what;
    bool with_certificate;
    std::string url;
    std::string resolve;
    Outcome expected;
  };
  const Case cases[] = {
      {"the test build's certificate is trusted", true, web_.root() + "/", "", {CURLE_OK, 200}},
      {"without it the fake's certificate is not", false, web_.root() + "/", "", {CURLE_PEER_FAILED_VERIFICATION, 0}},
      {"a host name the certificate does not hold", true, "https://elsewhere.test:" + port() + "/",
       "elsewhere.test:" + port() + ":127.0.0.1", {CURLE_PEER_FAILED_VERIFICATION, 0}},
      {"a protocol outside the list", true, "http://127.0.0.1:" + port() + "/", "", {CURLE_UNSUPPORTED_PROTOCOL, 0}},
      {"a redirect ends the call", true, web_.api_base() + "/moved", "", {CURLE_OK, 302}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened anew for each case, so that the extra certificate of one case is not set in the next.
    CurlSecurity security{"https", std::nullopt};
    if (c.with_certificate) security.test_ca_file = certificate_;
    auto session = open_curl_session(security);
    ASSERT_TRUE(session) << describe(session.error());
    const Outcome outcome = get(session->get(), c.url, c.resolve);
    EXPECT_EQ(outcome.code, c.expected.code) << curl_easy_strerror(outcome.code);
    EXPECT_EQ(outcome.status, c.expected.status);
  }
}

// For library_not_started the text is curl's own for the given code, while the other two kinds
// have a fixed text.
TEST(CurlSessionText, TellsWhyNoClientWasBuilt) {
  using Kind = CurlSessionFault::Kind;
  EXPECT_EQ(describe({Kind::library_not_started, CURLE_OUT_OF_MEMORY}), curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  EXPECT_EQ(describe({Kind::no_session, CURLE_FAILED_INIT}), "the HTTP library could not start a session");
  EXPECT_EQ(describe({Kind::settings_refused, CURLE_UNKNOWN_OPTION}), "the HTTP library refused its settings");
  EXPECT_EQ(http_client_not_built_text("out of memory"), "Could not create an HTTP client: out of memory");
}

}  // namespace
}  // namespace velquin
