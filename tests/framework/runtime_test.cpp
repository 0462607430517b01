#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Many quick asynchronous calls all finish while more commands than there are runtime threads
// sit in blocking calls: the blocking pool grows instead of taking the runtime's threads.
TEST(Runtime, QuickTasksAnswerWhileBlockingWorkWaits) {
  fw::Runtime rt(2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int blocked_done = 0, quick_done = 0;
  const auto count = [&](int& counter) {
    std::lock_guard lock(m);
    ++counter;
    cv.notify_all();
  };

  for (int i = 0; i < 6; ++i) {
    rt.spawn([&]() -> fw::Task<> {
      co_await rt.blocking([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      });
      count(blocked_done);
    });
  }
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&]() -> fw::Task<> {
      co_await fw::sleep_for(1ms);
      if (co_await rt.blocking([] { return 1; }) == 1) count(quick_done);
    });
  }
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return quick_done == 50; })) << quick_done << " of 50";
  EXPECT_EQ(blocked_done, 0);
  EXPECT_GE(rt.blocking_pool().threads(), 7u);
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return blocked_done == 6; })) << blocked_done << " of 6";
}

TEST(Runtime, BlockingRethrowsInTheCoroutine) {
  fw::Runtime rt(1);
  std::promise<std::string> seen;
  rt.spawn([&]() -> fw::Task<> {
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("bad"); });
      seen.set_value("no exception");
    } catch (const std::exception& e) {
      seen.set_value(e.what());
    }
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "bad");
}

// A pool thread's last steps (thread-local clean-ups, such as a TLS library's) are over when the
// runtime is gone: at the process's end nothing of it may still run while the libraries go.
TEST(Runtime, NothingOfAPoolThreadRunsAfterItsRuntimeIsGone) {
  static std::atomic<int> ended{0};
  struct SlowToEnd {
    ~SlowToEnd() {
      std::this_thread::sleep_for(200ms);
      ended++;
    }
  };
  ended = 0;
  {
    // Before the runtime, so that it outlives the pool's threads: a thread may still be inside its
    // wait on the latch when the last one arrives and this scope ends.
    std::latch both(2);
    fw::Runtime rt(2);
    for (int i = 0; i < 2; ++i) {
      rt.blocking_pool().post([&both] {
        thread_local SlowToEnd mark;
        (void)&mark;
        both.arrive_and_wait();
      });
    }
  }
  EXPECT_EQ(ended.load(), 2);
}

// Each lane is one thread: what is posted to it runs there in the order posted, and the lanes are
// handed out in turn, so two in a row are two threads.
TEST(Runtime, ALaneRunsItsWorkInOrderOnOneThread) {
  fw::Runtime rt(2);
  const auto first = rt.lane();
  const auto second = rt.lane();
  EXPECT_EQ(rt.lane(), first);
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> seen[2];
  std::latch done(2 * 500);
  for (int i = 0; i < 500; ++i) {
    for (int which : {0, 1}) {
      fw::asio::post(which == 0 ? first : second, [&, i, which] {
        std::lock_guard lock(m);
        seen[which].emplace_back(i, std::this_thread::get_id());
        done.count_down();
      });
    }
  }
  done.wait();
  std::lock_guard lock(m);
  for (const auto& runs : seen) {
    ASSERT_EQ(runs.size(), 500u);
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(runs[i].first, i);
      EXPECT_EQ(runs[i].second, runs[0].second);
    }
  }
  EXPECT_NE(seen[0][0].second, seen[1][0].second);
}

// Work left waiting on the pool may hold an object of a lane, and the other way round: the runtime
// goes without touching a context it has already destroyed (the sanitizer builds would tell).
TEST(Runtime, GoesWithWorkWaitingThatHoldsObjectsOfItsOtherContexts) {
  using Timer = fw::asio::steady_timer;
  for (int round = 0; round < 20; ++round) {
    auto rt = std::make_unique<fw::Runtime>(2);
    auto on_lane = std::make_shared<Timer>(rt->lane(), Timer::time_point::max());
    auto on_pool = std::make_shared<Timer>(rt->executor(), Timer::time_point::max());
    auto also_on_lane = std::make_shared<Timer>(rt->lane(), Timer::time_point::max());
    on_pool->async_wait([keep = on_lane](auto) {});
    also_on_lane->async_wait([keep = on_pool](auto) {});
    on_lane.reset();
    on_pool.reset();
    also_on_lane.reset();
    rt.reset();
  }
}

// The lanes start once, with the first that is asked for: a runtime that never gave one has no
// lane threads (the desktop program without agent access).
TEST(Runtime, LanesAreOnlyStartedWhenAskedFor) {
  // The process's threads by id: a thread of an earlier test may still be ending, so what counts is
  // which threads are new, not how many there are.
  const auto threads = [] {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(entry.path().filename().string());
    }
    return ids;
  };
  const auto added = [](const std::set<std::string>& before, const std::set<std::string>& after) {
    return std::ranges::count_if(after, [&](const std::string& id) { return !before.contains(id); });
  };
  // A sanitizer may start a helper thread of its own along with the first thread a process makes.
  std::thread([] {}).join();
  const auto at_first = threads();
  fw::Runtime rt(2);
  const auto before = threads();
  EXPECT_EQ(added(at_first, before), 2) << "the runtime's own two, and no lane";
  (void)rt.lane();
  (void)rt.lane();
  (void)rt.lane();
  EXPECT_EQ(added(before, threads()), 2);
}

TEST(OneShot, ValueClosedOrTimeout) {
  fw::Runtime rt(2);
  struct Case {
    std::string name;
    std::function<void(fw::OneShotSender<int>&)> act;  // on another thread
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"value", [](auto& tx) { tx.send(42); }, "42"},
      {"closed", [](auto& tx) { auto dropped = std::move(tx); }, "channel closed"},
      {"timeout", [](auto&) {}, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = fw::one_shot<int>();
    std::promise<std::string> result;
    std::promise<void> waiting;
    rt.spawn([&, rx = std::move(rx)]() mutable -> fw::Task<> {
      waiting.set_value();
      auto got = co_await rx.wait(c.name == "timeout" ? 50ms : 30s);
      result.set_value(got ? std::to_string(*got) : std::string(fw::to_string(got.error())));
    });
    // Acts once the receiver has come to its wait (before or after it begins: both must work).
    std::thread([&] {
      waiting.get_future().wait();
      c.act(tx);
    }).join();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.expected);
  }
}

// A value sent while the receiver is between its check and its wait must still wake it: with the
// wake-up lost, each of these awaits would sleep its whole day-long timer.
TEST(OneShot, EveryBlockingHopWakesItsCoroutine) {
  fw::Runtime rt(4);
  constexpr int tasks = 8;
  constexpr int hops = 20'000;
  std::atomic<int> finished{0};
  std::mutex m;
  std::condition_variable cv;
  for (int t = 0; t < tasks; ++t) {
    rt.spawn([&]() -> fw::Task<> {
      int sum = 0;
      for (int i = 0; i < hops; ++i) sum += co_await rt.blocking([] { return 1; });
      if (sum == hops) ++finished;
      std::lock_guard lock(m);
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, 120s, [&] { return finished == tasks; });
  EXPECT_EQ(finished.load(), tasks);
}

TEST(OneShot, OnlyTheFirstValueIsSent) {
  auto [tx, rx] = fw::one_shot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
}

// A coroutine or a blocking job of the application's own runtime may hold its last copy: letting it
// go there destroys the application without that thread waiting for itself to end.
TEST(Runtime, TheApplicationsLastCopyMayGoOnOneOfItsOwnThreads) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking job" : "coroutine");
    auto built = fw::Builder().build_headless(fw::Context{});
    ASSERT_TRUE(built) << built.error();
    std::optional<fw::App> app(std::move(*built));
    std::weak_ptr<fw::detail::AppCore> watch = app->core();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (blocking) {
      app->runtime().spawn_blocking([held = *app, released] { released.wait(); });
    } else {
      app->runtime().spawn([held = *app, released]() -> fw::Task<> {
        released.wait();
        co_return;
      });
    }
    app.reset();
    release.set_value();
    // Destroyed by a thread of its own once the runtime's threads have finished; nothing tells when.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
