#include "sync/seams.hpp"

#include <atomic>
#include <thread>

#include "platform/procfs.hpp"

namespace velquin {

namespace {
const EngineSeams real_seams;
std::atomic<const EngineSeams*> current{&real_seams};
}  // namespace

void EngineSeams::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

std::optional<std::uint64_t> EngineSeams::probe_engine_writes(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  return platform::io_write_bytes(pid);
}

void EngineSeams::kill_and_wait(platform::ChildProcess& child) const {
  child.kill_tree();
  child.wait();
}

void EngineSeams::start_thread(std::function<void()> body) const { std::thread(std::move(body)).detach(); }

const EngineSeams& engine_seams() { return *current.load(std::memory_order_acquire); }

void set_engine_seams(const EngineSeams* seams) {
  current.store(seams != nullptr ? seams : &real_seams, std::memory_order_release);
}

}  // namespace velquin
