// AHCI register decoding and write rules, the interrupt condition, and link state (COMRESET,
// signature, staggered spin-up, hot plug). The command engine is ahci_engine.cpp.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ahci_internal.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "kernel/poll.h"
#include "kernel/time.h"

namespace emu {

struct ahci_hba : ahci::hba {};

namespace ahci {
namespace {

using namespace hw;

constexpr u32 TFD_NO_DEVICE = 0x7F;    // as the standard has it after COMRESET is asserted
constexpr u32 TFD_BUSY = ATA_STS_BSY;  // COMINIT seen, signature not yet received

u32 default_port_cmd(const hba& h) {
  u32 cmd = PORT_CMD_POD;  // no cold presence detection: the device is always powered
  if (!h.cfg.sss) cmd |= PORT_CMD_SUD;
  if (h.cfg.hot_plug) cmd |= PORT_CMD_HPCP;
  return cmd;
}

void stop_engine(port& p) {
  p.cmd &= ~(PORT_CMD_ST | PORT_CMD_CR | PORT_CMD_CCS_MASK);
  p.ci = 0;
  p.sact = 0;
  p.fetched = 0;
  p.device_queue = 0;
  p.halted = false;
  drop_work(p);
}

u32 negotiated_speed(const port& p) {
  const u32 limit = (p.sctl & SCTL_SPD_MASK) >> SCTL_SPD_SHIFT;
  return limit ? std::min<u32>(limit, p.h->cfg.speed_gen) : p.h->cfg.speed_gen;
}

bool spun_up(const port& p) { return !p.h->cfg.sss || (p.cmd & PORT_CMD_SUD); }

// ---- Port register writes ---------------------------------------------------------------------

void write_port_cmd(port& p, u32 v) {
  hba& h = *p.h;
  const u32 old = p.cmd;
  if (!(v & PORT_CMD_ST) && (old & PORT_CMD_ST)) stop_engine(p);
  if ((v & PORT_CMD_FRE) && !(old & PORT_CMD_FRE)) {
    p.cmd |= PORT_CMD_FRE | PORT_CMD_FR;
    if (p.sig_held) post_signature(p);
  } else if (!(v & PORT_CMD_FRE) && (old & PORT_CMD_FRE)) {
    if (p.cmd & PORT_CMD_ST) ++p.counters.protocol_errors;  // FIS reception off while running
    p.cmd &= ~(PORT_CMD_FRE | PORT_CMD_FR);
  }
  if ((v & PORT_CMD_ST) && !(old & PORT_CMD_ST)) {
    if (!(p.cmd & PORT_CMD_FRE)) ++p.counters.protocol_errors;  // the engine waits for FRE
    p.cmd |= PORT_CMD_ST | PORT_CMD_CR;
    p.next_slot = 0;
    p.halted = false;
    kick(p);
  }
  if (v & PORT_CMD_CLO) {
    if (p.cmd & PORT_CMD_ST)
      ++p.counters.protocol_errors;
    else
      p.tfd &= ~static_cast<u32>(ATA_STS_BSY | ATA_STS_DRQ);
  }
  if (h.cfg.sss) {
    if ((v & PORT_CMD_SUD) && !(old & PORT_CMD_SUD)) {
      p.cmd |= PORT_CMD_SUD;
      if (p.dev && p.link == link_state::none) link_start(p);
    } else if (!(v & PORT_CMD_SUD)) {
      p.cmd &= ~PORT_CMD_SUD;
    }
  }
  // Without CAP.SALP, ALPE and ASP are reserved; ICC requests for partial or slumber are
  // refused (the link stays active), so the field reads 0 again.
  const u32 plain = PORT_CMD_ATAPI | PORT_CMD_DLAE;
  if (v & (PORT_CMD_ALPE | PORT_CMD_ASP)) ++p.counters.protocol_errors;
  p.cmd = (p.cmd & ~plain) | (v & plain);
}

void write_port_sctl(port& p, u32 v) {
  const u32 old_det = p.sctl & SCTL_DET_MASK;
  p.sctl = v & SCTL_RW_MASK;
  const u32 det = p.sctl & SCTL_DET_MASK;
  if (det == old_det) return;
  if (det == SCTL_DET_COMRESET) {
    ++p.counters.comresets;
    if (p.cmd & PORT_CMD_ST) {
      // The standard leaves a COMRESET under a running engine undefined; the device forgets its
      // commands, so the model forgets them on the host side too and counts the slip.
      ++p.counters.comresets_while_running;
      p.ci = p.sact = p.fetched = p.device_queue = 0;
      p.halted = false;
    }
    const bool was_up = p.link == link_state::up;
    drop_work(p);
    p.link = link_state::reset;
    p.ssts = 0;
    p.tfd = TFD_NO_DEVICE;
    p.sig = SIG_NONE;
    p.sig_held = false;
    p.device_ready = false;
    if (was_up) {
      p.serr |= SERR_DIAG_N;
      update_irq(p, true);
    }
  } else if (det == SCTL_DET_NONE &&
             (old_det == SCTL_DET_COMRESET || old_det == SCTL_DET_OFFLINE)) {
    link_start(p);
  } else if (det == SCTL_DET_OFFLINE) {
    link_lost(p, link_state::offline);
    p.ssts = SSTS_DET_OFFLINE;
  }
}

void write_port(port& p, u32 reg, u32 v) {
  hba& h = *p.h;
  switch (reg) {
    case PORT_CLB:
      if (p.cmd & PORT_CMD_ST)
        ++p.counters.protocol_errors;
      else
        p.clb = v & PORT_CLB_MASK;
      break;
    case PORT_CLBU:
      if (p.cmd & PORT_CMD_ST)
        ++p.counters.protocol_errors;
      else if (h.cfg.s64a)
        p.clbu = v;
      else if (v)
        ++h.counters.ro_writes;
      break;
    case PORT_FB:
      if (p.cmd & PORT_CMD_FRE)
        ++p.counters.protocol_errors;
      else
        p.fb = v & PORT_FB_MASK;
      break;
    case PORT_FBU:
      if (p.cmd & PORT_CMD_FRE)
        ++p.counters.protocol_errors;
      else if (h.cfg.s64a)
        p.fbu = v;
      else if (v)
        ++h.counters.ro_writes;
      break;
    case PORT_IS:
      p.is &= ~(v & PORT_IS_RWC_MASK);
      update_irq(p, false);
      break;
    case PORT_IE:
      p.ie = v & PORT_IE_MASK;
      update_irq(p, false);
      break;
    case PORT_CMD:
      write_port_cmd(p, v);
      break;
    case PORT_SCTL:
      write_port_sctl(p, v);
      break;
    case PORT_SERR:
      p.serr &= ~(v & SERR_MASK);
      update_irq(p, false);
      break;
    case PORT_SACT:
      // Without CAP.SNCQ there is no queue to mark: the bits stay clear, so a queued command
      // issued anyway is refused for want of its PxSACT bit.
      if (!(p.cmd & PORT_CMD_ST) || !h.cfg.ncq)
        ++p.counters.protocol_errors;
      else
        p.sact |= v;
      break;
    case PORT_CI:
      if (!(p.cmd & PORT_CMD_ST)) {
        ++p.counters.protocol_errors;
      } else {
        p.ci |= v;
        // The doorbell of every command: its wake waits for the end of the write (write32).
        ++p.kicks;
        if (p.worker_idle) {
          p.worker_idle = false;
          p.wake_after_write = true;
        }
      }
      break;
    case PORT_SNTF:
      p.sntf &= ~(v & 0xFFFFu);
      break;
    default:
      ++h.counters.ro_writes;
      break;  // TFD, SIG, SSTS, reserved
  }
}

u32 read_port(const port& p, u32 reg) {
  switch (reg) {
    case PORT_CLB:
      return p.clb;
    case PORT_CLBU:
      return p.clbu;
    case PORT_FB:
      return p.fb;
    case PORT_FBU:
      return p.fbu;
    case PORT_IS:
      return port_is_effective(p);
    case PORT_IE:
      return p.ie;
    case PORT_CMD:
      return p.cmd;
    case PORT_TFD:
      return p.tfd;
    case PORT_SIG:
      return p.sig;
    case PORT_SSTS:
      return p.ssts;
    case PORT_SCTL:
      return p.sctl;
    case PORT_SERR:
      return p.serr;
    case PORT_SACT:
      return p.sact;
    case PORT_CI:
      return p.ci;
    case PORT_SNTF:
      return p.sntf;
    default:
      return 0;
  }
}

// ---- HBA registers ------------------------------------------------------------------------------

// The interrupt condition from GHC.IE and IS (h.mu held). `rose`: the ports whose IS bit went
// from 0 to 1, which is what sends a new message (on each port's own vector where there are
// several); further causes on a port whose IS bit software has not yet cleared ride on the message
// already sent. When the condition itself comes on, every port in it asks.
void update_hba_irq(hba& h, u32 rose) {
  const u32 in = h.is_latched | h.port_pending;
  const bool want = (h.ghc & GHC_IE) && in != 0;
  const u32 ask = want ? (h.irq_want ? rose : in) : 0;
  h.irq_message_ports |= ask;
  if (want != h.irq_want || ask) h.irq_dirty.store(true);
  h.irq_want = want;
}

// Called with no lock held: the HBA's part under h.mu, then each port under its own lock.
void hba_reset(hba& h) {
  ++h.counters.hba_resets;
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.ghc = h.cfg.sam ? GHC_AE : 0;
    h.is_latched = 0;
    update_hba_irq(h, 0);
  }
  for (auto& pp : h.ports) {
    port& p = *pp;
    std::lock_guard<std::mutex> g(p.mu);
    stop_engine(p);
    p.is = p.ie = p.serr = p.sntf = p.sctl = 0;
    p.cmd = default_port_cmd(h);
    p.tfd = TFD_NO_DEVICE;
    p.sig = SIG_NONE;
    p.ssts = 0;
    p.sig_held = false;
    p.device_ready = false;
    p.link = link_state::none;
    if (p.dev && spun_up(p)) link_start(p);
    update_irq(p, false);
  }
}

void write_hba(hba& h, u32 reg, u32 v) {
  if (reg == HBA_GHC && (v & GHC_HR)) return hba_reset(h);
  spinning_guard<std::mutex> g(h.mu);
  switch (reg) {
    case HBA_GHC:
      h.ghc = (h.ghc & ~GHC_IE) | (v & GHC_IE);
      if (!h.cfg.sam) h.ghc = (h.ghc & ~GHC_AE) | (v & GHC_AE);
      update_hba_irq(h, 0);
      break;
    case HBA_IS:
      // Level-like: a port that still has an enabled cause keeps its bit and asks again.
      h.is_latched = (h.is_latched & ~v) | (h.port_pending & v);
      update_hba_irq(h, h.port_pending & v);
      break;
    case HBA_PI:
      if (h.cfg.pi_write_once && !h.pi_written) {
        h.pi = v & (h.cfg.ports == 32 ? ~0u : (1u << h.cfg.ports) - 1);
        h.pi_written = true;
      } else {
        ++h.counters.ro_writes;
      }
      break;
    default:
      ++h.counters.ro_writes;
      break;
  }
}

u32 read_hba(hba& h, u32 reg) {
  spinning_guard<std::mutex> g(h.mu);
  switch (reg) {
    case HBA_CAP:
      return h.cap;
    case HBA_GHC:
      return h.ghc;
    case HBA_IS:
      return h.is_latched | h.port_pending;
    case HBA_PI:
      return h.pi;
    case HBA_VS:
      return VS_AHCI_1_3;
    case HBA_CAP2:
      return h.cap2;
    default:
      return 0;
  }
}

u64 block_size(const hba& h) { return ahci_port_base(h.cfg.ports); }

u32 read32(hba& h, u32 off) {
  if (off < HBA_PORT_BASE) return read_hba(h, off);
  return read_port(*h.ports[(off - HBA_PORT_BASE) / HBA_PORT_STRIDE],
                   (off - HBA_PORT_BASE) % HBA_PORT_STRIDE);
}

void write32(hba& h, u32 off, u32 v) {
  if (off < HBA_PORT_BASE) return write_hba(h, off, v);
  port& p = *h.ports[(off - HBA_PORT_BASE) / HBA_PORT_STRIDE];
  bool wake;
  {
    spinning_guard<std::mutex> g(p.mu);
    write_port(p, (off - HBA_PORT_BASE) % HBA_PORT_STRIDE, v);
    wake = std::exchange(p.wake_after_write, false);
  }
  if (wake) wake_up(&p.wq);
}

}  // namespace

// ---- Shared with the engine
// ------------------------------------------------------------------------

u32 port_is_effective(const port& p) {
  u32 v = p.is & ~PORT_IS_RO_MASK;
  if (p.serr & SERR_DIAG_X) v |= PORT_IS_PCS;
  if (p.serr & SERR_DIAG_N) v |= PORT_IS_PRCS;
  return v;
}

void update_irq(port& p, bool event) {
  hba& h = *p.h;
  const u32 bit = 1u << p.index;
  const bool pending = (port_is_effective(p) & p.ie) != 0;
  // Nothing changes for the HBA while the port's share stays as it is and its IS bit is already
  // latched, the usual case for completions that follow one another before software looks: a
  // write to IS that clears the bit meanwhile latches it again itself, as the cause remains.
  if (pending == p.irq_pending_shown && (!event || !pending || (h.is_latched.load() & bit))) return;
  spinning_guard<std::mutex> g(h.mu);
  p.irq_pending_shown = pending;
  h.port_pending = pending ? h.port_pending | bit : h.port_pending & ~bit;
  const bool rises = event && pending && !(h.is_latched & bit);
  if (rises) h.is_latched |= bit;
  update_hba_irq(h, rises ? bit : 0);
}

void irq_flush(hba& h) {
  // Whoever changes the condition flushes after it, so a clean flag means nothing to deliver. A
  // thread that finds another delivering does not wait for it (a doorbell write would otherwise
  // wait for a completion's interrupt): the one delivering looks at the flag again once it is done,
  // and the flag and the mark are each other's fence, so either it sees the change or the change's
  // writer gets the mark and delivers. A handler that writes a register from inside the delivery
  // leaves its change to the loop in the same way.
  while (h.irq_dirty.load()) {
    if (h.irq_flushing.exchange(true)) return;
    bool want;
    u32 ports;
    {
      spinning_guard<std::mutex> g(h.mu);
      h.irq_dirty.store(false);
      want = h.irq_want;
      ports = h.irq_message_ports;
      h.irq_message_ports = 0;
      if (want != h.irq_line_out) ++h.counters.irq_line_changes;
      if (ports) ++h.counters.irq_messages;
    }
    if (want != h.irq_line_out || ports) {
      // Recorded before the call: a handler that runs inside it may flush again.
      h.irq_line_out = want;
      if (h.bus.interrupt) h.bus.interrupt(h.bus.ctx, want, ports);
    }
    h.irq_flushing.store(false);
  }
}

void set_port_is(port& p, u32 bits) {
  p.is |= bits;
  update_irq(p, true);
}

void kick(port& p) {
  ++p.kicks;
  if (!p.worker_idle) return;  // a running worker sees the new kick count before it sleeps
  p.worker_idle = false;
  wake_up(&p.wq);
}

void post_signature(port& p) {
  if (!(p.cmd & PORT_CMD_FRE)) {
    p.sig_held = true;  // delivered when software enables FIS reception
    return;
  }
  p.sig_held = false;
  const u32 sig = p.dev.ops->signature(p.dev.self);
  const u8 status = sig == SIG_ATAPI ? 0x00 : ATA_STS_GOOD;
  u8 fis[20] = {};
  fis[D2H_TYPE] = FIS_TYPE_REG_D2H;
  fis[D2H_STATUS] = status;
  fis[D2H_ERROR] = 0x01;  // diagnostic: no error
  fis[D2H_COUNT] = static_cast<u8>(sig);
  fis[D2H_LBA0] = static_cast<u8>(sig >> 8);
  fis[D2H_LBA1] = static_cast<u8>(sig >> 16);
  fis[D2H_LBA2] = static_cast<u8>(sig >> 24);
  post_fis(p, RFIS_RFIS, fis, sizeof fis);
  p.sig = sig;
  p.tfd = 0x0100u | status;
  p.device_ready = true;
  kick(p);
}

void link_established(port& p) {
  p.link = link_state::up;
  p.ssts = SSTS_DET_ESTABLISHED | negotiated_speed(p) << SSTS_SPD_SHIFT | SSTS_IPM_ACTIVE;
  p.serr |= SERR_DIAG_N | SERR_DIAG_X;  // COMINIT seen, PhyRdy changed
  ++p.counters.link_ups;
  p.tfd = TFD_BUSY;
  p.device_ready = false;
  p.dev.ops->reset(p.dev.self);
  if (p.dev.ops->ready_after_reset(p.dev.self)) post_signature(p);
  update_irq(p, true);
  kick(p);
}

void link_start(port& p) {
  if (!p.dev || !p.dev.ops->powered(p.dev.self)) {
    p.link = link_state::none;
    p.ssts = 0;
    return;
  }
  if (!p.dev.ops->link_trainable(p.dev.self)) {
    p.link = link_state::dead;
    p.ssts = SSTS_DET_PRESENT;
    return;
  }
  if (p.h->cfg.link_up_ms == 0) return link_established(p);
  p.link = link_state::training;
  p.link_up_ns = clock_now_ns() + static_cast<u64>(p.h->cfg.link_up_ms) * 1000000ull;
  kick(p);
}

void link_lost(port& p, link_state to) {
  const bool was_up = p.link == link_state::up || p.link == link_state::training;
  drop_work(p);
  p.link = to;
  p.ssts = to == link_state::dead ? SSTS_DET_PRESENT : 0;
  p.tfd = TFD_NO_DEVICE;
  p.device_ready = false;
  p.sig_held = false;
  if (was_up) {
    ++p.counters.link_downs;
    p.serr |= SERR_DIAG_N;
    update_irq(p, true);
  }
}

}  // namespace ahci

// ---- Public API ---------------------------------------------------------------------------------

using namespace hw;

void ahci_hba_deleter::operator()(ahci_hba* h) const {
  for (auto& p : h->ports) {
    {
      std::lock_guard<std::mutex> g(p->mu);
      p->stop = true;
      ahci::kick(*p);
    }
    if (p->worker) kthread_stop(p->worker);
  }
  delete h;
}

ahci_hba_ptr ahci_hba_create(const ahci_hba_config& cfg, const ahci_host_bus& bus,
                             std::string* error) {
  if (cfg.ports < 1 || cfg.ports > AHCI_MAX_PORTS) {
    *error = "an AHCI controller has 1 to 32 ports";
    return nullptr;
  }
  if (cfg.speed_gen < 1 || cfg.speed_gen > 3) {
    *error = "interface speed generation must be 1, 2 or 3";
    return nullptr;
  }
  ahci_hba_ptr h(new ahci_hba);
  h->cfg = cfg;
  h->bus = bus;
  // The link always stays active (PxSSTS.IPM 1): no partial, slumber or aggressive link power
  // management is advertised, since none is modelled.
  h->cap = (cfg.ports - 1) | (31u << CAP_NCS_SHIFT) | CAP_PMD | CAP_SCLO | CAP_SSNTF |
           cfg.speed_gen << CAP_ISS_SHIFT;
  if (cfg.ems) h->cap |= CAP_EMS;
  if (cfg.sam) h->cap |= CAP_SAM;
  if (cfg.sss) h->cap |= CAP_SSS;
  if (cfg.ncq) h->cap |= CAP_SNCQ;
  if (cfg.s64a) h->cap |= CAP_S64A;
  const u32 all = cfg.ports == 32 ? ~0u : (1u << cfg.ports) - 1;
  h->pi = cfg.pi_write_once ? 0 : (cfg.pi ? cfg.pi & all : all);
  h->ghc = cfg.sam ? GHC_AE : 0;
  for (unsigned i = 0; i < cfg.ports; ++i) {
    auto p = std::make_unique<ahci::port>();
    p->h = h.get();
    p->index = i;
    p->implemented = true;
    p->cmd = ahci::default_port_cmd(*h);
    p->rng.seed(cfg.seed + i);
    init_waitqueue_head(&p->wq);
    init_waitqueue_head(&p->idle_wq);
    h->ports.push_back(std::move(p));
  }
  for (auto& p : h->ports) {
    p->worker = kthread_run(ahci::port_worker, p.get(), "ahci-p%u", p->index);
    if (!p->worker) {
      *error = "cannot start AHCI port worker";
      return nullptr;
    }
  }
  return h;
}

u64 ahci_hba_read(ahci_hba* h, u64 offset, unsigned width) {
  const u64 size = ahci::block_size(*h);
  if ((width != 1 && width != 2 && width != 4 && width != 8) || offset % width ||
      offset + width > size) {
    ++h->counters.bad_accesses;
    return ~0ull >> (64 - 8 * std::min(width, 8u));
  }
  const u32 dw = static_cast<u32>(offset & ~3ull);
  if (width == 8) return ahci::read32(*h, dw) | static_cast<u64>(ahci::read32(*h, dw + 4)) << 32;
  const u32 v = ahci::read32(*h, dw) >> (8 * (offset & 3));
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void ahci_hba_write(ahci_hba* h, u64 offset, u64 value, unsigned width) {
  // Registers take whole dwords; narrower writes would half-apply write-1-to-clear rules.
  if ((width != 4 && width != 8) || offset % width || offset + width > ahci::block_size(*h)) {
    ++h->counters.bad_accesses;
    return;
  }
  ahci::write32(*h, static_cast<u32>(offset), static_cast<u32>(value));
  if (width == 8) ahci::write32(*h, static_cast<u32>(offset + 4), static_cast<u32>(value >> 32));
  ahci::irq_flush(*h);
}

bool ahci_port_attach(ahci_hba* h, unsigned port, ata_device dev) {
  if (port >= h->ports.size() || !dev) return false;
  {
    ahci::port& p = *h->ports[port];
    std::lock_guard<std::mutex> g(p.mu);
    if (p.dev) return false;
    p.dev = dev;
    ++p.counters.hot_inserts;
    if (ahci::spun_up(p)) ahci::link_start(p);
  }
  ahci::irq_flush(*h);
  return true;
}

void ahci_port_detach(ahci_hba* h, unsigned port) {
  if (port >= h->ports.size()) return;
  ahci::port& p = *h->ports[port];
  {
    std::lock_guard<std::mutex> g(p.mu);
    if (!p.dev) return;
    ++p.counters.hot_removals;
    ahci::link_lost(p, ahci::link_state::none);
  }
  ahci::irq_flush(*h);
  // The worker may still be inside a device operation that began before the pull.
  wait_event(p.idle_wq, [&] {
    std::lock_guard<std::mutex> g(p.mu);
    if (p.busy_in_device) return false;
    p.dev = {};
    return true;
  });
}

void ahci_port_set_power(ahci_hba* h, unsigned port, bool on) {
  if (port >= h->ports.size()) return;
  {
    ahci::port& p = *h->ports[port];
    std::lock_guard<std::mutex> g(p.mu);
    if (!p.dev) return;
    p.dev.ops->set_power(p.dev.self, on);
    if (on) {
      if (ahci::spun_up(p)) ahci::link_start(p);
    } else {
      ahci::link_lost(p, ahci::link_state::none);
    }
  }
  ahci::irq_flush(*h);
}

ahci_port_counters ahci_port_get_counters(ahci_hba* h, unsigned port) {
  if (port >= h->ports.size()) return {};
  std::lock_guard<std::mutex> g(h->ports[port]->mu);
  return h->ports[port]->counters;
}

ahci_hba_counters ahci_hba_get_counters(ahci_hba* h) {
  const ahci::hba_counters& c = h->counters;
  return {c.bad_accesses.load(), c.ro_writes.load(), c.hba_resets.load(), c.irq_messages.load(),
          c.irq_line_changes.load()};
}

unsigned ahci_hba_port_count(const ahci_hba* h) { return h->cfg.ports; }

}  // namespace emu
