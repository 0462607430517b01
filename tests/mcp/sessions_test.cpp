#include "mcp/server/sessions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velquin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class IdleHandler : public ServerHandler {
 public:
  nlohmann::ordered_json list_tools() override { return nlohmann::ordered_json::object(); }
  boost::asio::awaitable<std::expected<nlohmann::ordered_json, RpcError>> call_tool(std::string,
                                                                                   nlohmann::json) override {
    co_return nlohmann::ordered_json::object();
  }
};

// A store whose sessions are opened at times the test chooses.
struct StoreAtTimes {
  explicit StoreAtTimes(std::size_t cap) : store(cap, [] { return std::make_shared<IdleHandler>(); }) {}
  std::string open() { return store.create(now)->id; }
  // The session's first request after its `initialize`.
  void use(const std::string& id) { ASSERT_NE(store.find(id, true), nullptr) << id; }

  SessionStore store;
  Clock::time_point now = Clock::now();
};

TEST(SessionStore, TheLeastRecentlyUsedGoesWhenItIsFull) {
  StoreAtTimes sessions(2);
  const auto first = sessions.open();
  const auto second = sessions.open();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 32u);
  sessions.use(first);
  sessions.use(second);
  sessions.use(first);
  sessions.open();  // `second` is the least recently used
  EXPECT_FALSE(sessions.store.contains(second));
  EXPECT_TRUE(sessions.store.contains(first));
  EXPECT_TRUE(sessions.store.remove(first));
  EXPECT_FALSE(sessions.store.remove(first));
  EXPECT_EQ(sessions.store.find(first, true), nullptr);
}

TEST(SessionStore, SessionsOpenedAndLeftMakeRoomForEachOtherFirst) {
  StoreAtTimes sessions(3);
  const auto bridge = sessions.open();
  sessions.use(bridge);
  for (int i = 0; i < 10; ++i) sessions.open();  // opened and left
  sessions.use(bridge);
  // Once every session is in use, the least recently used of them goes.
  const auto second = sessions.open();
  sessions.use(second);
  const auto third = sessions.open();
  sessions.use(third);
  sessions.open();
  EXPECT_FALSE(sessions.store.contains(bridge));
  EXPECT_TRUE(sessions.store.contains(second));
  EXPECT_TRUE(sessions.store.contains(third));
}

TEST(SessionStore, AJustOpenedSessionOutlivesItsNeighboursInitializeButNewcomersHaveAShare) {
  StoreAtTimes sessions(32);  // newcomers sheltered: two
  for (int i = 0; i < 32; ++i) sessions.use(sessions.open());  // every session in use
  // A client opens its session; another opens one before the first has made its first request.
  const auto first = sessions.open();
  const auto neighbour = sessions.open();
  sessions.use(first);
  // More newcomers than the store shelters: the least recently used of them goes first.
  std::vector<std::string> later;
  for (int i = 0; i < 3; ++i) later.push_back(sessions.open());
  EXPECT_FALSE(sessions.store.contains(neighbour));
  EXPECT_TRUE(sessions.store.contains(first));
  for (const auto& session : later) EXPECT_TRUE(sessions.store.contains(session)) << session;
}

TEST(SessionStore, ANewcomerPastItsGraceGoesBeforeTheSessionsInUse) {
  StoreAtTimes sessions(32);
  const auto in_use = sessions.open();
  sessions.use(in_use);
  for (int i = 0; i < 30; ++i) sessions.use(sessions.open());
  const auto left = sessions.open();  // the most recently opened, never used
  // Within its grace it is kept, and the least recently used session in use goes.
  sessions.now += SessionStore::kFirstRequestGrace - 1ms;
  sessions.open();
  EXPECT_TRUE(sessions.store.contains(left));
  EXPECT_FALSE(sessions.store.contains(in_use));
  // Past its grace it counts as opened and left: it goes first.
  sessions.now += 1ms;
  sessions.open();
  EXPECT_FALSE(sessions.store.contains(left));
}

TEST(SessionStore, AStoreTooSmallToShelterANewcomerStillTakesIt) {
  StoreAtTimes sessions(1);
  const auto first = sessions.open();
  const auto second = sessions.open();
  EXPECT_FALSE(sessions.store.contains(first));
  EXPECT_TRUE(sessions.store.contains(second));
}

// Every session ends with the store; the handler hears of the clients it listed.
TEST(SessionStore, ClosingEndsEverySessionAndListsNoLateOne) {
  struct Listing : IdleHandler {
    void session_opened(const std::string& id, const nlohmann::json&) override { opened.push_back(id); }
    void session_closed(const std::string& id) override { closed.push_back(id); }
    std::vector<std::string> opened, closed;
  };
  auto handler = std::make_shared<Listing>();
  SessionStore store(4, [handler] { return handler; });
  const auto listed = store.create();
  store.initialized(listed);
  const auto unlisted = store.create();
  store.close();
  EXPECT_FALSE(store.contains(listed->id));
  EXPECT_FALSE(store.contains(unlisted->id));
  const auto late = store.create();
  store.initialized(late);
  EXPECT_EQ(handler->opened, std::vector<std::string>{listed->id});
  EXPECT_EQ(handler->closed, std::vector<std::string>{listed->id});
}

}  // namespace
}  // namespace velquin::mcp
