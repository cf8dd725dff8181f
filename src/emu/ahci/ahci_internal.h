// Internal records of the AHCI model, shared by the register decoder (ahci_regs.cpp) and the
// command engine (ahci_engine.cpp).
//
// Locking: every port's registers and engine state are guarded by that port's own mutex, so busy
// ports never wait for each other; the HBA-wide registers (GHC, IS, PI) and the interrupt
// condition by the HBA's mutex, held only for a few stores. Order, outermost first:
//   port::mu -> hba::mu -> the device's lock -> the kernel's scheduler lock.
// The interrupt's delivery (irq_flush) holds none of them: one thread at a time delivers, marked
// by hba::irq_flushing, and a thread that finds another delivering leaves the change to it.
// Two port locks are never held together; HBA-wide work that visits every port (GHC.HR) takes
// them one at a time with nothing else held. Fields without a note are fixed after creation.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <vector>

#include "emu/ahci/ahci_hba.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace emu::ahci {

struct hba;

struct prd {
  u64 addr;
  u32 bytes;
  bool irq;  // I bit
};

// One command taken from the command list.
struct command {
  unsigned slot = 0;
  u32 dw0 = 0;     // command header DW0
  u64 header = 0;  // bus address of the header
  ata_command cmd;
  bool queued = false;
  std::vector<prd> prds;
  u64 ready_ns = 0;  // not before
  bool hang = false;
  bool link_drop = false;
  u32 link_recover_ms = 0;  // link_drop: the link comes back by itself after this long (0: never)
  u64 seq = 0;              // acceptance order
};

enum class link_state : u8 {
  none,      // no device or no power: DET 0
  dead,      // device present, phy communication never established: DET 1
  training,  // COMINIT seen, comes up at link_up_ns
  up,        // DET 3
  reset,     // COMRESET asserted (SCTL.DET = 1)
  offline,   // SCTL.DET = 4
};

struct port {
  hba* h = nullptr;
  unsigned index = 0;
  bool implemented = false;

  // Guards everything below unless noted. Held briefly by the worker and by register writes from
  // other processors: the I/O road takes it with lock_spinning (kernel/poll.h), so that a doorbell
  // seldom sleeps on it and the worker seldom pays a wake when it lets it go.
  std::mutex mu;
  std::mt19937 rng;  // the random completion order

  // Registers: written under mu, read without it (a register read has no side effect, and a
  // driver polling PxCI or PxSACT must not stand in the way of the port's own work).
  using reg = std::atomic<u32>;
  reg clb{0}, clbu{0}, fb{0}, fbu{0}, is{0}, ie{0}, cmd{0}, tfd{0x7F}, sig{0xFFFFFFFF}, ssts{0},
      sctl{0}, serr{0}, sact{0}, ci{0}, sntf{0};

  // Engine.
  u32 fetched = 0;         // CI bits taken from the list (running or accepted by the device)
  u32 device_queue = 0;    // queued tags the device holds
  unsigned next_slot = 0;  // where the next fetch looks first
  bool halted = false;     // fatal error: nothing more until ST is cleared
  u32 epoch = 0;           // bumped whenever work in flight becomes void
  u64 seq = 0;
  std::optional<command> current;  // the non-queued command in progress
  std::deque<command> queue;       // queued commands accepted by the device
  bool busy_in_device = false;     // the worker is inside a device operation
  // Held shared while a piece of a command's data moves (without mu); taken whole, under mu, by
  // whatever makes work in flight void, which so waits for the piece to land.
  std::shared_mutex moving;
  u64 service_end_ns = 0;  // when the device's last serial slow command is served

  // Link and device.
  ata_device dev;
  link_state link = link_state::none;
  u64 link_up_ns = 0;
  bool sig_held = false;      // signature FIS arrived while FRE = 0
  bool device_ready = false;  // the device has sent its signature since the last reset

  // Worker thread.
  kthread* worker = nullptr;
  wait_queue_head wq{};       // worker sleeps here
  wait_queue_head idle_wq{};  // detach waits here for busy_in_device to clear
  std::atomic<u64> kicks{0};  // written under mu; the worker's short poll reads it without
  bool worker_idle = false;   // the worker is (about to be) asleep on wq: a kick must wake it
  // A register write's kick found the worker asleep: the writer wakes it once it has dropped mu,
  // so that the worker does not wake only to wait for the writer's lock.
  bool wake_after_write = false;
  bool irq_pending_shown = false;  // this port's bit in hba::port_pending
  bool stop = false;

  ahci_port_counters counters;
};

struct hba_counters {
  std::atomic<u64> bad_accesses{0}, ro_writes{0}, hba_resets{0}, irq_messages{0},
      irq_line_changes{0};
};

struct hba {
  ahci_hba_config cfg;
  ahci_host_bus bus;
  u32 cap = 0, cap2 = 0;
  std::vector<std::unique_ptr<port>> ports;

  std::mutex mu;  // guards the fields up to irq_flushing; the I/O road takes it with lock_spinning
  u32 ghc = 0, pi = 0;
  std::atomic<u32> is_latched{0};  // written under mu; a port may read its bit without it
  bool pi_written = false;
  u32 port_pending = 0;   // bit per port: PxIS & PxIE != 0 (each bit written by its port)
  bool irq_want = false;  // the interrupt condition, delivered by irq_flush without any lock
  u32 irq_message_ports = 0;  // ports whose causes wait for their message
  std::atomic<bool> irq_dirty{false};  // irq_want or irq_message_ports changed since the last flush

  std::atomic<bool> irq_flushing{false};  // set by the one thread delivering
  bool irq_line_out = false;               // the delivering thread's alone

  hba_counters counters;
};

// ---- ahci_regs.cpp -----------------------------------------------------------------------------
u32 port_is_effective(const port& p);  // PxIS with PCS and PRCS derived from PxSERR
// Recomputes the port's share of IS and the interrupt condition after a change (p.mu held);
// `event` says a new cause arose.
void update_irq(port& p, bool event);
void irq_flush(hba& h);  // delivers the interrupt condition; never with a port's or h.mu held
void set_port_is(port& p, u32 bits);     // raises PxIS bits (and the interrupt)
void link_start(port& p);                // COMINIT: begins link bring-up with the configured delay
void link_established(port& p);          // the link comes up now
void link_lost(port& p, link_state to);  // the link goes down (removal, power, drop)
void post_signature(port& p);            // the device's first D2H FIS after reset
void kick(port& p);                      // wakes the worker

// ---- ahci_engine.cpp
// -----------------------------------------------------------------------------
int port_worker(void* arg);
// Work in flight on the port becomes void (engine stopped, reset, device gone).
void drop_work(port& p);
bool post_fis(port& p, u32 offset, const u8* fis, size_t len);  // into the received-FIS area
void halt(port& p, u32 is_bit, unsigned slot);

inline u64 clb_addr(const port& p) { return static_cast<u64>(p.clbu) << 32 | p.clb; }
inline u64 fb_addr(const port& p) { return static_cast<u64>(p.fbu) << 32 | p.fb; }

}  // namespace emu::ahci
