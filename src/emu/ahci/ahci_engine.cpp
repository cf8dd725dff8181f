// The AHCI command engine: one worker thread per port fetches command headers, command FISes and
// PRD tables from host memory, hands commands to the device, moves data through the PRDs and
// posts the FISes that end them. Queued (FPDMA) commands leave PxCI when the device accepts them
// and complete in the order the port's policy picks, each with a Set Device Bits FIS.
#include <algorithm>
#include <cstring>

#include "ahci_internal.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "kernel/poll.h"
#include "kernel/time.h"

namespace emu::ahci {
namespace {

using namespace hw;

u64 le(const u8* p, int n) {
  u64 v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// ---- Data path
// -------------------------------------------------------------------------------------

struct xfer {
  port* p;
  u32 epoch;
  const std::vector<prd>* prds;
  size_t index = 0;
  u32 offset = 0;
  u64 total = 0;
};

// Each piece starts under the port's lock and moves holding `moving`, so once a register write
// has stopped the engine (drop_work) no more data moves for the command. The copy itself runs
// without the lock: a doorbell or a status read of the driver never waits for it.
ata_xfer_status move(xfer& x, u8* buf, size_t len, bool to_host) {
  port& p = *x.p;
  hba& h = *p.h;
  std::unique_lock<std::mutex> g(p.mu, std::defer_lock);
  lock_spinning(g);
  while (len) {
    if (p.epoch != x.epoch || p.link != link_state::up) return ata_xfer_status::aborted;
    // The device has more data than the PRDs describe: stop at their end, never beyond.
    if (x.index >= x.prds->size()) return ata_xfer_status::overflow;
    const prd& r = (*x.prds)[x.index];
    const size_t n = std::min<size_t>(len, r.bytes - x.offset);
    int rc = 0;
    {
      std::shared_lock<std::shared_mutex> piece(p.moving);
      g.unlock();
      rc = to_host ? h.bus.dma_write(h.bus.ctx, r.addr + x.offset, buf, n)
                   : h.bus.dma_read(h.bus.ctx, r.addr + x.offset, buf, n);
    }
    lock_spinning(g);
    if (rc != 0) return ata_xfer_status::bus_error;
    if (p.epoch != x.epoch) return ata_xfer_status::aborted;
    buf += n;
    len -= n;
    x.offset += static_cast<u32>(n);
    x.total += n;
    if (x.offset == r.bytes) {
      if (r.irq) set_port_is(p, PORT_IS_DPS);
      ++x.index;
      x.offset = 0;
    }
  }
  return ata_xfer_status::ok;
}

ata_xfer_status to_host(void* ctx, const void* src, size_t len) {
  return move(*static_cast<xfer*>(ctx), static_cast<u8*>(const_cast<void*>(src)), len, true);
}

ata_xfer_status from_host(void* ctx, void* dst, size_t len) {
  return move(*static_cast<xfer*>(ctx), static_cast<u8*>(dst), len, false);
}

// ---- FIS posting
// -------------------------------------------------------------------------------------

void fill_taskfile_fis(u8* fis, const ata_result& r) {
  fis[D2H_STATUS] = r.status;
  fis[D2H_ERROR] = r.error;
  fis[D2H_LBA0] = static_cast<u8>(r.lba);
  fis[D2H_LBA1] = static_cast<u8>(r.lba >> 8);
  fis[D2H_LBA2] = static_cast<u8>(r.lba >> 16);
  fis[D2H_DEVICE] = r.device;
  fis[D2H_LBA3] = static_cast<u8>(r.lba >> 24);
  fis[D2H_LBA4] = static_cast<u8>(r.lba >> 32);
  fis[D2H_LBA5] = static_cast<u8>(r.lba >> 40);
  fis[D2H_COUNT] = static_cast<u8>(r.count);
  fis[D2H_COUNT_EXP] = static_cast<u8>(r.count >> 8);
}

// Register D2H FIS: TFD follows it; DHRS when the I bit is set. Every post_* answers false when
// the FIS could not be written, after post_fis has stopped the port with HBFS.
bool post_d2h(port& p, const ata_result& r, bool irq) {
  u8 fis[20] = {};
  fis[D2H_TYPE] = FIS_TYPE_REG_D2H;
  fis[D2H_FLAGS] = irq ? FIS_I : 0;
  fill_taskfile_fis(fis, r);
  if (!post_fis(p, RFIS_RFIS, fis, sizeof fis)) return false;
  p.tfd = static_cast<u32>(r.error) << PORT_TFD_ERR_SHIFT | r.status;
  if (irq) set_port_is(p, PORT_IS_DHRS);
  return true;
}

// PIO Setup FIS: its status is the one the device shows while the data moves (DRQ), its
// E_Status the one after the last data FIS; the model posts it once the data has moved, so TFD
// ends with E_Status.
bool post_pio_setup(port& p, const ata_result& r, u32 bytes) {
  u8 fis[20] = {};
  fis[D2H_TYPE] = FIS_TYPE_PIO_SETUP;
  fis[D2H_FLAGS] = static_cast<u8>(FIS_I | (r.pio_out ? 0 : FIS_D));
  fill_taskfile_fis(fis, r);
  fis[D2H_STATUS] = ATA_STS_GOOD | ATA_STS_DRQ;
  fis[PIO_E_STATUS] = r.pio_out ? ATA_STS_BSY : r.status;  // data-out: a register FIS ends it
  fis[PIO_XFER_COUNT] = static_cast<u8>(bytes);
  fis[PIO_XFER_COUNT + 1] = static_cast<u8>(bytes >> 8);
  if (!post_fis(p, RFIS_PSFIS, fis, sizeof fis)) return false;
  p.tfd = static_cast<u32>(r.error) << PORT_TFD_ERR_SHIFT | fis[PIO_E_STATUS];
  set_port_is(p, PORT_IS_PSS);
  return true;
}

bool post_sdb(port& p, const ata_result& r, u32 sactive) {
  u8 fis[8] = {};
  fis[0] = FIS_TYPE_SET_DEVICE_BITS;
  fis[1] = FIS_I;
  fis[SDB_STATUS] = r.status & 0x77;
  fis[SDB_ERROR] = r.error;
  for (int i = 0; i < 4; ++i) fis[SDB_SACTIVE + i] = static_cast<u8>(sactive >> (8 * i));
  if (!post_fis(p, RFIS_SDBFIS, fis, sizeof fis)) return false;
  p.tfd = static_cast<u32>(r.error) << PORT_TFD_ERR_SHIFT | (p.tfd & 0x88u) | (r.status & 0x77u);
  p.sact &= ~sactive;
  set_port_is(p, PORT_IS_SDBS);
  return true;
}

// ---- Fetch
// --------------------------------------------------------------------------------------------

void count_halt(port& p, u32 bit) {
  switch (bit) {
    case PORT_IS_TFES:
      ++p.counters.task_file_errors;
      break;
    case PORT_IS_HBFS:
      ++p.counters.host_bus_fatal;
      break;
    case PORT_IS_HBDS:
      ++p.counters.host_bus_data;
      break;
    case PORT_IS_IFS:
      ++p.counters.interface_fatal;
      break;
    case PORT_IS_OFS:
      ++p.counters.overflows;
      break;
    default:
      break;
  }
}

// The device aborted every queued command: they stay in PxSACT for software to see.
void device_queue_aborted(port& p) {
  p.counters.dropped_commands += p.queue.size();
  p.queue.clear();
  p.device_queue = 0;
}

void device_error(port& p, unsigned slot, const ata_result& r) {
  if (post_d2h(p, r, true)) halt(p, PORT_IS_TFES, slot);
}

ata_command decode_fis(const u8* f) {
  ata_command c;
  c.command = f[H2D_COMMAND];
  c.device = f[H2D_DEVICE];
  c.features = static_cast<u16>(f[H2D_FEATURES] | f[H2D_FEATURES_EXP] << 8);
  c.count = static_cast<u16>(f[H2D_COUNT] | f[H2D_COUNT_EXP] << 8);
  c.lba = static_cast<u64>(f[H2D_LBA0]) | static_cast<u64>(f[H2D_LBA1]) << 8 |
          static_cast<u64>(f[H2D_LBA2]) << 16 | static_cast<u64>(f[H2D_LBA3]) << 24 |
          static_cast<u64>(f[H2D_LBA4]) << 32 | static_cast<u64>(f[H2D_LBA5]) << 40;
  c.icc = f[H2D_ICC];
  c.control = f[H2D_CONTROL];
  return c;
}

void release_slot(port& p, unsigned slot) {
  p.ci &= ~(1u << slot);
  p.fetched &= ~(1u << slot);
}

void complete_slot(port& p, unsigned slot) {
  release_slot(p, slot);
  ++p.counters.completions;
}

// A device control FIS (C = 0): SRST set resets the device, SRST cleared lets it answer with its
// signature. The header's C bit lets the slot finish without a D2H FIS.
void device_control(port& p, unsigned slot, u8 control) {
  if (control & 0x04) {
    p.dev.ops->reset(p.dev.self);
    p.device_ready = false;
    p.tfd = ATA_STS_BSY;
  } else if (!p.device_ready) {
    post_signature(p);
  }
  complete_slot(p, slot);
}

void apply_plan(port& p, command& c, const ata_plan& plan) {
  const u64 now = clock_now_ns();
  c.hang = plan.hang;
  c.link_drop = plan.link_drop;
  if (plan.link_drop) {
    c.ready_ns = now;
    c.link_recover_ms = plan.delay_ms;
    return;
  }
  const u64 delay =
      static_cast<u64>(plan.delay_ms) * 1000000ull + static_cast<u64>(plan.delay_us) * 1000ull;
  if (!plan.serial) {
    c.ready_ns = std::max(now, plan.ready_at_ns) + delay;
    return;
  }
  // One command at a time: it starts when the one before it is served.
  c.ready_ns = std::max({now, plan.ready_at_ns, p.service_end_ns}) + delay;
  p.service_end_ns = c.ready_ns;
}

// A device that stays busy on a command it was sent: no answer (not even a queued command's
// acceptance), BSY in the task file, nothing more fetched; the slot stays in PxCI until the
// engine is stopped, and BSY until a COMRESET.
void hold_busy(port& p, command c, const ata_plan& plan) {
  apply_plan(p, c, plan);
  c.seq = ++p.seq;
  p.current = std::move(c);
  p.tfd |= ATA_STS_BSY;
}

void fetch(port& p, unsigned slot) {
  hba& h = *p.h;
  const u32 bit = 1u << slot;
  p.fetched |= bit;
  p.next_slot = (slot + 1) % AHCI_MAX_SLOTS;
  p.cmd = (p.cmd & ~PORT_CMD_CCS_MASK) | slot << PORT_CMD_CCS_SHIFT;
  ++p.counters.commands;

  command c;
  c.slot = slot;
  c.header = clb_addr(p) + static_cast<u64>(slot) * CMD_HEADER_SIZE;
  u8 hdr[CMD_HEADER_SIZE];
  if (h.bus.dma_read(h.bus.ctx, c.header, hdr, sizeof hdr) != 0) return halt(p, PORT_IS_HBFS, slot);
  c.dw0 = static_cast<u32>(le(hdr + CMDH_DW0, 4));
  const u64 ctba = (le(hdr + CMDH_CTBA, 4) & CMDH_CTBA_MASK) | le(hdr + CMDH_CTBAU, 4) << 32;
  u8 table[CMDT_PRDT];
  if (h.bus.dma_read(h.bus.ctx, ctba, table, sizeof table) != 0) return halt(p, PORT_IS_HBFS, slot);
  const u32 cfl = c.dw0 & CMDH_CFL_MASK;
  if (cfl < FIS_H2D_LEN / 4 || cfl > 16 || table[H2D_TYPE] != FIS_TYPE_REG_H2D) {
    p.serr |= SERR_ERR_P;
    return halt(p, PORT_IS_IFS, slot);
  }
  if (!(table[H2D_FLAGS] & FIS_H2D_C)) return device_control(p, slot, table[H2D_CONTROL]);
  c.cmd = decode_fis(table);
  std::memcpy(c.cmd.packet.data(), table + CMDT_ACMD, 16);
  const u32 prdtl = c.dw0 >> CMDH_PRDTL_SHIFT;
  if (prdtl) {
    std::vector<u8> raw(static_cast<size_t>(prdtl) * PRD_SIZE);
    if (h.bus.dma_read(h.bus.ctx, ctba + CMDT_PRDT, raw.data(), raw.size()) != 0)
      return halt(p, PORT_IS_HBFS, slot);
    c.prds.reserve(prdtl);
    for (u32 i = 0; i < prdtl; ++i) {
      const u8* e = raw.data() + static_cast<size_t>(i) * PRD_SIZE;
      const u64 addr = le(e + PRD_DBA, 4) | le(e + PRD_DBAU, 4) << 32;
      const u32 dw3 = static_cast<u32>(le(e + PRD_DW3, 4));
      // A data base with bit 0 set or an odd byte count is not a valid PRD entry.
      if ((addr & 1) || !(dw3 & 1)) return halt(p, PORT_IS_HBDS, slot);
      c.prds.push_back({addr, (dw3 & PRD_DBC_MASK) + 1, (dw3 & PRD_I) != 0});
    }
  }
  if (c.cmd.command == ATA_CMD_PACKET && !(c.dw0 & CMDH_A)) {
    // Without the A bit the HBA never sends the packet: the device gives up on the command.
    ata_result r;
    r.status = ATA_STS_GOOD | ATA_STS_ERR;
    r.error = ATA_ERR_ABRT;
    return device_error(p, slot, r);
  }

  const ata_queue_answer qa = p.dev.ops->queue(p.dev.self, c.cmd, slot);
  if (qa != ata_queue_answer::not_queued) {
    ++p.counters.ncq_commands;
    if (qa == ata_queue_answer::accepted && (!(p.sact & bit) || (p.device_queue & bit)))
      ++p.counters.protocol_errors;  // queued without PxSACT, or a tag the device still holds
    if (qa != ata_queue_answer::accepted || !(p.sact & bit) || (p.device_queue & bit)) {
      ata_result r;
      r.status = ATA_STS_GOOD | ATA_STS_ERR;
      r.error = ATA_ERR_ABRT;
      device_queue_aborted(p);
      return device_error(p, slot, r);
    }
    const ata_plan plan = p.dev.ops->plan(p.dev.self, c.cmd);
    if (plan.busy) return hold_busy(p, std::move(c), plan);
    // Acceptance: a register FIS without I clears BSY and releases the slot from PxCI.
    ata_result ok;
    ok.status = ATA_STS_GOOD;
    if (!post_d2h(p, ok, false)) return;
    release_slot(p, slot);  // completion is counted when its SDB arrives
    p.device_queue |= bit;
    c.queued = true;
    apply_plan(p, c, plan);
    c.seq = ++p.seq;
    p.queue.push_back(std::move(c));
    return;
  }
  if (p.device_queue) {
    ata_result r;
    p.dev.ops->ncq_violation(p.dev.self, &r);
    device_queue_aborted(p);
    return device_error(p, slot, r);
  }
  const ata_plan plan = p.dev.ops->plan(p.dev.self, c.cmd);
  if (plan.busy) return hold_busy(p, std::move(c), plan);
  apply_plan(p, c, plan);
  c.seq = ++p.seq;
  p.current = std::move(c);
  // The command FIS went out: the device is busy until its answer replaces the task file.
  p.tfd |= ATA_STS_BSY;
}

// ---- Execution
// ---------------------------------------------------------------------------------------

void finish(port& p, command& c, const ata_result& r, const xfer& x) {
  hba& h = *p.h;
  const u32 bit = 1u << c.slot;
  if (r.end == ata_end::transport) {
    if (r.xfer == ata_xfer_status::overflow) return halt(p, PORT_IS_OFS, c.slot);
    if (r.xfer == ata_xfer_status::bus_error) return halt(p, PORT_IS_HBFS, c.slot);
    ++p.counters.dropped_commands;
    return;
  }
  if (r.end == ata_end::hang) {
    c.hang = true;
    if (c.queued)
      p.queue.push_back(std::move(c));
    else
      p.current = std::move(c);
    return;
  }
  // PRDBC: bytes moved, written back into the command header.
  u8 prdbc[4];
  for (int i = 0; i < 4; ++i) prdbc[i] = static_cast<u8>(x.total >> (8 * i));
  if (h.bus.dma_write(h.bus.ctx, c.header + CMDH_PRDBC, prdbc, sizeof prdbc) != 0)
    return halt(p, PORT_IS_HBFS, c.slot);
  const bool error = (r.status & ATA_STS_ERR) != 0;
  if (c.queued) {
    if (error || r.ncq_abort_all) {
      ata_result e = r;
      p.device_queue &= ~bit;
      device_queue_aborted(p);
      if (!post_sdb(p, e, 0)) return;
      return halt(p, PORT_IS_TFES, c.slot);
    }
    if (!post_sdb(p, r, bit)) return;
    p.device_queue &= ~bit;
    ++p.counters.completions;
    return;
  }
  // A PIO command the device refuses ends with a register FIS alone, as no data phase began
  // (a PACKET command had its packet phase, which a PIO setup FIS opened).
  const bool pio = r.pio && (!error || r.d2h_after_pio);
  if (pio && !post_pio_setup(p, r, static_cast<u32>(x.total))) return;
  if ((!pio || r.d2h_after_pio || r.pio_out) && !post_d2h(p, r, true)) return;
  if (error) return halt(p, PORT_IS_TFES, c.slot);
  complete_slot(p, c.slot);
}

// Runs one command in the device with the lock dropped; `lk` holds p.mu on entry and exit.
void run(port& p, command c, std::unique_lock<std::mutex>& lk) {
  if (c.link_drop) {
    // The device goes quiet and the link falls; a rule with a delay lets it come back alone,
    // otherwise it stays down until a COMRESET.
    link_lost(p, link_state::dead);
    if (c.link_recover_ms) {
      p.link = link_state::training;
      p.link_up_ns = clock_now_ns() + static_cast<u64>(c.link_recover_ms) * 1000000ull;
    }
    return;
  }
  const u32 epoch = p.epoch;
  const ata_device dev = p.dev;
  xfer x{&p, epoch, &c.prds};
  const ata_data_path path{to_host, from_host, &x};
  ata_result r;
  p.busy_in_device = true;
  lk.unlock();
  dev.ops->execute(dev.self, c.cmd, c.slot, path, &r);
  lock_spinning(lk);
  p.busy_in_device = false;
  wake_up(&p.idle_wq);
  if (p.epoch != epoch) {
    ++p.counters.dropped_commands;
    return;
  }
  finish(p, c, r, x);
}

// Picks the next queued command the device completes, among those whose time has come.
std::deque<command>::iterator pick(port& p, u64 now, u64* deadline) {
  auto best = p.queue.end();
  std::vector<std::deque<command>::iterator> ready;
  for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
    if (it->hang) continue;
    if (it->ready_ns > now) {
      *deadline = *deadline ? std::min(*deadline, it->ready_ns) : it->ready_ns;
      continue;
    }
    ready.push_back(it);
  }
  if (ready.empty()) return best;
  switch (p.h->cfg.ncq_order) {
    case ahci_ncq_order::lba:
      return *std::min_element(ready.begin(), ready.end(),
                               [](auto a, auto b) { return a->cmd.lba < b->cmd.lba; });
    case ahci_ncq_order::issue:
      return ready.front();
    case ahci_ncq_order::reverse:
      return ready.back();
    case ahci_ncq_order::random:
      return ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(p.rng)];
  }
  return best;
}

// One unit of work; false when there is nothing to do before `deadline` (ns, 0 = none).
bool step(port& p, std::unique_lock<std::mutex>& lk, u64* deadline) {
  const u64 now = clock_now_ns();
  if (p.link == link_state::training) {
    if (now >= p.link_up_ns) {
      link_established(p);
      return true;
    }
    *deadline = p.link_up_ns;
    return false;
  }
  if (!(p.cmd & PORT_CMD_ST) || !(p.cmd & PORT_CMD_FRE) || p.halted || p.link != link_state::up ||
      !p.device_ready || !p.dev)
    return false;
  if (!p.dev.ops->powered(p.dev.self)) {
    link_lost(p, link_state::none);
    return true;
  }
  if (p.current) {
    if (p.current->hang) return false;
    if (p.current->ready_ns > now) {
      *deadline = p.current->ready_ns;
      return false;
    }
    command c = std::move(*p.current);
    p.current.reset();
    run(p, std::move(c), lk);
    return true;
  }
  const auto it = pick(p, now, deadline);
  if (it != p.queue.end()) {
    command c = std::move(*it);
    p.queue.erase(it);
    run(p, std::move(c), lk);
    return true;
  }
  const u32 waiting = p.ci & ~p.fetched;
  if (!waiting) return false;
  for (unsigned i = 0; i < AHCI_MAX_SLOTS; ++i) {
    const unsigned slot = (p.next_slot + i) % AHCI_MAX_SLOTS;
    if (waiting & (1u << slot)) {
      fetch(p, slot);
      return true;
    }
  }
  return false;
}

}  // namespace

bool post_fis(port& p, u32 offset, const u8* fis, size_t len) {
  hba& h = *p.h;
  if (!(p.cmd & PORT_CMD_FRE)) return true;  // nothing is received while FRE is clear
  if (h.bus.dma_write(h.bus.ctx, fb_addr(p) + offset, fis, len) == 0) return true;
  // The received-FIS area is not reachable: a host bus fatal error, at the current slot.
  halt(p, PORT_IS_HBFS, (p.cmd & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT);
  return false;
}

void halt(port& p, u32 is_bit, unsigned slot) {
  p.halted = true;
  p.cmd = (p.cmd & ~PORT_CMD_CCS_MASK) | slot << PORT_CMD_CCS_SHIFT;
  count_halt(p, is_bit);
  set_port_is(p, is_bit);
}

void drop_work(port& p) {
  ++p.epoch;
  // A piece of data still moving lands before the write that voided it returns.
  std::unique_lock<std::shared_mutex> landed(p.moving);
  if (p.current) ++p.counters.dropped_commands;
  p.current.reset();
  p.counters.dropped_commands += p.queue.size();
  p.queue.clear();
}

namespace {

// A controller sees its doorbell being rung without the host paying for it: an idle worker looks
// for a new kick for a short while before it sleeps, so that a driver issuing command after
// command does not have to wake it each time (the wake costs the writer more than the command).
// Past its first moments the look yields the processor between looks (poll_yielding): with a
// worker per port, eight spinning workers would otherwise keep the driver that rings the
// doorbells from running on a loaded host. The look lasts longer than the gap between two
// commands of a port that a driver keeps busy with small requests (tens of microseconds per port
// when one driver thread feeds eight of them): at 30 us a worker fell asleep between such
// commands and the driver paid a wake on almost every doorbell.
constexpr u64 KICK_POLL_NS = 200'000;

}  // namespace

int port_worker(void* arg) {
  port& p = *static_cast<port*>(arg);
  hba& h = *p.h;
  for (;;) {
    u64 deadline = 0;
    u64 seen = 0;
    bool did;
    {
      std::unique_lock<std::mutex> lk(p.mu, std::defer_lock);
      lock_spinning(lk);
      p.worker_idle = false;
      if (p.stop) break;
      seen = p.kicks;
      did = step(p, lk, &deadline);
    }
    irq_flush(h);
    if (did) continue;
    if (poll_yielding(KICK_POLL_NS, [&] {
          return p.kicks.load(std::memory_order_acquire) != seen ||
                 (deadline && clock_now_ns() >= deadline);
        }))
      continue;
    kwait_entry e;
    kwait_prepare(&p.wq, &e);
    bool again;
    {
      std::lock_guard<std::mutex> g(p.mu);
      again = p.stop || p.kicks != seen;
      // Set while queued on wq: a kick from now on wakes the sleep below, or makes it return.
      if (!again) p.worker_idle = true;
    }
    if (!again) kwait_sleep(&e, deadline);
    kwait_finish(&p.wq, &e);
  }
  return 0;
}

}  // namespace emu::ahci
