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

// `users` of a stream mapping: the transfers copying through it now (counted in under the stream
// lock, counted out without it), and this bit once an unmap waits for them to end (a mapping
// being unmapped is seen by no new transfer).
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
};
using stream_table = std::multimap<u64, stream_map>;

struct dma_region {
  u64 phys;
  u64 size;
  u8* backing;
};

// Locking: `m` guards the coherent blocks and the regions, which change only at set-up and
// teardown: every device transfer takes it shared. The streaming mappings have their own short
// lock, `stream_m`: a driver maps and unmaps them at every command, and taking every reader slot
// of `m` exclusively that often (two writers per command, each waiting out the port workers'
// readers) cost more than the commands' own work. Order: `m` before `stream_m`. A transfer holds
// `stream_m` only to find its mappings and count itself in as their user; it copies without it,
// so devices copy side by side, and counts itself out without it too: only the last user of a
// dying mapping takes it, to wake the unmap. An unmap waits on `stream_cv` until the mapping has
// no user, so it never returns while a device still copies into the memory behind it. Nothing
// allocates or frees under `stream_m` (a mapping's node is made before it is taken and freed after
// it is dropped), and a taker tries it a while before it sleeps on it (lock_spinning).
struct dma_state {
  kcore::read_mostly_mutex m;
  std::map<u64, coherent_block> coherent;  // disjoint, by start
  std::vector<dma_region> regions;
  std::mutex stream_m;
  std::condition_variable stream_cv;       // a mapping's last user has finished
  stream_table streams;                    // may overlap, by start
  u64 longest_stream = 0;                  // bounds the search for mappings holding an address
  std::mutex inject_m;
  unsigned map_skip = 0, map_fail = 0, alloc_skip = 0, alloc_fail = 0;
  std::atomic<u64> bus_errors{0};
};

dma_state& D() {
  static auto* s = new dma_state;
  return *s;
}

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

// One piece of a transfer: host memory, its length, and the streaming mapping it goes through
// (counted as a user of it until the copy is done), if any.
struct piece {
  u8* host;
  u64 len;
  stream_map* through;
};

// How many bytes from `a` on are visible in one piece, and where they live; 0 when `a` is not
// visible. Under the shared DMA-space lock; takes `streams` (the stream lock, unlocked and
// deferred, or already held) when the address is in no region or coherent block, and leaves it
// held.
u64 visible_at_locked(u64 a, bool device_writes, u8** host, std::unique_lock<std::mutex>& streams,
                      stream_map** through = nullptr) {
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
  u64 best = 0;
  if (!streams.owns_lock()) lock_spinning(streams);
  auto& ss = D().streams;
  const u64 from = a > D().longest_stream ? a - D().longest_stream : 0;
  for (auto it = ss.lower_bound(from); it != ss.end() && it->first <= a; ++it) {
    stream_map& s = it->second;
    if (s.dying() || a - s.start >= s.size || !allows(s.dir, device_writes)) continue;
    if (s.start + s.size - a > best) {
      best = s.start + s.size - a;
      if (through) *through = &s;
    }
  }
  if (best) *host = reinterpret_cast<u8*>(static_cast<uintptr_t>(a));
  return best;
}

int transfer(pci_function* fn, u64 addr, void* buf, size_t len, bool device_writes) {
  if (len == 0) return 0;
  const bool master = fn && !fn->removed.load() && (fn->command.load() & PCI_COMMAND_MASTER);
  std::shared_lock<kcore::read_mostly_mutex> g(D().m);
  std::unique_lock<std::mutex> streams(D().stream_m, std::defer_lock);
  piece pieces[16];
  unsigned n = 0;
  bool ok = master && addr + len >= addr;
  std::vector<piece> more;
  for (u64 a = addr, left = len; ok && left > 0;) {
    u8* host = nullptr;
    stream_map* through = nullptr;
    const u64 got = visible_at_locked(a, device_writes, &host, streams, &through);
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
  // Each mapping the copy goes through is held until the copy is done; the lock is not.
  auto for_each_piece = [&](auto each) {
    for (unsigned i = 0; i < n; ++i) each(pieces[i]);
    for (piece& pc : more) each(pc);
  };
  bool held = false;
  if (ok)
    for_each_piece([&](piece& pc) {
      if (!pc.through) return;
      pc.through->users.fetch_add(1);
      held = true;
    });
  if (streams.owns_lock()) streams.unlock();
  if (!ok) {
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
  if (held) {
    // The mapping may be gone the moment its count drops: nothing of it is read after.
    bool last = false;
    for_each_piece([&](piece& pc) {
      if (pc.through && pc.through->users.fetch_sub(1) == (STREAM_DYING | 1)) last = true;
    });
    if (last) {
      // Under the lock, so that the unmap is either before its look at the count or waiting.
      std::unique_lock<std::mutex> g2(D().stream_m, std::defer_lock);
      lock_spinning(g2);
      D().stream_cv.notify_all();
    }
  }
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
  if (injected(D().map_skip, D().map_fail)) return DMA_MAPPING_ERROR;
  const u64 a = reinterpret_cast<uintptr_t>(ptr);
  stream_table made;
  made.emplace(std::piecewise_construct, std::forward_as_tuple(a),
               std::forward_as_tuple(a, size, dir, owner));
  stream_table::node_type node = made.extract(made.begin());
  std::unique_lock<std::mutex> g(D().stream_m, std::defer_lock);
  lock_spinning(g);
  D().streams.insert(std::move(node));
  D().longest_stream = std::max<u64>(D().longest_stream, size);
  return a;
}

// Takes a mapping away once no device copies through it any more; stream lock held. Answers its
// node, to be freed once the lock is dropped.
stream_table::node_type erase_stream_locked(std::unique_lock<std::mutex>& g,
                                            stream_table::iterator it) {
  std::atomic<u32>& users = it->second.users;
  if (users.fetch_or(STREAM_DYING) != 0)
    D().stream_cv.wait(g, [&] { return users.load() == STREAM_DYING; });
  return D().streams.extract(it);
}

bool unmap_one(dma_addr_t addr, size_t size, dma_data_direction dir) {
  stream_table::node_type gone;  // freed after the lock
  std::unique_lock<std::mutex> g(D().stream_m, std::defer_lock);
  lock_spinning(g);
  auto range = D().streams.equal_range(addr);
  for (auto it = range.first; it != range.second; ++it)
    if (!it->second.dying() && it->second.size == size && it->second.dir == dir) {
      gone = erase_stream_locked(g, it);
      g.unlock();
      return true;
    }
  for (auto it = range.first; it != range.second; ++it)
    if (!it->second.dying() && it->second.size == size) {
      const dma_data_direction mapped = it->second.dir;
      gone = erase_stream_locked(g, it);
      g.unlock();
      printk(KERN_WARNING "dma_unmap: 0x%llx unmapped %s but mapped %s\n",
             static_cast<unsigned long long>(addr), dir_name(dir), dir_name(mapped));
      return true;
    }
  g.unlock();
  printk(KERN_WARNING "dma_unmap: no mapping of %zu bytes at 0x%llx\n", size,
         static_cast<unsigned long long>(addr));
  return false;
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
    std::lock_guard<std::mutex> sg(D().stream_m);
    for (const auto& [a, b] : D().coherent)
      if (b.owner == owner) {
        out->push_back("coherent DMA block of " + std::to_string(b.asked) + " bytes");
        blocks.push_back(a);
      }
    for (const auto& [a, s] : D().streams)
      if (s.owner == owner) {
        out->push_back("DMA mapping of " + std::to_string(s.size) + " bytes (" + dir_name(s.dir) +
                       ")");
        maps.push_back({s.start, s.size, s.dir});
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
  std::unique_lock<std::mutex> streams(D().stream_m, std::defer_lock);
  // One direction at a time: a bidirectional range must be visible both ways.
  auto host_of = [&](bool device_writes) -> u8* {
    u8* first = nullptr;
    for (u64 a = bus_addr, left = len; left > 0;) {
      u8* host = nullptr;
      const u64 got = visible_at_locked(a, device_writes, &host, streams);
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
