// A reader-writer lock for state that every register access or device DMA reads and only mapping
// changes write. One shared_mutex would put every reader on the same cache line, so busy devices
// on different threads would slow each other down for nothing; here each thread reads through a
// lock of its own slot, and a writer takes every slot (always in the same order).
//
// Meets the SharedMutex requirements that std::unique_lock and std::shared_lock use. As with a
// shared_mutex, a thread may nest shared sections, never a writer inside one.
#pragma once

#include <array>
#include <atomic>
#include <shared_mutex>

namespace kcore {

class read_mostly_mutex {
 public:
  void lock() {
    for (slot& s : slots_) s.m.lock();
  }
  void unlock() {
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->m.unlock();
  }
  void lock_shared() { slots_[my_slot()].m.lock_shared(); }
  void unlock_shared() { slots_[my_slot()].m.unlock_shared(); }

 private:
  static constexpr unsigned SLOTS = 16;
  struct alignas(64) slot {
    std::shared_mutex m;
  };
  // Fixed per thread, so unlock_shared finds the slot lock_shared took.
  static unsigned my_slot() {
    static std::atomic<unsigned> next{0};
    // Initial-exec: the kernel library is loaded with the program, and a lookup through the
    // dynamic TLS resolver on every lock would cost more than the lock.
    [[gnu::tls_model("initial-exec")]] thread_local const unsigned mine =
        next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
    return mine;
  }
  std::array<slot, SLOTS> slots_;
};

}  // namespace kcore
