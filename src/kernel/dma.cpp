// The DMA space: coherent blocks, streaming mappings, the machine's reserved regions, and the
// checked transfers of device models.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>

#include "bus_core.h"
#include "core.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/mem.h"
#include "kernel/poll.h"

namespace {

constexpr unsigned BUS_ERRORS_LOGGED = 16;  // then only counted

struct coherent_block {
  u64 start;
  u64 size;  // page-rounded length of the allocation
  u64 asked;
  kmodule* owner;
};

// `users` of a stream mapping: the transfers copying through it now (counted in under the lock of
// the shard the transfer found it in, counted out without a lock), and this bit once an unmap
// waits for them to end (a mapping being unmapped is seen by no new transfer: counting in is a
// compare-and-swap that refuses a dying mapping).
constexpr u32 STREAM_DYING = 1u << 31;

struct stream_map {
  stream_map(u64 start_, u64 size_, dma_data_direction dir_, kmodule* owner_)
      : start(start_), size(size_), dir(dir_), owner(owner_) {}
  u64 start;
  u64 size;
  dma_data_direction dir;
  kmodule* owner;
  std::atomic<u32> users{0};
  bool dying() const { return (users.load() & STREAM_DYING) != 0; }
  // Counts a transfer in; false once the mapping is dying.
  bool count_in() {
    u32 u = users.load();
    do {
      if (u & STREAM_DYING) return false;
    } while (!users.compare_exchange_weak(u, u + 1));
    return true;
  }
};

// The streaming mappings are found by page: every page a mapping covers has an entry in the
// shard of that page, so a transfer looks in one shard for the mappings holding an address, and
// the commands of different buffers (and a device's copy and a driver's map or unmap of another
// buffer) meet on no common lock. A mapping's home entry is that of its first page: an unmap
// looks for it there and marks the mapping dying under that shard's lock.
constexpr unsigned STREAM_PAGE_SHIFT = 12;
constexpr unsigned STREAM_SHARDS = 64;
constexpr size_t STREAM_SHARD_RESERVE = 64;  // entries a shard holds before its table grows

struct stream_entry {
  u64 page;
  stream_map* map;
};

struct alignas(64) stream_shard {
  std::mutex m;
  std::vector<stream_entry> entries;  // unordered; a few per shard
};

u64 page_of(u64 a) { return a >> STREAM_PAGE_SHIFT; }

struct dma_region {
  u64 phys;
  u64 size;
  u8* backing;
};

// Locking: `m` guards the coherent blocks and the regions, which change only at set-up and
// teardown: every device transfer takes it shared. The streaming mappings are in `shards`, each
// with its own short lock: a driver maps and unmaps them at every command, and taking every
// reader slot of `m` exclusively that often (two writers per command, each waiting out the port
// workers' readers) cost more than the commands' own work; one lock for all of them had four port
// workers and the interrupt thread queue on it. Order: `m` before a shard's lock; no thread holds
// two shard locks. A transfer holds a shard's lock only to find the mapping of one piece and
// count itself in as its user; it copies without it, so devices copy side by side, and counts
// itself out without it too: only the last user of a dying mapping takes `dying_m`, to wake the
// unmap. An unmap waits on `dying_cv` until the mapping has no user, so it never returns while a
// device still copies into the memory behind it, and frees the mapping only once no shard holds
// an entry of it. Mappings are made and freed outside the shard locks (a shard's table grows
// under its lock only past the most entries it has held), and a taker tries a lock a while before
// it sleeps on it (lock_spinning).
struct dma_state {
  kcore::read_mostly_mutex m;
  std::map<u64, coherent_block> coherent;  // disjoint, by start
  std::vector<dma_region> regions;
  stream_shard shards[STREAM_SHARDS];
  std::mutex dying_m;
  std::condition_variable dying_cv;  // a dying mapping's last user has finished
  std::mutex inject_m;
  unsigned map_skip = 0, map_fail = 0, alloc_skip = 0, alloc_fail = 0;
  std::atomic<u64> bus_errors{0};
  dma_state() {
    for (stream_shard& s : shards) s.entries.reserve(STREAM_SHARD_RESERVE);
  }
};

dma_state& D() {
  static auto* s = new dma_state;
  return *s;
}

stream_shard& shard_of(u64 page) { return D().shards[page % STREAM_SHARDS]; }

bool injected(unsigned& skip, unsigned& fail) {
  std::lock_guard<std::mutex> g(D().inject_m);
  if (skip > 0) {
    --skip;
    return false;
  }
  if (fail > 0) {
    --fail;
    return true;
  }
  return false;
}

bool allows(dma_data_direction mapped, bool device_writes) {
  if (mapped == DMA_BIDIRECTIONAL) return true;
  return device_writes ? mapped == DMA_FROM_DEVICE : mapped == DMA_TO_DEVICE;
}

// Counts a transfer out of a mapping it counted itself into; the mapping may be gone the moment
// the count drops, so nothing of it is read after.
void count_out(stream_map* s) {
  if (s->users.fetch_sub(1) != (STREAM_DYING | 1)) return;
  // Under the lock, so that the unmap is either before its look at the count or waiting.
  std::unique_lock<std::mutex> g(D().dying_m, std::defer_lock);
  lock_spinning(g);
  D().dying_cv.notify_all();
}

// One piece of a transfer: host memory, its length, and the streaming mapping it goes through
// (counted as a user of it until the copy is done), if any.
struct piece {
  u8* host;
  u64 len;
  stream_map* through;
};

// How many bytes from `a` on are visible in one piece, and where they live; 0 when `a` is not
// visible. Under the shared DMA-space lock. With `through`, a piece in a streaming mapping counts
// the transfer in as that mapping's user (to be counted out with count_out) and names it there.
u64 visible_at_locked(u64 a, bool device_writes, u8** host, stream_map** through = nullptr) {
  if (through) *through = nullptr;
  for (const dma_region& r : D().regions)
    if (a - r.phys < r.size) {
      *host = r.backing + (a - r.phys);
      return r.size - (a - r.phys);
    }
  auto& cs = D().coherent;
  if (auto it = cs.upper_bound(a); it != cs.begin()) {
    --it;
    if (a - it->second.start < it->second.size) {
      *host = reinterpret_cast<u8*>(static_cast<uintptr_t>(a));
      return it->second.start + it->second.size - a;
    }
  }
  const u64 page = page_of(a);
  stream_shard& sh = shard_of(page);
  std::unique_lock<std::mutex> g(sh.m, std::defer_lock);
  lock_spinning(g);
  for (;;) {
    u64 best = 0;
    stream_map* found = nullptr;
    for (const stream_entry& e : sh.entries) {
      stream_map& s = *e.map;
      if (e.page != page || s.dying() || a - s.start >= s.size || !allows(s.dir, device_writes))
        continue;
      if (s.start + s.size - a > best) {
        best = s.start + s.size - a;
        found = &s;
      }
    }
    if (!best) return 0;
    // The one found may turn dying meanwhile (its unmap marks it under its home shard's lock):
    // then the next best.
    if (through && !found->count_in()) continue;
    if (through) *through = found;
    *host = reinterpret_cast<u8*>(static_cast<uintptr_t>(a));
    return best;
  }
}

int transfer(pci_function* fn, u64 addr, void* buf, size_t len, bool device_writes) {
  if (len == 0) return 0;
  const bool master = fn && !fn->removed.load() && (fn->command.load() & PCI_COMMAND_MASTER);
  std::shared_lock<kcore::read_mostly_mutex> g(D().m);
  piece pieces[16];
  unsigned n = 0;
  bool ok = master && addr + len >= addr;
  std::vector<piece> more;
  for (u64 a = addr, left = len; ok && left > 0;) {
    u8* host = nullptr;
    stream_map* through = nullptr;
    const u64 got = visible_at_locked(a, device_writes, &host, &through);
    if (!got) {
      ok = false;
      break;
    }
    const u64 take = std::min(got, left);
    if (n < 16)
      pieces[n++] = {host, take, through};
    else
      more.push_back({host, take, through});
    a += take;
    left -= take;
  }
  // Each mapping the copy goes through is held until the copy is done; no lock is.
  auto for_each_piece = [&](auto each) {
    for (unsigned i = 0; i < n; ++i) each(pieces[i]);
    for (piece& pc : more) each(pc);
  };
  auto release = [&] {
    for_each_piece([&](piece& pc) {
      if (pc.through) count_out(pc.through);
    });
  };
  if (!ok) {
    release();
    const u64 count = D().bus_errors.fetch_add(1) + 1;
    if (count <= BUS_ERRORS_LOGGED)
      printk(KERN_WARNING "dma: bus error: %s %s 0x%llx+0x%zx%s\n", fn ? fn->name.c_str() : "?",
             device_writes ? "write to" : "read from", static_cast<unsigned long long>(addr), len,
             master ? "" : " (not a bus master)");
    return -EFAULT;
  }
  auto* p = static_cast<u8*>(buf);
  auto copy = [&](const piece& pc) {
    if (device_writes)
      kmemcpy(pc.host, p, pc.len);
    else
      kmemcpy(p, pc.host, pc.len);
    p += pc.len;
  };
  for_each_piece(copy);
  release();
  return 0;
}

const char* dir_name(dma_data_direction d) {
  switch (d) {
    case DMA_TO_DEVICE:
      return "to device";
    case DMA_FROM_DEVICE:
      return "from device";
    case DMA_BIDIRECTIONAL:
      return "bidirectional";
    default:
      return "none";
  }
}

dma_addr_t map_one(void* ptr, size_t size, dma_data_direction dir, kmodule* owner) {
  if (!ptr || !size || dir == DMA_NONE || dir < DMA_BIDIRECTIONAL || dir > DMA_NONE)
    return DMA_MAPPING_ERROR;
  const u64 a = reinterpret_cast<uintptr_t>(ptr);
  if (a + size < a) return DMA_MAPPING_ERROR;
  if (injected(D().map_skip, D().map_fail)) return DMA_MAPPING_ERROR;
  auto* made = new stream_map(a, size, dir, owner);
  for (u64 page = page_of(a), last = page_of(a + size - 1); page <= last; ++page) {
    stream_shard& sh = shard_of(page);
    std::unique_lock<std::mutex> g(sh.m, std::defer_lock);
    lock_spinning(g);
    sh.entries.push_back({page, made});
  }
  return a;
}

// Takes a mapping away once the caller has marked it dying under its home shard's lock (answering
// what the count was, and whether it took the home entry out already): waits until no device
// copies through it any more, then takes its entries out of every shard and frees it.
void retire(stream_map* s, u32 users_before, bool home_gone) {
  if (users_before != 0) {
    std::unique_lock<std::mutex> g(D().dying_m);
    D().dying_cv.wait(g, [&] { return s->users.load() == STREAM_DYING; });
  }
  for (u64 page = page_of(s->start) + (home_gone ? 1 : 0), last = page_of(s->start + s->size - 1);
       page <= last; ++page) {
    stream_shard& sh = shard_of(page);
    std::unique_lock<std::mutex> g(sh.m, std::defer_lock);
    lock_spinning(g);
    auto& es = sh.entries;
    for (size_t i = 0; i < es.size(); ++i)
      if (es[i].map == s) {
        es[i] = es.back();
        es.pop_back();
        break;
      }
  }
  delete s;
}

bool unmap_one(dma_addr_t addr, size_t size, dma_data_direction dir) {
  const u64 home = page_of(addr);
  stream_shard& sh = shard_of(home);
  stream_map* gone = nullptr;
  u32 users_before = 0;
  bool home_gone = false;
  {
    std::unique_lock<std::mutex> g(sh.m, std::defer_lock);
    lock_spinning(g);
    // One of the exact direction first; else one of the same length mapped the other way.
    auto& es = sh.entries;
    for (int pass = 0; pass < 2 && !gone; ++pass)
      for (size_t i = 0; i < es.size(); ++i) {
        stream_map& s = *es[i].map;
        if (es[i].page != home || s.start != addr || s.dying() || s.size != size ||
            (pass == 0 && s.dir != dir))
          continue;
        gone = &s;
        users_before = s.users.fetch_or(STREAM_DYING);
        // Without users its home entry goes at once (the usual case: the device has finished).
        if (users_before == 0) {
          es[i] = es.back();
          es.pop_back();
          home_gone = true;
        }
        break;
      }
  }
  if (!gone) {
    printk(KERN_WARNING "dma_unmap: no mapping of %zu bytes at 0x%llx\n", size,
           static_cast<unsigned long long>(addr));
    return false;
  }
  const dma_data_direction mapped = gone->dir;
  retire(gone, users_before, home_gone);
  if (mapped != dir)
    printk(KERN_WARNING "dma_unmap: 0x%llx unmapped %s but mapped %s\n",
           static_cast<unsigned long long>(addr), dir_name(dir), dir_name(mapped));
  return true;
}

void free_block(u64 start) {
  u64 size = 0;
  {
    std::unique_lock<kcore::read_mostly_mutex> g(D().m);
    auto it = D().coherent.find(start);
    if (it == D().coherent.end()) return;
    size = it->second.size;
    D().coherent.erase(it);
  }
  munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(start)), size);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  struct mapped {
    u64 start, size;
    dma_data_direction dir;
  };
  std::vector<u64> blocks;
  std::vector<mapped> maps;
  {
    std::shared_lock<kcore::read_mostly_mutex> g(D().m);
    for (const auto& [a, b] : D().coherent)
      if (b.owner == owner) {
        out->push_back("coherent DMA block of " + std::to_string(b.asked) + " bytes");
        blocks.push_back(a);
      }
    // Each mapping once: by its home entry.
    for (stream_shard& sh : D().shards) {
      std::lock_guard<std::mutex> sg(sh.m);
      for (const stream_entry& e : sh.entries) {
        const stream_map& s = *e.map;
        if (s.owner != owner || s.dying() || e.page != page_of(s.start)) continue;
        out->push_back("DMA mapping of " + std::to_string(s.size) + " bytes (" + dir_name(s.dir) +
                       ")");
        maps.push_back({s.start, s.size, s.dir});
      }
    }
  }
  if (!reclaim) return;
  for (u64 a : blocks) free_block(a);
  for (const mapped& s : maps) unmap_one(s.start, s.size, s.dir);
}

}  // namespace

// ---- device side ------------------------------------------------------------------------------

int dma_read(pci_function* fn, u64 bus_addr, void* dst, size_t len) {
  return transfer(fn, bus_addr, dst, len, false);
}

int dma_write(pci_function* fn, u64 bus_addr, const void* src, size_t len) {
  return transfer(fn, bus_addr, const_cast<void*>(src), len, true);
}

u64 dma_bus_error_count() { return D().bus_errors.load(); }

// ---- host side --------------------------------------------------------------------------------

void* dma_alloc_coherent(pci_dev*, size_t size, dma_addr_t* handle, gfp_t) {
  if (handle) *handle = 0;
  if (!size || injected(D().alloc_skip, D().alloc_fail)) return nullptr;
  const u64 span = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const u64 a = reinterpret_cast<uintptr_t>(p);
  {
    std::unique_lock<kcore::read_mostly_mutex> g(D().m);
    D().coherent[a] = {a, span, size, kcore::owner_of_code(__builtin_return_address(0))};
  }
  if (handle) *handle = a;
  return p;
}

void dma_free_coherent(pci_dev*, size_t size, void* vaddr, dma_addr_t handle) {
  if (!vaddr) return;
  const u64 a = reinterpret_cast<uintptr_t>(vaddr);
  {
    std::shared_lock<kcore::read_mostly_mutex> g(D().m);
    auto it = D().coherent.find(a);
    if (it == D().coherent.end() || handle != a || it->second.asked != size) {
      printk(KERN_WARNING
             "dma_free_coherent: %p (%zu bytes, handle 0x%llx) is not a coherent block\n",
             vaddr, size, static_cast<unsigned long long>(handle));
      if (it == D().coherent.end()) return;
    }
  }
  free_block(a);
}

dma_addr_t dma_map_single(pci_dev*, void* ptr, size_t size, dma_data_direction dir) {
  return map_one(ptr, size, dir, kcore::owner_of_code(__builtin_return_address(0)));
}

void dma_unmap_single(pci_dev*, dma_addr_t addr, size_t size, dma_data_direction dir) {
  unmap_one(addr, size, dir);
}

int dma_map_sg(pci_dev*, scatterlist* sg, int nents, dma_data_direction dir) {
  if (!sg || nents <= 0) return 0;
  kmodule* owner = kcore::owner_of_code(__builtin_return_address(0));
  for (int i = 0; i < nents; ++i) {
    const dma_addr_t a = map_one(sg[i].buf, sg[i].length, dir, owner);
    if (a == DMA_MAPPING_ERROR) {
      for (int j = 0; j < i; ++j) unmap_one(sg[j].dma_address, sg[j].length, dir);
      return 0;
    }
    sg[i].dma_address = a;
    sg[i].dma_length = sg[i].length;
  }
  return nents;
}

void dma_unmap_sg(pci_dev*, scatterlist* sg, int nents, dma_data_direction dir) {
  if (!sg) return;
  for (int i = 0; i < nents; ++i) unmap_one(sg[i].dma_address, sg[i].length, dir);
}

void dma_inject_map_failures(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> g(D().inject_m);
  D().map_skip = skip;
  D().map_fail = count;
}

void dma_inject_alloc_failures(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> g(D().inject_m);
  D().alloc_skip = skip;
  D().alloc_fail = count;
}

void dma_inject_clear() {
  dma_inject_map_failures(0, 0);
  dma_inject_alloc_failures(0, 0);
}

void* dma_bus_to_host(u64 bus_addr, size_t len, dma_data_direction dir) {
  if (len == 0 || dir == DMA_NONE || bus_addr + len < bus_addr) return nullptr;
  std::shared_lock<kcore::read_mostly_mutex> g(D().m);
  // One direction at a time: a bidirectional range must be visible both ways.
  auto host_of = [&](bool device_writes) -> u8* {
    u8* first = nullptr;
    for (u64 a = bus_addr, left = len; left > 0;) {
      u8* host = nullptr;
      const u64 got = visible_at_locked(a, device_writes, &host);
      if (!got) return nullptr;
      if (!first) first = host;
      if (host != first + (a - bus_addr)) return nullptr;  // pieces apart in host memory
      const u64 take = std::min<u64>(got, left);
      a += take;
      left -= take;
    }
    return first;
  };
  if (dir == DMA_BIDIRECTIONAL) {
    u8* in = host_of(false);
    return in && host_of(true) == in ? in : nullptr;
  }
  return host_of(dir == DMA_FROM_DEVICE);
}

void dma_space_add_region(u64 phys, u64 size, void* backing) {
  std::unique_lock<kcore::read_mostly_mutex> g(D().m);
  D().regions.push_back({phys, size, static_cast<u8*>(backing)});
}

void dma_space_remove_region(u64 phys) {
  std::unique_lock<kcore::read_mostly_mutex> g(D().m);
  std::erase_if(D().regions, [phys](const dma_region& r) { return r.phys == phys; });
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("dma", leak_check);
  return true;
}();
}  // namespace
