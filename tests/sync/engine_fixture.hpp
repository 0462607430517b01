// A session of the desktop program on a temporary home, with its application state and helpers
// to wait for the stand-in engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/state.hpp"
#include "sync/engine_gate.hpp"
#include "sync/engine_launch.hpp"
#include "sync/log_readback.hpp"
#include "sync/seams.hpp"
#include "sync/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine_test {

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls `done` until it holds or `limit` passes; for waits on another process, never for timing.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Clock and process control under the test's hand. Sleeping advances the clock.
class FakeSeams : public velquin::EngineSeams {
 public:
  velquin::Instant now() const override {
    std::lock_guard l(m_);
    return now_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard l(m_);
    return system_now_;
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (on_sleep) on_sleep();
    advance(d);
  }
  std::optional<std::uint64_t> probe_engine_writes(std::uint32_t pid) const override {
    return probe ? probe(pid) : std::nullopt;
  }
  velquin::platform::ChildProcess::State child_state(velquin::platform::ChildProcess& c) const override {
    return child ? child(c) : c.try_wait();
  }
  void kill_and_wait(velquin::platform::ChildProcess& c) const override {
    if (on_kill) on_kill();
    velquin::EngineSeams::kill_and_wait(c);
  }
  void start_thread(std::function<void()> body) const override {
    if (thread_starter) return thread_starter(std::move(body));
    velquin::EngineSeams::start_thread(std::move(body));
  }
  void advance(std::chrono::nanoseconds d) const {
    std::lock_guard l(m_);
    now_ += std::chrono::duration_cast<velquin::Clock::duration>(d);
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  std::function<void()> on_sleep;
  std::function<void()> on_kill;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> probe;
  std::function<velquin::platform::ChildProcess::State(velquin::platform::ChildProcess&)> child;
  std::function<void(std::function<void()>)> thread_starter;

 private:
  mutable std::mutex m_;
  mutable velquin::Instant now_ = velquin::Clock::now();
  mutable std::chrono::system_clock::time_point system_now_ = std::chrono::system_clock::now();
};

// Installs the seams for the test's life.
class ScopedSeams {
 public:
  explicit ScopedSeams(const velquin::EngineSeams& s) { velquin::set_engine_seams(&s); }
  ~ScopedSeams() { velquin::set_engine_seams(nullptr); }
};

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* test_disk_reserve = "67108864";  // 64 MiB

  void SetUp() override {
    velquin::SESSION_DIR.reset_for_tests();
    velquin::SESSION_DIR_ERROR.reset_for_tests();
    {
      std::lock_guard l(velquin::LAST_SPAWN_FAILURE.lock);
      velquin::LAST_SPAWN_FAILURE.text.reset();
      velquin::LAST_SPAWN_FAILURE.started.reset();
    }
    for (const char* v : {"VELQUIN_SYNC_NO_HANDSHAKE", "VELQUIN_SYNC_EXIT_AFTER", "VELQUIN_SYNC_STDERR",
                          "VELQUIN_SYNC_HOLD_FILE", "VELQUIN_SYNC_RATE", "VELQUIN_SYNC_SETTLE_MS",
                          "VELQUIN_SYNC_COPY_TO", "VELQUIN_SYNC_RECORD"})
      ::unsetenv(v);
    // Staging must work on a machine whose disk has less than the full reserve free; the tests of
    // the reserve itself put it back.
    ::setenv("VELQUIN_TEST_DISK_RESERVE", test_disk_reserve, 1);
    std::filesystem::create_directories(tmp.path() / "home");
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    auto session = velquin::init_session_dir(tmp.path() / "data");
    ASSERT_TRUE(session) << session.error();
    session_dir = *session;
    dirs = *velquin::build_session_dirs();
    state = velquin::new_app_state();
  }

  void TearDown() override {
    if (state) velquin::stop_engine_for_exit(*state);
    ::unsetenv("VELQUIN_TEST_DISK_RESERVE");
    velquin::SESSION_DIR.reset_for_tests();
    velquin::SESSION_DIR_ERROR.reset_for_tests();
  }

  // The stand-in engine in manual mode, hand-shaken, taking nothing while `hold` exists and keeping
  // a copy of every upload in `copies`.
  void start_held_engine() {
    std::ofstream(hold).close();
    ::setenv("VELQUIN_SYNC_HOLD_FILE", hold.c_str(), 1);
    ::setenv("VELQUIN_SYNC_SETTLE_MS", "0", 1);
    ::setenv("VELQUIN_SYNC_COPY_TO", copies.c_str(), 1);
    {
      auto g = velquin::lock_app_state(*state);
      g->license_path = "lic";
      ASSERT_TRUE(velquin::restart_engine_manual(*g, "lic"));
    }
    ASSERT_TRUE(eventually([&] { return velquin::poll_engine_handshake(*velquin::lock_app_state(*state)); }));
  }

  std::string uploader_log() const { return test_support::read_text(dirs.stdout_log.parent_path() / "uploader.log"); }

  test_support::TempDir tmp;
  std::filesystem::path hold = tmp.path() / "hold";
  std::filesystem::path copies = tmp.path() / "uploaded";
  std::filesystem::path session_dir;
  velquin::SessionDirs dirs;
  velquin::AppStateHandle state;
};

}  // namespace engine_test
