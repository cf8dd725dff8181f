// Interrupts: descriptors per interrupt number, handlers, interrupt threads, MSI and MSI-X
// vectors, level INTx lines, and what device models raise.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include "bus_core.h"
#include "core.h"
#include "kernel/errno.h"
#include "kernel/irq.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/poll.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace {

constexpr unsigned FIRST_MSI_IRQ = 64;
constexpr unsigned MAX_IRQ = 4096;
// A level line that stays asserted while no handler claims it this many times in a row is shut
// off, as a kernel does with a screaming interrupt.
constexpr unsigned UNHANDLED_LIMIT = 1000;
// How long the interrupt thread looks for the next interrupt before it sleeps: a device that
// interrupts at a high rate is served without a thread wake per interrupt, as a kernel polls a
// busy device instead of taking each of its interrupts. Past its first moments the look gives
// the processor up between looks (poll_yielding), so the threads that raise the next interrupt
// are not kept waiting for a processor by the thread waiting for it.
constexpr u64 IRQ_POLL_NS = 30'000;

struct irq_action {
  irq_handler_t handler;
  unsigned long flags;
  std::string name;
  void* dev_id;
  kmodule* owner;
};

enum class irq_kind { legacy, msi, msix };

struct irq_desc {
  unsigned irq = 0;
  irq_kind kind = irq_kind::legacy;
  pci_function* fn = nullptr;  // MSI / MSI-X: the function while attached
  // Under the interrupt lock:
  std::vector<irq_action> actions;
  bool pending = false;  // an edge message waits for delivery
  // Messages and line assertions so far (written under the lock): the interrupt thread's poll
  // reads it without, and irq_get_stats reports it as `raised`.
  std::atomic<u64> raised{0};
  int level_sources = 0;  // functions asserting this line (legacy only)
  int line_users = 0;     // functions wired to this line (legacy only)
  bool attached = true;   // MSI / MSI-X: the vector still belongs to its function
  int disable_depth = 0;
  bool kernel_disabled = false;
  bool running = false;
  bool stop = false;
  unsigned unhandled_streak = 0;
  irq_stats stats{};
  kthread* thread = nullptr;
  wait_queue_head wq{};    // the interrupt thread sleeps here
  wait_queue_head idle{};  // synchronize_irq sleeps here
};

struct irq_state {
  std::mutex m;
  std::map<unsigned, std::shared_ptr<irq_desc>> descs;
  unsigned inject_skip = 0;
  unsigned inject_count = 0;
};

irq_state& I() {
  static auto* s = new irq_state;
  return *s;
}

// Whether the thread has something to deliver; under the interrupt lock.
bool deliverable_locked(const irq_desc& d) {
  if (d.disable_depth > 0 || d.actions.empty()) return false;
  return d.pending || d.level_sources > 0;
}

// Runs what the handlers deferred to the interrupt's exit, and what that work deferred in turn.
void run_irq_exit_work(std::vector<std::pair<void (*)(void*), void*>>& work) {
  for (size_t i = 0; i < work.size(); ++i) {
    const auto [fn, arg] = work[i];
    fn(arg);
  }
  work.clear();
}

int irq_thread(void* arg) {
  auto* d = static_cast<irq_desc*>(arg);
  current_set_interrupt_context(true);
  std::vector<std::pair<void (*)(void*), void*>> exit_work;
  u64 seen = 0;
  for (;;) {
    (void)poll_yielding(IRQ_POLL_NS,
                        [&] { return d->raised.load(std::memory_order_acquire) != seen; });
    wait_event(d->wq, [d] {
      std::lock_guard<std::mutex> g(I().m);
      return d->stop || deliverable_locked(*d);
    });
    std::vector<irq_action> chain;
    {
      std::lock_guard<std::mutex> g(I().m);
      if (d->stop) break;
      if (!deliverable_locked(*d)) continue;
      d->pending = false;
      d->running = true;
      seen = d->raised.load(std::memory_order_relaxed);
      chain = d->actions;
    }
    bool handled = false;
    kcore::self().irq_exit_work = &exit_work;
    for (const irq_action& a : chain) {
      const bool off = (a.flags & IRQF_DISABLED) != 0;
      unsigned long flags = 0;
      if (off) flags = local_irq_save();
      handled |= a.handler(static_cast<int>(d->irq), a.dev_id) == IRQ_HANDLED;
      if (off) local_irq_restore(flags);
    }
    bool screaming = false;
    {
      std::lock_guard<std::mutex> g(I().m);
      d->running = false;
      ++d->stats.delivered;
      if (handled) {
        ++d->stats.handled;
        d->unhandled_streak = 0;
      } else {
        ++d->stats.unhandled;
        if (d->level_sources > 0 && ++d->unhandled_streak >= UNHANDLED_LIMIT &&
            !d->kernel_disabled) {
          d->kernel_disabled = true;
          d->stats.disabled_by_kernel = true;
          ++d->disable_depth;
          screaming = true;
        }
      }
    }
    if (screaming) printk(KERN_ERR "irq %u: nobody cared, disabling it\n", d->irq);
    wake_up(&d->idle);
    run_irq_exit_work(exit_work);
    kcore::self().irq_exit_work = nullptr;
  }
  return 0;
}

}  // namespace

bool kcore::defer_to_irq_exit(void (*fn)(void*), void* arg) {
  auto* work = kcore::self().irq_exit_work;
  if (!work || !fn) return false;
  work->emplace_back(fn, arg);
  return true;
}

namespace {

// Wakes the interrupt thread; under the interrupt lock, so the descriptor cannot go away.
void kick_locked(irq_desc& d) {
  if (d.thread && deliverable_locked(d)) wake_up(&d.wq);
}

irq_desc* desc_locked(unsigned irq) {
  auto it = I().descs.find(irq);
  return it == I().descs.end() ? nullptr : it->second.get();
}

unsigned alloc_irq_locked(irq_kind kind, pci_function* fn) {
  for (unsigned n = FIRST_MSI_IRQ; n < MAX_IRQ; ++n)
    if (!I().descs.count(n)) {
      auto d = std::make_shared<irq_desc>();
      d->irq = n;
      d->kind = kind;
      d->fn = fn;
      I().descs[n] = std::move(d);
      return n;
    }
  return 0;
}

bool unused_locked(const irq_desc& d) {
  if (!d.actions.empty()) return false;
  return d.kind == irq_kind::legacy ? d.line_users == 0 : !d.attached;
}

// Takes a descriptor that nothing uses off the table and stops its thread. Called without the
// interrupt lock.
void retire(unsigned irq) {
  std::shared_ptr<irq_desc> d;
  {
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().descs.find(irq);
    if (it == I().descs.end() || !unused_locked(*it->second)) return;
    d = std::move(it->second);
    I().descs.erase(it);
    d->stop = true;
    if (d->thread) wake_up(&d->wq);
  }
  if (d->thread) kthread_stop(d->thread);
}

// Detaches a function's MSI / MSI-X vectors; a vector that still has handlers stays until the
// last free_irq. Under the interrupt lock; answers the numbers to retire.
std::vector<unsigned> release_vectors_locked(pci_function* fn) {
  std::vector<unsigned> out;
  auto drop = [&](unsigned irq) {
    irq_desc* d = desc_locked(irq);
    if (!d) return;
    d->attached = false;
    d->fn = nullptr;
    d->pending = false;
    if (!d->actions.empty())
      printk(KERN_WARNING "pci %s: interrupt %u disabled while handler %s is still registered\n",
             fn->name.c_str(), irq, d->actions.front().name.c_str());
    out.push_back(irq);
  };
  for (unsigned irq : fn->msix_irq) drop(irq);
  fn->msix_irq.clear();
  if (fn->msi_irq) drop(fn->msi_irq);
  fn->msi_irq = 0;
  fn->msi_owner = nullptr;
  fn->dev.msix_enabled = false;
  if (fn->dev.msi_enabled) fn->dev.irq = fn->intx_line;
  fn->dev.msi_enabled = false;
  return out;
}

unsigned cap_of(pci_function* fn, u8 id) {
  return static_cast<unsigned>(pci_find_capability(&fn->dev, id));
}

void set_cap_flag(pci_function* fn, u8 id, u16 bit, bool on) {
  const unsigned at = cap_of(fn, id);
  if (!at) return;
  std::lock_guard<std::mutex> g(kbus::bus_lock());
  u16 v = static_cast<u16>(fn->config[at + 2] | fn->config[at + 3] << 8);
  v = on ? (v | bit) : (v & ~bit);
  fn->config[at + 2] = static_cast<u8>(v);
  fn->config[at + 3] = static_cast<u8>(v >> 8);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<std::pair<unsigned, void*>> handlers;
  std::vector<pci_function*> vectors;
  {
    std::lock_guard<std::mutex> g(I().m);
    for (auto& [n, d] : I().descs) {
      for (const irq_action& a : d->actions)
        if (a.owner == owner) {
          out->push_back("interrupt handler " + a.name + " on irq " + std::to_string(n));
          handlers.emplace_back(n, a.dev_id);
        }
      if (d->fn && d->fn->msi_owner == owner &&
          std::find(vectors.begin(), vectors.end(), d->fn) == vectors.end()) {
        out->push_back(std::string(d->fn->dev.msix_enabled ? "MSI-X" : "MSI") + " vectors of " +
                       d->fn->name);
        vectors.push_back(d->fn);
      }
    }
  }
  if (!reclaim) return;
  for (auto [n, cookie] : handlers) free_irq(n, cookie);
  for (pci_function* fn : vectors) kbus::irq_release_vectors(fn);
}

}  // namespace

namespace kbus {

void irq_function_added(pci_function* fn) {
  if (!fn->desc.intx) return;
  std::lock_guard<std::mutex> g(I().m);
  irq_desc* d = desc_locked(fn->intx_line);
  if (!d) {
    auto nd = std::make_shared<irq_desc>();
    nd->irq = fn->intx_line;
    d = nd.get();
    I().descs[fn->intx_line] = std::move(nd);
  }
  ++d->line_users;
}

void irq_function_removed(pci_function* fn) {
  std::vector<unsigned> retired;
  {
    std::lock_guard<std::mutex> g(I().m);
    retired = release_vectors_locked(fn);
    if (fn->desc.intx)
      if (irq_desc* d = desc_locked(fn->intx_line)) {
        if (fn->intx_asserted) --d->level_sources;
        fn->intx_asserted = false;
        --d->line_users;
        retired.push_back(fn->intx_line);
      }
  }
  for (unsigned n : retired) retire(n);
}

void irq_release_vectors(pci_function* fn) {
  std::vector<unsigned> retired;
  {
    std::lock_guard<std::mutex> g(I().m);
    retired = release_vectors_locked(fn);
  }
  for (unsigned n : retired) retire(n);
}

}  // namespace kbus

// ---- device side ------------------------------------------------------------------------------

void pci_irq_raise(pci_function* fn, unsigned vector) {
  if (!fn || fn->removed.load()) return;
  std::lock_guard<std::mutex> g(I().m);
  unsigned irq = 0;
  if (fn->dev.msix_enabled) {
    if (vector < fn->msix_irq.size()) irq = fn->msix_irq[vector];
  } else if (fn->dev.msi_enabled) {
    if (vector == 0) irq = fn->msi_irq;
  }
  irq_desc* d = irq ? desc_locked(irq) : nullptr;
  if (!d) return;  // not enabled: the message goes nowhere, as on a bus without a target
  d->pending = true;
  d->raised.fetch_add(1, std::memory_order_release);
  kick_locked(*d);
}

unsigned pci_msix_entries_live(pci_function* fn) {
  if (!fn || fn->removed.load()) return 0;
  std::lock_guard<std::mutex> g(I().m);
  unsigned n = 0;
  while (n < fn->msix_irq.size() && fn->msix_irq[n] != 0) ++n;
  return n;
}

void pci_intx_set(pci_function* fn, bool asserted) {
  if (!fn || fn->removed.load() || !fn->desc.intx) return;
  std::lock_guard<std::mutex> g(I().m);
  if (fn->intx_asserted == asserted) return;
  fn->intx_asserted = asserted;
  irq_desc* d = desc_locked(fn->intx_line);
  if (!d) return;
  d->level_sources += asserted ? 1 : -1;
  if (asserted) {
    d->raised.fetch_add(1, std::memory_order_release);
    kick_locked(*d);
  }
}

// ---- host side --------------------------------------------------------------------------------

int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id) {
  if (!handler) return -EINVAL;
  if ((flags & IRQF_SHARED) && !dev_id) return -EINVAL;
  kthread* start = nullptr;
  {
    std::lock_guard<std::mutex> g(I().m);
    if (I().inject_skip > 0) {
      --I().inject_skip;
    } else if (I().inject_count > 0) {
      --I().inject_count;
      return -EBUSY;
    }
    irq_desc* d = desc_locked(irq);
    if (!d || (d->kind != irq_kind::legacy && !d->attached)) return -EINVAL;
    if (!d->actions.empty()) {
      const bool all_share =
          (flags & IRQF_SHARED) &&
          std::all_of(d->actions.begin(), d->actions.end(),
                      [](const irq_action& a) { return (a.flags & IRQF_SHARED) != 0; });
      if (!all_share) return -EBUSY;
    }
    for (const irq_action& a : d->actions)
      if (a.dev_id == dev_id) return -EBUSY;
    d->actions.push_back({handler, flags, name ? name : "", dev_id,
                          kcore::owner_of_code(reinterpret_cast<const void*>(handler))});
    if (!d->thread) {
      d->thread = kthread_create(irq_thread, d, "irq/%u-%s", irq, name ? name : "");
      start = d->thread;
    }
    if (!start) kick_locked(*d);
  }
  if (start) wake_up_process(start);
  return 0;
}

void free_irq(unsigned irq, void* dev_id) {
  bool own_thread = false;
  {
    std::lock_guard<std::mutex> g(I().m);
    irq_desc* d = desc_locked(irq);
    if (!d) {
      printk(KERN_WARNING "free_irq: interrupt %u does not exist\n", irq);
      return;
    }
    auto it = std::find_if(d->actions.begin(), d->actions.end(),
                           [&](const irq_action& a) { return a.dev_id == dev_id; });
    if (it == d->actions.end()) {
      printk(KERN_WARNING "free_irq: no handler with cookie %p on interrupt %u\n", dev_id, irq);
      return;
    }
    d->actions.erase(it);
    own_thread = d->thread && d->thread == current_thread();
  }
  if (own_thread) {
    printk(KERN_ERR "BUG: free_irq(%u) called from its own handler\n", irq);
    return;
  }
  // A handler already started finishes before the caller frees what it uses.
  synchronize_irq(irq);
  retire(irq);
}

void disable_irq_nosync(unsigned irq) {
  std::lock_guard<std::mutex> g(I().m);
  if (irq_desc* d = desc_locked(irq)) ++d->disable_depth;
}

void disable_irq(unsigned irq) {
  disable_irq_nosync(irq);
  synchronize_irq(irq);
}

void enable_irq(unsigned irq) {
  std::lock_guard<std::mutex> g(I().m);
  irq_desc* d = desc_locked(irq);
  if (!d) return;
  if (d->disable_depth == 0) {
    printk(KERN_WARNING "enable_irq: unbalanced enable of interrupt %u\n", irq);
    return;
  }
  if (--d->disable_depth == 0) kick_locked(*d);
}

void synchronize_irq(unsigned irq) {
  std::shared_ptr<irq_desc> d;
  {
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().descs.find(irq);
    if (it == I().descs.end() || it->second->thread == current_thread()) return;
    d = it->second;
  }
  wait_event(d->idle, [&d] {
    std::lock_guard<std::mutex> g(I().m);
    return !d->running;
  });
}

int pci_enable_msix(pci_dev* dev, msix_entry* entries, int nvec) {
  if (!dev || !dev->fn || dev->fn->removed.load() || !entries || nvec < 1) return -EINVAL;
  pci_function* fn = dev->fn;
  const unsigned table = fn->desc.msix_vectors;
  if (!table || !cap_of(fn, PCI_CAP_ID_MSIX)) return -EINVAL;
  int available;
  {
    std::lock_guard<std::mutex> g(kbus::bus_lock());
    available = fn->faults.msix_available < 0
                    ? static_cast<int>(table)
                    : std::min<int>(fn->faults.msix_available, static_cast<int>(table));
  }
  std::vector<bool> seen(table, false);
  for (int i = 0; i < nvec; ++i) {
    if (entries[i].entry >= table || seen[entries[i].entry]) return -EINVAL;
    seen[entries[i].entry] = true;
  }
  {
    std::lock_guard<std::mutex> g(I().m);
    if (dev->msix_enabled || dev->msi_enabled) return -EINVAL;
    if (available <= 0) return -ENOSPC;
    if (nvec > available) return available;
    fn->msix_irq.assign(table, 0);
    for (int i = 0; i < nvec; ++i) {
      const unsigned n = alloc_irq_locked(irq_kind::msix, fn);
      if (!n) {
        auto undo = release_vectors_locked(fn);
        for (unsigned u : undo) I().descs.erase(u);
        return -ENOSPC;
      }
      fn->msix_irq[entries[i].entry] = n;
      entries[i].vector = static_cast<u16>(n);
    }
    fn->msi_owner = kcore::owner_of_code(__builtin_return_address(0));
    dev->msix_enabled = true;
  }
  set_cap_flag(fn, PCI_CAP_ID_MSIX, PCI_MSIX_FLAGS_ENABLE, true);
  return 0;
}

void pci_disable_msix(pci_dev* dev) {
  if (!dev || !dev->fn || !dev->msix_enabled) return;
  kbus::irq_release_vectors(dev->fn);
  set_cap_flag(dev->fn, PCI_CAP_ID_MSIX, PCI_MSIX_FLAGS_ENABLE, false);
}

int pci_enable_msi(pci_dev* dev) {
  if (!dev || !dev->fn || dev->fn->removed.load()) return -EINVAL;
  pci_function* fn = dev->fn;
  if (!cap_of(fn, PCI_CAP_ID_MSI)) return -EINVAL;
  {
    std::lock_guard<std::mutex> g(kbus::bus_lock());
    if (fn->faults.refuse_msi) return -EINVAL;
  }
  {
    std::lock_guard<std::mutex> g(I().m);
    if (dev->msix_enabled || dev->msi_enabled) return -EINVAL;
    const unsigned n = alloc_irq_locked(irq_kind::msi, fn);
    if (!n) return -ENOSPC;
    fn->msi_irq = n;
    fn->msi_owner = kcore::owner_of_code(__builtin_return_address(0));
    dev->msi_enabled = true;
    dev->irq = n;
  }
  set_cap_flag(fn, PCI_CAP_ID_MSI, PCI_MSI_FLAGS_ENABLE, true);
  return 0;
}

void pci_disable_msi(pci_dev* dev) {
  if (!dev || !dev->fn || !dev->msi_enabled) return;
  kbus::irq_release_vectors(dev->fn);
  set_cap_flag(dev->fn, PCI_CAP_ID_MSI, PCI_MSI_FLAGS_ENABLE, false);
}

void irq_inject_refusals(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> g(I().m);
  I().inject_skip = skip;
  I().inject_count = count;
}

void irq_inject_clear() { irq_inject_refusals(0, 0); }

irq_stats irq_get_stats(unsigned irq) {
  std::lock_guard<std::mutex> g(I().m);
  irq_desc* d = desc_locked(irq);
  if (!d) return irq_stats{};
  irq_stats s = d->stats;
  s.raised = d->raised.load(std::memory_order_relaxed);
  return s;
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("interrupts", leak_check);
  return true;
}();
}  // namespace
