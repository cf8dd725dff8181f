// Kernel memory: tracked allocations, heaps, the page arena and vmap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"

struct kheap {
  std::string name;
  size_t initial = 0;
  size_t max = 0;
  size_t used = 0;
  kmodule* owner = nullptr;
};

namespace {

constexpr u32 BLOCK_MAGIC = 0x6b6d656d;  // "kmem"
constexpr u32 FREED_MAGIC = 0x66726565;

// Header in front of every kmalloc/vmalloc block; 64 bytes keep the payload 16-byte aligned.
struct alignas(16) block_header {
  u32 magic;
  u32 is_vmalloc;
  size_t size;
  kmodule* owner;
  kheap* heap;
  block_header* prev;
  block_header* next;
  u64 pad[2];
};
static_assert(sizeof(block_header) == 64);

struct mem_state {
  std::mutex m;
  block_header* owned_head = nullptr;  // blocks held by module code
  std::map<kmodule*, kheap*> default_heap;
  unsigned inject_skip = 0;
  unsigned inject_count = 0;
  u64 injected = 0;
  bool inject_on = false;
};

mem_state& M() {
  static auto* m = new mem_state;
  return *m;
}

bool inject_failure_locked() {
  auto& m = M();
  if (!m.inject_on) return false;
  if (m.inject_skip > 0) {
    m.inject_skip--;
    return false;
  }
  if (m.inject_count == 0) {
    m.inject_on = false;
    return false;
  }
  m.inject_count--;
  m.injected++;
  return true;
}

void* alloc_block(size_t size, bool zero, bool is_vmalloc, const void* caller) {
  kmodule* owner = kcore::owner_of_code(caller);
  kheap* heap = nullptr;
  if (owner) {
    std::lock_guard<std::mutex> g(M().m);
    if (inject_failure_locked()) return nullptr;
    auto it = M().default_heap.find(owner);
    if (it != M().default_heap.end()) {
      heap = it->second;
      if (heap->used + size > heap->max) return nullptr;
      heap->used += size;
    }
  }
  if (size > (size_t{1} << 40)) return nullptr;
  void* raw =
      zero ? std::calloc(1, sizeof(block_header) + size) : std::malloc(sizeof(block_header) + size);
  if (!raw) {
    if (heap) {
      std::lock_guard<std::mutex> g(M().m);
      heap->used -= size;
    }
    return nullptr;
  }
  auto* h = static_cast<block_header*>(raw);
  h->magic = BLOCK_MAGIC;
  h->is_vmalloc = is_vmalloc ? 1 : 0;
  h->size = size;
  h->owner = owner;
  h->heap = heap;
  h->prev = h->next = nullptr;
  if (owner) {
    std::lock_guard<std::mutex> g(M().m);
    h->next = M().owned_head;
    if (M().owned_head) M().owned_head->prev = h;
    M().owned_head = h;
  }
  return h + 1;
}

void free_block(const void* p) {
  if (!p) return;
  auto* h = const_cast<block_header*>(static_cast<const block_header*>(p) - 1);
  if (h->magic != BLOCK_MAGIC) {
    printk(KERN_ERR "BUG: kfree of a pointer that is not a live kernel block: %p\n", p);
    return;
  }
  h->magic = FREED_MAGIC;
  if (h->owner) {
    std::lock_guard<std::mutex> g(M().m);
    if (h->prev)
      h->prev->next = h->next;
    else
      M().owned_head = h->next;
    if (h->next) h->next->prev = h->prev;
    if (h->heap) h->heap->used -= h->size;
  }
  std::free(h);
}

void heap_leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<block_header*> mine;
  {
    std::lock_guard<std::mutex> g(M().m);
    for (block_header* h = M().owned_head; h; h = h->next)
      if (h->owner == owner) mine.push_back(h);
    M().default_heap.erase(owner);
  }
  for (block_header* h : mine) {
    out->push_back(std::string(h->is_vmalloc ? "vmalloc" : "heap") + " block of " +
                   std::to_string(h->size) + " bytes");
    if (reclaim) {
      h->heap = nullptr;  // the heap itself may be gone by now
      free_block(h + 1);
    }
  }
}

// ---- page arena -----------------------------------------------------------------------------

constexpr size_t ARENA_BYTES = size_t{1} << 30;  // sparse: pages cost memory only when touched

struct arena_state {
  std::mutex m;
  int fd = -1;
  u8* base = nullptr;
  size_t next = 0;                               // bump pointer, in pages
  std::map<unsigned, std::vector<size_t>> free;  // order -> free page indexes
  std::map<const void*, size_t> vmaps;           // vmap'd range -> bytes
};

arena_state& A() {
  static auto* a = new arena_state;
  return *a;
}

bool arena_ready_locked() {
  auto& a = A();
  if (a.base) return true;
  a.fd = memfd_create("kernel-pages", 0);
  if (a.fd < 0) return false;
  if (ftruncate(a.fd, static_cast<off_t>(ARENA_BYTES)) != 0) return false;
  void* p = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, a.fd, 0);
  if (p == MAP_FAILED) return false;
  a.base = static_cast<u8*>(p);
  return true;
}

[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("heap", heap_leak_check);
  return true;
}();

}  // namespace

void* kmalloc(size_t size, gfp_t flags) {
  return alloc_block(size, (flags & __GFP_ZERO) != 0, false, __builtin_return_address(0));
}
void* kzalloc(size_t size, gfp_t) {
  return alloc_block(size, true, false, __builtin_return_address(0));
}
void* kcalloc(size_t n, size_t size, gfp_t) {
  if (size != 0 && n > ~size_t{0} / size) return nullptr;
  return alloc_block(n * size, true, false, __builtin_return_address(0));
}
void kfree(const void* p) { free_block(p); }
size_t ksize(const void* p) { return p ? (static_cast<const block_header*>(p) - 1)->size : 0; }
void* vmalloc(size_t size) { return alloc_block(size, false, true, __builtin_return_address(0)); }
void* vzalloc(size_t size) { return alloc_block(size, true, true, __builtin_return_address(0)); }
void vfree(const void* p) { free_block(p); }

page* alloc_pages(gfp_t flags, unsigned order) {
  auto& a = A();
  std::lock_guard<std::mutex> g(a.m);
  if (!arena_ready_locked()) return nullptr;
  const size_t n = size_t{1} << order;
  size_t idx;
  auto& fl = a.free[order];
  if (!fl.empty()) {
    idx = fl.back();
    fl.pop_back();
  } else {
    if ((a.next + n) * PAGE_SIZE > ARENA_BYTES) return nullptr;
    idx = a.next;
    a.next += n;
  }
  u8* p = a.base + idx * PAGE_SIZE;
  if (flags & __GFP_ZERO) std::memset(p, 0, n * PAGE_SIZE);
  return reinterpret_cast<page*>(p);
}

page* alloc_page(gfp_t flags) { return alloc_pages(flags, 0); }

void __free_pages(page* p, unsigned order) {
  if (!p) return;
  auto& a = A();
  std::lock_guard<std::mutex> g(a.m);
  const size_t idx = static_cast<size_t>(reinterpret_cast<u8*>(p) - a.base) / PAGE_SIZE;
  a.free[order].push_back(idx);
}

void __free_page(page* p) { __free_pages(p, 0); }
void* page_address(page* p) { return p; }

page* virt_to_page(const void* addr) {
  auto& a = A();
  std::lock_guard<std::mutex> g(a.m);
  const u8* b = static_cast<const u8*>(addr);
  if (!a.base || b < a.base || b >= a.base + ARENA_BYTES) return nullptr;
  const size_t off = static_cast<size_t>(b - a.base);
  return reinterpret_cast<page*>(a.base + off - off % PAGE_SIZE);
}

void* vmap(page** pages, unsigned count) {
  if (!pages || count == 0) return nullptr;
  auto& a = A();
  std::lock_guard<std::mutex> g(a.m);
  if (!a.base) return nullptr;
  const size_t bytes = size_t{count} * PAGE_SIZE;
  void* range = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  for (unsigned i = 0; i < count; ++i) {
    const u8* pg = reinterpret_cast<const u8*>(pages[i]);
    if (pg < a.base || pg >= a.base + ARENA_BYTES) {
      munmap(range, bytes);
      return nullptr;
    }
    void* at = static_cast<u8*>(range) + size_t{i} * PAGE_SIZE;
    if (mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, a.fd,
             static_cast<off_t>(pg - a.base)) == MAP_FAILED) {
      munmap(range, bytes);
      return nullptr;
    }
  }
  a.vmaps[range] = bytes;
  return range;
}

void vunmap(const void* addr) {
  auto& a = A();
  std::lock_guard<std::mutex> g(a.m);
  auto it = a.vmaps.find(addr);
  if (it == a.vmaps.end()) return;
  munmap(const_cast<void*>(it->first), it->second);
  a.vmaps.erase(it);
}

// ---- heaps --------------------------------------------------------------------------------------

kheap* kheap_create(const char* name, size_t initial, size_t max) {
  if (max < initial) return nullptr;
  auto* h = new kheap;
  h->name = name ? name : "";
  h->initial = initial;
  h->max = max;
  h->owner = kcore::owner_of_code(__builtin_return_address(0));
  return h;
}

void kheap_destroy(kheap* h) {
  if (!h) return;
  {
    std::lock_guard<std::mutex> g(M().m);
    for (auto it = M().default_heap.begin(); it != M().default_heap.end();) {
      if (it->second == h)
        it = M().default_heap.erase(it);
      else
        ++it;
    }
    for (block_header* b = M().owned_head; b; b = b->next)
      if (b->heap == h) b->heap = nullptr;
  }
  delete h;
}

void* kheap_alloc(kheap* h, size_t size) {
  if (!h) return nullptr;
  {
    std::lock_guard<std::mutex> g(M().m);
    if (h->used + size > h->max) return nullptr;
    h->used += size;
  }
  void* p = std::malloc(size + sizeof(size_t) * 2);
  if (!p) {
    std::lock_guard<std::mutex> g(M().m);
    h->used -= size;
    return nullptr;
  }
  *static_cast<size_t*>(p) = size;
  return static_cast<size_t*>(p) + 2;
}

void kheap_free(kheap* h, void* p) {
  if (!h || !p) return;
  size_t* raw = static_cast<size_t*>(p) - 2;
  {
    std::lock_guard<std::mutex> g(M().m);
    h->used -= *raw;
  }
  std::free(raw);
}

size_t kheap_used(const kheap* h) {
  std::lock_guard<std::mutex> g(M().m);
  return h ? h->used : 0;
}

size_t kheap_max(const kheap* h) { return h ? h->max : 0; }

void kheap_set_module_default(kheap* h) {
  kmodule* owner = kcore::owner_of_code(__builtin_return_address(0));
  if (!owner) return;
  std::lock_guard<std::mutex> g(M().m);
  if (h)
    M().default_heap[owner] = h;
  else
    M().default_heap.erase(owner);
}

void kmem_inject_failures(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> g(M().m);
  M().inject_skip = skip;
  M().inject_count = count;
  M().inject_on = true;
}

void kmem_inject_clear() {
  std::lock_guard<std::mutex> g(M().m);
  M().inject_on = false;
}

u64 kmem_injected_failures() {
  std::lock_guard<std::mutex> g(M().m);
  return M().injected;
}
