// The sign-in page's answer, the session token's claims, the refresh rule and the token a tool gets.
#include <gtest/gtest.h>

#include <limits>

#include "mcp/records/confirm.hpp"  // now_ms
#include "mcp/session/signin.hpp"
#include "run_sync.hpp"
#include "tests/fake_tessara/web_app.hpp"

namespace velquin::mcp {
namespace {

using testing::run_sync;
using Kind = SigninError::Kind;

// Seconds that do not fit into 64 bits once multiplied by 1000 are expected to stop at this value
// instead of wrapping round.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Padding fills the text up to a multiple of four characters: 28 bytes give 38 characters, and the
// padded form adds two signs to reach 40.
std::string b64(std::string_view bytes, bool padded) {
  std::string out = fake::web_app::base64url(bytes);
  while (padded && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Only the middle part is real base64url. A lone "h" or "s" decodes to nothing valid, so the rows
// that succeed also show that the first and last parts are not decoded.
std::string token_with(std::string_view claims, bool padded = false) { return "h." + b64(claims, padded) + ".s"; }

// The unpadded form with the lowest spare bit of its last character set: still the same bytes to a
// lenient decoder, refused by a strict one.
std::string with_spare_bit(std::string_view claims) {
  // The characters stand in the order of their 6-bit values, so the next character along differs
  // by one in value.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text = b64(claims, false);
  // Needs claims whose length is no multiple of three, otherwise the last character has no spare
  // bits and the change would alter the data. For the 28-byte claims the last byte is "}", whose
  // two leftover bits 01 and four zero bits make 16, the letter Q; it becomes R, 17, with the same
  // two data bits.
  text.back() = alphabet[alphabet.find(text.back()) + 1];
  return "h." + text + ".s";
}

// ---- decode_session_claims ----

TEST(SessionClaims, DecodeTable) {
  // One blank more than the tightest form, so that the padded form has pad characters.
  const std::string minimal = R"({"sub":"a", "exp":1,"iat":1})";
  // The claims are 28 bytes, one more than a multiple of three. Without the blank they would be 27
  // bytes and need no padding, and the rows about pad characters would test nothing.
  ASSERT_NE(b64(minimal, false).size() % 4, 0u) << "the padded form must differ from the unpadded one";
  struct Case {
    const char* what;
    std::string token;
    // Empty when the token must be refused. Claims carry seconds and the decoded fields
    // milliseconds, so exp 1 is expected as 1000.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ms;  // expires_at_ms, issued_at_ms
  };
  // An array is read in the order sub, exp, iat, and the row with 3 and 4 shows that an expiry
  // before the issue time is not refused here. At the upper edge 18446744073709551 seconds still
  // fit as milliseconds, one second more gives the largest value, and a number that itself exceeds
  // 64 bits is refused. The largest 64-bit iat is a valid number, so it is capped as well.
  const Case cases[] = {
      {"three parts, unpadded", token_with(minimal), std::pair{1000ull, 1000ull}},
      {"three parts, canonically padded", token_with(minimal, true), std::pair{1000ull, 1000ull}},
      {"two parts", "h." + b64(minimal, false), std::pair{1000ull, 1000ull}},
      {"four parts take the second", "h." + b64(minimal, false) + ".s.t", std::pair{1000ull, 1000ull}},
      {"no dot", b64(minimal, false), std::nullopt},
      {"empty text", "", std::nullopt},
      {"padding not canonical", "h." + b64(minimal, true) + "==.s", std::nullopt},
      {"one pad short", "h." + b64(minimal, true).substr(0, b64(minimal, true).size() - 1) + ".s", std::nullopt},
      {"pad inside the text", "h." + b64(minimal, false).insert(4, "=") + ".s", std::nullopt},
      {"standard alphabet +", "h." + b64(minimal, false).replace(2, 1, "+") + ".s", std::nullopt},
      {"spare bits set", with_spare_bit(minimal), std::nullopt},
      {"not JSON", token_with("sub=a"), std::nullopt},
      {"text after the claims", token_with(minimal + "x"), std::nullopt},
      {"white space around the claims", token_with(" " + minimal + "\n"), std::pair{1000ull, 1000ull}},
      {"sub empty", token_with(R"({"sub":"","exp":1,"iat":1})"), std::nullopt},
      {"sub null", token_with(R"({"sub":null,"exp":1,"iat":1})"), std::nullopt},
      {"sub a number", token_with(R"({"sub":7,"exp":1,"iat":1})"), std::nullopt},
      {"iat missing", token_with(R"({"sub":"a","exp":1})"), std::nullopt},
      {"exp missing", token_with(R"({"sub":"a","iat":1})"), std::nullopt},
      {"exp a fraction", token_with(R"({"sub":"a","exp":1.5,"iat":1})"), std::nullopt},
      {"exp negative", token_with(R"({"sub":"a","exp":-1,"iat":1})"), std::nullopt},
      {"exp a text", token_with(R"({"sub":"a","exp":"1","iat":1})"), std::nullopt},
      {"exp given twice", token_with(R"({"sub":"a","exp":1,"exp":2,"iat":1})"), std::nullopt},
      {"other keys skipped", token_with(R"({"sub":"a","exp":2,"iat":1,"sid":{"x":[1]}})"), std::pair{2000ull, 1000ull}},
      {"an array of three", token_with(R"(["a",3,4])"), std::pair{3000ull, 4000ull}},
      {"an array of two", token_with(R"(["a",3])"), std::nullopt},
      {"exp overflows", token_with(R"({"sub":"a","exp":18446744073709552,"iat":1})"), std::pair{kMax, 1000ull}},
      {"iat overflows", token_with(R"({"sub":"a","exp":1,"iat":18446744073709551615})"), std::pair{1000ull, kMax}},
      {"exp at the edge", token_with(R"({"sub":"a","exp":18446744073709551,"iat":0})"),
       std::pair{18446744073709551000ull, 0ull}},
      {"exp beyond 64 bits", token_with(R"({"sub":"a","exp":18446744073709551616,"iat":1})"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_session_claims(c.token);
    // Comparing presence first stops the test at a row that was accepted or refused wrongly,
    // before either side is dereferenced.
    ASSERT_EQ(decoded.has_value(), c.ms.has_value()) << c.what;
    if (!decoded) continue;
    EXPECT_EQ(decoded->expires_at_ms, c.ms->first) << c.what;
    EXPECT_EQ(decoded->issued_at_ms, c.ms->second) << c.what;
    EXPECT_EQ(decoded->sub, "a") << c.what;
    // The token is kept exactly as it came in, including any padding and extra parts, not rebuilt
    // from the claims.
    EXPECT_EQ(decoded->token, c.token) << c.what;
  }
}

// ---- parse_token_message ----

TEST(TokenMessage, ParseTable) {
  // Its exp of 2000000000 seconds must come out as 2000000000000 milliseconds in the rows that
  // succeed.
  const std::string good = token_with(R"({"sub":"user_1","exp":2000000000,"iat":1999999000})");
  const SigninError no_session{Kind::NoSession, {}};
  auto unusable = [](std::string text) { return SigninError{Kind::Unusable, std::move(text)}; };
  struct Case {
    const char* what;
    std::string payload;
    std::optional<SigninError> error;  // none: the good token
    // Set for payloads that do not have the expected form. Their error column then only marks the
    // row as a failure; its empty text is not compared.
    bool reason_starts_unreadable = false;
  };
  // A readable answer without a usable reason means nobody is signed in: ok with no token, or not
  // ok with the reason absent, null or exactly "no-session". Other reasons, even an empty one or
  // one in different case, are passed on as Unusable. A token sent with ok false is ignored, and a
  // token that is present but cannot be decoded is Unusable, not NoSession.
  const Case cases[] = {
      {"ok with a token", R"({"ok":true,"token":")" + good + R"("})", std::nullopt},
      {"ok with a token and a reason", R"({"ok":true,"token":")" + good + R"(","reason":"x"})", std::nullopt},
      {"as an array", R"([true,")" + good + R"(",null])", std::nullopt},
      {"extra key", R"({"ok":true,"token":")" + good + R"(","extra":[1,{"a":2}]})", std::nullopt},
      {"ok alone", R"({"ok":true})", no_session},
      {"ok with a null token", R"({"ok":true,"token":null})", no_session},
      {"ok with a reason only", R"({"ok":true,"reason":"odd"})", no_session},
      {"not ok alone", R"({"ok":false})", no_session},
      {"not ok, no-session", R"({"ok":false,"reason":"no-session"})", no_session},
      {"not ok, null reason", R"({"ok":false,"reason":null})", no_session},
      {"not ok with a token", R"({"ok":false,"token":")" + good + R"("})", no_session},
      {"reason in other case", R"({"ok":false,"reason":"No-Session"})", unusable("No-Session")},
      {"reason empty", R"({"ok":false,"reason":""})", unusable("")},
      {"reason text", R"({"ok":false,"reason":"session lookup failed"})", unusable("session lookup failed")},
      {"empty token", R"({"ok":true,"token":""})", unusable("the session token could not be read")},
      {"token without claims", R"({"ok":true,"token":"abc"})", unusable("the session token could not be read")},
      {"ok missing", R"({"token":"x"})", unusable(""), true},
      {"ok given twice", R"({"ok":true,"ok":false})", unusable(""), true},
      {"ok a text", R"({"ok":"true"})", unusable(""), true},
      {"token a number", R"({"ok":true,"token":5})", unusable(""), true},
      {"text after the object", R"({"ok":false} x)", unusable(""), true},
      {"array of two", R"([true,null])", unusable(""), true},
      {"not JSON", R"(ok)", unusable(""), true},
      {"a bare value", R"(true)", unusable(""), true},
  };
  for (const auto& c : cases) {
    const TokenResult result = parse_token_message(c.payload);
    if (!c.error) {
      ASSERT_TRUE(result) << c.what << ": " << signin_error_text(result.error());
      EXPECT_EQ(result->sub, "user_1") << c.what;
      EXPECT_EQ(result->token, good) << c.what;
      EXPECT_EQ(result->expires_at_ms, 2'000'000'000'000ull) << c.what;
      continue;
    }
    ASSERT_FALSE(result) << c.what;
    // The text after the prefix comes from the reader and differs from row to row, so only the
    // kind and the prefix are checked.
    if (c.reason_starts_unreadable) {
      EXPECT_EQ(result.error().kind, Kind::Unusable) << c.what;
      EXPECT_TRUE(result.error().text.starts_with("unreadable answer: ")) << c.what << ": " << result.error().text;
    } else {
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
}

// These texts are compared in full, so rewording a reader message needs a change here too.
TEST(TokenMessage, TheReaderNamesWhatItExpected) {
  EXPECT_EQ(read_token_message(R"("x")").error(), "invalid type: string, expected struct TokenMessage");
  EXPECT_EQ(read_token_message(R"({"token":"x"})").error(), "missing field `ok`");
  EXPECT_EQ(read_token_message(R"({"ok":true,"ok":true})").error(), "duplicate field `ok`");
  // Too deep a payload is refused by the reader, not followed.
  std::string deep = R"({"ok":false,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets balance and an unknown key is otherwise skipped, as the table above shows, so
  // depth is the only reason for the refusal.
  EXPECT_FALSE(read_token_message(deep));
}

// Only Unusable shows its own text, and it keeps the brackets when that text is empty. The tool
// tests below expect these sentences word for word inside their longer message.
TEST(SigninErrors, DisplayTexts) {
  EXPECT_EQ(signin_error_text({Kind::NoSession, {}}), "Nobody is signed in to Tessara.");
  EXPECT_EQ(signin_error_text({Kind::WindowNotOpen, {}}), "The Tessara sign-in window is not open.");
  EXPECT_EQ(signin_error_text({Kind::Unusable, ""}), "Tessara returned an unusable session ().");
  EXPECT_EQ(signin_error_text({Kind::Unusable, "x"}), "Tessara returned an unusable session (x).");
  EXPECT_EQ(signin_error_text({Kind::Timeout, {}}), "Tessara did not answer in time.");
}

// ---- the answer slot: the first answer wins ----

TEST(TokenAnswerSlot, OnlyTheFirstAnswerReachesTheRequest) {
  // The sender goes into the slot, where the event handler finds it, and the receiver stays with
  // the waiting side.
  auto [sender, receiver] = fw::one_shot<TokenResult>();
  TokenAnswerSlot slot;
  slot.sender.emplace(std::move(sender));
  on_session_token_event(slot, R"({"ok":false,"reason":"first"})");
  // Answering takes the sender out of the slot. That is what makes the first answer win: the
  // second event finds nothing to send through.
  EXPECT_FALSE(slot.sender.has_value());
  on_session_token_event(slot, R"({"ok":false,"reason":"second"})");
  // The result has two layers: the outer one says whether an answer arrived within the second, the
  // inner one is the token or the error it carried.
  const auto got = run_sync(receiver.wait(std::chrono::seconds(1)));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (SigninError{Kind::Unusable, "first"}));
}

TEST(TokenAnswerSlot, AnAnswerAfterTheRequestGaveUpIsDropped) {
  TokenAnswerSlot slot;
  {
    // The receiver dies at the end of this block while the sender lives on in the slot, which is
    // the state left behind by a request that stopped waiting.
    auto [sender, receiver] = fw::one_shot<TokenResult>();
    slot.sender.emplace(std::move(sender));
  }
  on_session_token_event(slot, R"({"ok":true})");  // the receiver is gone: nothing happens
  // The sender is used up even though nobody receives the answer, so the slot does not stay
  // occupied.
  EXPECT_FALSE(slot.sender.has_value());
}

// ---- the refresh rule ----

SessionToken token_expiring_in(std::int64_t ms) {
  // The sum is signed so that a negative offset gives a token already past its expiry; -5'000
  // means five seconds ago. Clamping at zero keeps the conversion to unsigned from turning a
  // negative time into a huge one.
  const auto now = static_cast<std::int64_t>(now_ms());
  return SessionToken{"t", "user_1", static_cast<std::uint64_t>(std::max<std::int64_t>(0, now + ms)), 0};
}

// The times are unsigned, so a plain subtraction at 200'000 would wrap to an enormous remaining
// life and make an expired token look fresh.
TEST(RefreshRule, RemainingLifeIsZeroOncePast) {
  const SessionToken token{"t", "s", 100'000, 0};
  EXPECT_EQ(remaining_life_ms(token, 75'000), 25'000u);
  EXPECT_EQ(remaining_life_ms(token, 75'001), 24'999u);
  EXPECT_EQ(remaining_life_ms(token, 100'000), 0u);
  EXPECT_EQ(remaining_life_ms(token, 200'000), 0u);
}

// A scripted page: answers in order, recording the skipCache flags it was asked with.
struct ScriptedPage {
  // Handed out one per request. A request beyond the script makes at() throw, so an unexpected
  // extra call cannot pass unnoticed.
  std::vector<TokenResult> answers;
  // Also serves as the position in the script: the flag is pushed first, so size minus one is the
  // index of the current answer.
  std::vector<bool> asked;
  // The returned function holds a pointer to this page, and its coroutine reaches that pointer
  // through the function object. Both must therefore stay alive, and the page must not be moved,
  // until the task has finished.
  TokenRequest request() {
    return [this](bool skip_cache) -> fw::Task<TokenResult> {
      asked.push_back(skip_cache);
      TokenResult answer = answers.at(asked.size() - 1);
      co_return answer;
    };
  }
};

TEST(RefreshRule, TokensByLifeLeftAndTheSecondRequest) {
  // Sixty seconds must count as enough life and ten as too little. Both are well away from the
  // deciding limit, so the time the test itself takes does not change the outcome.
  const TokenResult long_lived = token_expiring_in(60'000);
  const TokenResult short_lived = token_expiring_in(10'000);
  const TokenResult timeout = std::unexpected(SigninError{Kind::Timeout, {}});
  const TokenResult no_session = std::unexpected(SigninError{Kind::NoSession, {}});
  struct Case {
    const char* what;
    std::vector<TokenResult> answers;
    std::vector<bool> asked;
    std::optional<SigninError> error;  // none: the last answer's token
  };
  // The first request accepts a cached token; only a token with too little life left leads to a
  // second one, with skip_cache true. An error ends the matter at once, and there is no third
  // request: a second short token becomes an error, and a failure of the second request is
  // returned as it is.
  const Case cases[] = {
      {"cached token long enough", {long_lived}, {false}, std::nullopt},
      {"cached token short: a fresh one", {short_lived, long_lived}, {false, true}, std::nullopt},
      {"fresh one short too", {short_lived, short_lived}, {false, true},
       SigninError{Kind::Unusable, "the Tessara session is expiring and could not be refreshed"}},
      {"second request times out", {short_lived, timeout}, {false, true}, SigninError{Kind::Timeout, {}}},
      {"first request fails: no second", {no_session}, {false}, SigninError{Kind::NoSession, {}}},
      {"first times out: no second", {timeout}, {false}, SigninError{Kind::Timeout, {}}},
      {"expired token: a fresh one", {token_expiring_in(-5'000), long_lived}, {false, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedPage page{c.answers, {}};
    const TokenResult result = run_sync(obtain_session_token_from(page.request()));
    // Comparing the whole list checks the number of requests and their flags together.
    EXPECT_EQ(page.asked, c.asked) << c.what;
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what;
      // The tokens all carry the same text and subject, so the expiry is what tells the fresh
      // token from the short one.
      EXPECT_EQ(result->expires_at_ms, c.answers.back()->expires_at_ms) << c.what;
    }
  }
}

// ---- the token of a tool ----

TEST(ToolToken, FailuresMarkASignInOfThisRunExpiredExceptATimeout) {
  // Only the start of the hint is fixed, so the instructions after it can change without touching
  // this test.
  const std::string hint_start = "Ask the user to sign in: in Velquin Tessara Uploader, open Agent access";
  // How the agent state stands before the call: never signed in this run, signed in, or signed out
  // after a sign-in.
  enum class Before { never_signed_in, signed_in, signed_out };
  struct Case {
    const char* what;
    TokenResult answer;
    Before before;
    // The mark as it stands before the call. Rows for a timeout use both values, since a timeout
    // must leave it as it was.
    bool was_expired;
    bool expired_after;
    std::string message;  // empty: a token
  };
  // A token clears the mark, while NoSession, WindowNotOpen and Unusable set it only if a sign-in
  // is on record at that moment. A timeout says nothing about the session, so it neither sets nor
  // clears the mark.
  const Case cases[] = {
      {"token clears the mark", token_expiring_in(600'000), Before::signed_in, true, false, ""},
      {"no session sets it", std::unexpected(SigninError{Kind::NoSession, {}}), Before::signed_in, false, true,
       "Not signed in to Tessara (Nobody is signed in to Tessara.)."},
      {"window gone sets it", std::unexpected(SigninError{Kind::WindowNotOpen, {}}), Before::signed_in, false, true,
       "Not signed in to Tessara (The Tessara sign-in window is not open.)."},
      {"unusable sets it", std::unexpected(SigninError{Kind::Unusable, "x"}), Before::signed_in, false, true,
       "Not signed in to Tessara (Tessara returned an unusable session (x).)."},
      {"timeout leaves it set", std::unexpected(SigninError{Kind::Timeout, {}}), Before::signed_in, true, true,
       "Not signed in to Tessara (Tessara did not answer in time.)."},
      {"timeout leaves it clear", std::unexpected(SigninError{Kind::Timeout, {}}), Before::signed_in, false, false,
       "Not signed in to Tessara (Tessara did not answer in time.)."},
      // Nothing can have expired when nobody signed in this run, or the person signed out.
      {"no session before any sign-in", std::unexpected(SigninError{Kind::NoSession, {}}), Before::never_signed_in,
       false, false, "Not signed in to Tessara (Nobody is signed in to Tessara.)."},
      {"window gone before any sign-in", std::unexpected(SigninError{Kind::WindowNotOpen, {}}),
       Before::never_signed_in, false, false, "Not signed in to Tessara (The Tessara sign-in window is not open.)."},
      {"unusable before any sign-in", std::unexpected(SigninError{Kind::Unusable, "x"}), Before::never_signed_in,
       false, false, "Not signed in to Tessara (Tessara returned an unusable session (x).)."},
      {"no session after signing out", std::unexpected(SigninError{Kind::NoSession, {}}), Before::signed_out, false,
       false, "Not signed in to Tessara (Nobody is signed in to Tessara.)."},
      {"window gone after signing out", std::unexpected(SigninError{Kind::WindowNotOpen, {}}), Before::signed_out,
       false, false, "Not signed in to Tessara (The Tessara sign-in window is not open.)."},
      {"token before any sign-in", token_expiring_in(600'000), Before::never_signed_in, false, false, ""},
  };
  for (const auto& c : cases) {
    auto agent = new_mcp_state();
    // Signed out means signed in first and then forgotten, so both the signed_in and signed_out
    // rows pass through this call.
    if (c.before != Before::never_signed_in) record_sign_in(*agent, SessionToken{"t", "user_9", 5'000, 4'000});
    if (c.before == Before::signed_out) forget_sign_in(*agent);
    // Must come after the two calls above, because recording and forgetting a sign-in both clear
    // the mark and would wipe the row's starting value.
    lock_agent_state(*agent)->status.sign_in_expired = c.was_expired;
    // One answer is enough: the successful rows have 600 seconds left, so no refresh is asked for,
    // and a failed first request is not repeated.
    ScriptedPage page{{c.answer}, {}};
    const auto result = run_sync(session_token_for_tool(page.request(), agent));
    // Checked before the branch so that it covers the rows with a token as well as those with an
    // error.
    EXPECT_EQ(lock_agent_state(*agent)->status.sign_in_expired, c.expired_after) << c.what;
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.what;
      continue;
    }
    ASSERT_FALSE(result) << c.what;
    // The kind is the same for every failed row, even a timeout or a call before any sign-in; the
    // message and the mark are what tell them apart.
    EXPECT_EQ(result.error().kind, ErrorKind::AUTH_EXPIRED) << c.what;
    EXPECT_FALSE(result.error().retryable) << c.what;
    EXPECT_FALSE(result.error().http_status) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_TRUE(result.error().hint.value_or("").starts_with(hint_start)) << c.what;
  }
}

TEST(ToolToken, WithoutAWindowTheCallIsAnInternalError) {
  auto agent = new_mcp_state();
  // An empty request stands for having no window to ask. It is reported as INTERNAL with no hint,
  // since signing in would not help.
  const auto result = run_sync(session_token_for_tool({}, agent));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (McpError{ErrorKind::INTERNAL, std::nullopt, false,
                                      "No window is available to obtain a Tessara session.", std::nullopt}));
  // The mark stays clear because no page was asked, so nothing was learned about the session.
  EXPECT_FALSE(lock_agent_state(*agent)->status.sign_in_expired);
}

// ---- the identity ----

TEST(SignInRecord, KeepsTheClaimsAndNeverTheToken) {
  auto agent = new_mcp_state();
  // Set beforehand so that the check below proves that recording a sign-in clears it.
  lock_agent_state(*agent)->status.sign_in_expired = true;
  // The text is distinctive so that a search of the status JSON cannot match something else by
  // chance.
  const SessionToken token{"secret-token-text", "user_9", 5'000, 4'000};
  record_sign_in(*agent, token);
  {
    // The guard lives in its own block so that it is released before forget_sign_in works on the
    // same state.
    auto guard = lock_agent_state(*agent);
    // The session has only a subject to offer, so that is what the user_email field holds.
    EXPECT_EQ(guard->status.identity.user_email, "user_9");
    EXPECT_EQ(guard->status.identity.user_expires_ms, 5'000u);
    EXPECT_FALSE(guard->status.sign_in_expired);
    EXPECT_EQ(guard->session_claims, (SessionClaims{"user_9", 5'000, 4'000}));
    // The search covers the complete status as JSON, so it would also find the token in a field
    // added later.
    EXPECT_EQ(agent_status_json(guard->status).dump().find("secret-token-text"), std::string::npos);
    // Planted by hand, together with the mark, to show which of the two signing out removes.
    guard->status.preflight = PreflightSummary::inconclusive_summary();
    guard->status.sign_in_expired = true;
  }
  forget_sign_in(*agent);
  auto guard = lock_agent_state(*agent);
  EXPECT_FALSE(guard->status.identity.user_email);
  EXPECT_FALSE(guard->status.identity.user_expires_ms);
  EXPECT_FALSE(guard->session_claims);
  EXPECT_FALSE(guard->status.sign_in_expired);
  // Signing out drops the identity, the claims and the expired mark only.
  EXPECT_TRUE(guard->status.preflight) << "sign-out leaves the preflight";
}

// The fake web app's tokens are what the reader expects.
TEST(SessionClaims, TheFakeWebAppsTokensDecode) {
  // The expiry comes before the issue time in this call, and the two lie 60 seconds apart.
  // Different values make a swap of the two claims show up in the checks below.
  const auto token = fake::web_app::make_token("user_2", 1'800'000'000, 1'799'999'940);
  const auto decoded = decode_session_claims(token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sub, "user_2");
  EXPECT_EQ(decoded->expires_at_ms, 1'800'000'000'000u);
  EXPECT_EQ(decoded->issued_at_ms, 1'799'999'940'000u);
}

}  // namespace
}  // namespace velquin::mcp
