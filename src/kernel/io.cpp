// Register windows and I/O remapping.
#include <sys/mman.h>

#include <cstring>
#include <map>

#include "bus_core.h"
#include "core.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"

namespace {

// Maps physical ranges to addresses that readl, writel and their siblings accept. ioremap tries
// device BARs first: for one it reserves inaccessible pages and records a window, so a later
// access is recognised by its address and handed to the BAR's callbacks. For backed memory it
// answers the host address itself, and accesses go straight there. Accesses hold
// kbus::window_lock() shared, while mapping and unmapping take it exclusively to change the
// tables. A register window keeps a reference on its function until iounmap drops it.
struct window {
  uintptr_t base;    // start of the reservation (page-aligned)
  size_t span;       // length of the reservation
  uintptr_t start;   // address answered to the caller
  size_t size;       // bytes asked for
  pci_function* fn;  // register window: the function (a reference is held); null for memory
  unsigned bar;
  u64 bar_offset;  // offset of `start` inside the BAR
  u64 phys;
  // The module whose code called ioremap; leak_check selects mappings by it.
  kmodule* owner;
};

// Register windows by base address; memory mappings by the address answered (several may share
// one address, so they are counted).
struct io_state {
  std::map<uintptr_t, window> windows;      // guarded by kbus::window_lock()
  std::multimap<uintptr_t, window> memory;  // guarded by kbus::window_lock()
};

io_state& S() {
  static auto* s = new io_state;
  return *s;
}

// Steps back from the first base above `a` to the last one at or below it. With windows at 0x1000
// (span 0x1000) and 0x5000, a 4-byte access at 0x1ffc finds 0x5000, steps back to 0x1000 and fits
// exactly. The answer is valid only while the caller holds the window lock.
const window* window_of_locked(uintptr_t a, unsigned width) {
  auto& ws = S().windows;
  auto it = ws.upper_bound(a);
  if (it == ws.begin()) return nullptr;
  --it;
  const window& w = it->second;
  if (a >= w.base && a + width <= w.base + w.span) return &w;
  return nullptr;
}

void report_outside(const char* what, uintptr_t a, const window& w) {
  printk(KERN_WARNING "%s: access at 0x%llx outside the %zu mapped bytes of BAR %u of %s\n", what,
         static_cast<unsigned long long>(a), w.size, w.bar, w.fn->name.c_str());
}

u64 mmio_read(const volatile void* addr, unsigned width) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  {
    // Held across the device callback, so the window cannot be unmapped in the middle of an
    // access.
    std::shared_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    if (const window* w = window_of_locked(a, width)) {
      // The reservation is whole pages but the caller asked for `size` bytes, so an access to the
      // padding before or after them is reported and refused.
      if (a < w->start || a + width > w->start + w->size) {
        report_outside("readl", a, *w);
        // All ones in the access width: for width 2 the shift is 48 and the result 0xffff. This is
        // what a PCI read answers when no device responds.
        return ~0ull >> (64 - 8 * width);
      }
      pci_function* fn = w->fn;
      if (fn->removed.load()) return ~0ull >> (64 - 8 * width);
      const mmio_ops* ops = fn->desc.bars[w->bar].ops;
      if (!ops || !ops->read) return ~0ull >> (64 - 8 * width);
      // The callback gets an offset into the BAR, not into the mapping: with bar_offset 0x100, a
      // read at start + 8 reaches offset 0x108.
      return ops->read(fn->desc.bars[w->bar].opaque, w->bar_offset + (a - w->start), width);
    }
  }
  // In no register window, so this is ordinary memory, read with one volatile load of the
  // requested width.
  switch (width) {
    case 1:
      return *static_cast<const volatile u8*>(addr);
    case 2:
      return *static_cast<const volatile u16*>(addr);
    case 4:
      return *static_cast<const volatile u32*>(addr);
    default:
      return *static_cast<const volatile u64*>(addr);
  }
}

void mmio_write(volatile void* addr, u64 v, unsigned width) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  {
    std::shared_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    if (const window* w = window_of_locked(a, width)) {
      if (a < w->start || a + width > w->start + w->size) {
        report_outside("writel", a, *w);
        return;
      }
      pci_function* fn = w->fn;
      if (fn->removed.load()) return;
      const mmio_ops* ops = fn->desc.bars[w->bar].ops;
      if (ops && ops->write)
        ops->write(fn->desc.bars[w->bar].opaque, w->bar_offset + (a - w->start), v, width);
      // Returns even when there is no write callback; falling through would store into the
      // PROT_NONE pages and fault.
      return;
    }
  }
  switch (width) {
    case 1:
      *static_cast<volatile u8*>(addr) = static_cast<u8>(v);
      break;
    case 2:
      *static_cast<volatile u16*>(addr) = static_cast<u16>(v);
      break;
    case 4:
      *static_cast<volatile u32*>(addr) = static_cast<u32>(v);
      break;
    default:
      *static_cast<volatile u64*>(addr) = v;
      break;
  }
}

void* map(u64 phys, size_t size, kmodule* owner) {
  // Refuses an empty range and one whose end wraps past 2^64.
  if (!size || phys + size < phys) return nullptr;
  unsigned bar = 0;
  u64 off = 0;
  if (pci_function* fn = kbus::find_bar(phys, size, &bar, &off)) {
    // The offset within the page is kept in the answered address. With 4096-byte pages, phys
    // ending in 0x100 and size 0x20 give page_off 0x100 and span 0x1000.
    const u64 page_off = phys & (PAGE_SIZE - 1);
    const size_t span = (page_off + size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    // Reserves addresses that nothing else in the process can get; no byte is ever stored there,
    // and a direct dereference that bypasses the accessors faults.
    void* base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      // No window will own the reference that find_bar took, so it is given back here.
      kbus::function_put(fn);
      return nullptr;
    }
    const auto b = reinterpret_cast<uintptr_t>(base);
    std::unique_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    S().windows[b] = {b, span, b + page_off, size, fn, bar, off, phys, owner};
    return reinterpret_cast<void*>(b + page_off);
  }
  if (void* mem = kbus::phys_backing(phys, size)) {
    const auto a = reinterpret_cast<uintptr_t>(mem);
    std::unique_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    // Mapping the same memory twice answers the same address and adds a second entry, so each
    // ioremap needs its own iounmap.
    S().memory.insert({a, {a, size, a, size, nullptr, 0, 0, phys, owner}});
    return mem;
  }
  printk(KERN_WARNING "ioremap: nothing at 0x%llx+0x%zx\n", static_cast<unsigned long long>(phys),
         size);
  return nullptr;
}

// Removes one mapping; answers the function whose reference the caller drops, and the
// reservation to unmap.
bool unmap_locked(uintptr_t a, pci_function** fn, void** base, size_t* span) {
  auto& ws = S().windows;
  auto it = ws.upper_bound(a);
  if (it != ws.begin()) {
    --it;
    // Only the exact address ioremap answered matches, not one further inside the window.
    if (it->second.start == a) {
      *fn = it->second.fn;
      *base = reinterpret_cast<void*>(it->second.base);
      *span = it->second.span;
      ws.erase(it);
      return true;
    }
  }
  // Erases a single entry, leaving other mappings of the same address in place.
  auto m = S().memory.find(a);
  if (m == S().memory.end()) return false;
  S().memory.erase(m);
  return true;
}

void unmap(uintptr_t a) {
  pci_function* fn = nullptr;
  void* base = nullptr;
  size_t span = 0;
  bool found;
  {
    std::unique_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    found = unmap_locked(a, &fn, &base, &span);
  }
  if (!found) {
    printk(KERN_WARNING "iounmap: 0x%llx is not mapped\n", static_cast<unsigned long long>(a));
    return;
  }
  // The window has left the table before its pages are released. In the other order a concurrent
  // ioremap could be given the same addresses while the old entry still stood. Memory mappings
  // leave base null and have nothing to release.
  if (base) munmap(base, span);
  kbus::function_put(fn);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<uintptr_t> mine;
  {
    std::shared_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
    auto add = [&](const window& w) {
      if (w.owner != owner) return;
      char buf[128];
      if (w.fn)
        std::snprintf(buf, sizeof buf, "register mapping of BAR %u of %s (%zu bytes)", w.bar,
                      w.fn->name.c_str(), w.size);
      else
        std::snprintf(buf, sizeof buf, "memory mapping of 0x%llx (%zu bytes)",
                      static_cast<unsigned long long>(w.phys), w.size);
      out->push_back(buf);
      // Only addresses are collected here: unmap takes the lock exclusively, so it has to wait
      // until the shared lock is dropped.
      mine.push_back(w.start);
    };
    for (const auto& [b, w] : S().windows) add(w);
    for (const auto& [b, w] : S().memory) add(w);
  }
  if (reclaim)
    for (uintptr_t a : mine) unmap(a);
}

}  // namespace

void* ioremap(u64 phys, size_t size) {
  // The return address is taken here, not in map(), where it would point into this function
  // instead of the calling module.
  return map(phys, size, kcore::owner_of_code(__builtin_return_address(0)));
}
void* ioremap_nocache(u64 phys, size_t size) {
  return map(phys, size, kcore::owner_of_code(__builtin_return_address(0)));
}
void iounmap(const volatile void* addr) {
  if (addr) unmap(reinterpret_cast<uintptr_t>(addr));
}

u8 readb(const volatile void* addr) { return static_cast<u8>(mmio_read(addr, 1)); }
u16 readw(const volatile void* addr) { return static_cast<u16>(mmio_read(addr, 2)); }
u32 readl(const volatile void* addr) { return static_cast<u32>(mmio_read(addr, 4)); }
u64 readq(const volatile void* addr) { return mmio_read(addr, 8); }
void writeb(u8 v, volatile void* addr) { mmio_write(addr, v, 1); }
void writew(u16 v, volatile void* addr) { mmio_write(addr, v, 2); }
void writel(u32 v, volatile void* addr) { mmio_write(addr, v, 4); }
void writeq(u64 v, volatile void* addr) { mmio_write(addr, v, 8); }

bool io_is_register_window(const volatile void* addr) {
  std::shared_lock<kcore::read_mostly_mutex> wl(kbus::window_lock());
  // True for the whole reservation, page padding included, not just the bytes asked for.
  return window_of_locked(reinterpret_cast<uintptr_t>(addr), 1) != nullptr;
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("io mappings", leak_check);
  return true;
}();
}  // namespace
