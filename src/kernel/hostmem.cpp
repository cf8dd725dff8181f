// The physical memory map of the machine and the claims on physical ranges.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "bus_core.h"
#include "core.h"
#include "kernel/dma.h"
#include "kernel/hostmem.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"

namespace {

struct region {
  u64 phys;
  u64 size;
  std::string name;
  hostmem_kind kind;
  u8* backing;
  bool owned = true;  // the map is the kernel's (false: the caller's memory, e.g. a file's map)
};

struct claim {
  u64 start;
  u64 size;
  std::string name;
  kmodule* owner;
};

struct hostmem_state {
  std::mutex m;
  std::map<u64, region> regions;  // by physical start
  std::vector<claim> claims;
};

hostmem_state& H() {
  static auto* s = new hostmem_state;
  return *s;
}

const region* region_of_locked(u64 phys, u64 size) {
  auto& rs = H().regions;
  auto it = rs.upper_bound(phys);
  if (it == rs.begin()) return nullptr;
  --it;
  const region& r = it->second;
  if (phys - r.phys < r.size && size <= r.size - (phys - r.phys)) return &r;
  return nullptr;
}

bool claimed_locked(u64 start, u64 size) {
  for (const claim& c : H().claims)
    if (start < c.start + c.size && c.start < start + size) return true;
  return false;
}

void drop_region(const region& r) {
  if (r.kind == hostmem_kind::reserved) dma_space_remove_region(r.phys);
  if (r.owned) munmap(r.backing, r.size);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::lock_guard<std::mutex> g(H().m);
  auto& cs = H().claims;
  for (auto it = cs.begin(); it != cs.end();) {
    if (it->owner != owner) {
      ++it;
      continue;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "memory region 0x%llx-0x%llx (%s)",
                  static_cast<unsigned long long>(it->start),
                  static_cast<unsigned long long>(it->start + it->size - 1), it->name.c_str());
    out->push_back(buf);
    it = reclaim ? cs.erase(it) : it + 1;
  }
}

}  // namespace

namespace kbus {

void* phys_backing(u64 phys, u64 size) {
  std::lock_guard<std::mutex> g(H().m);
  const region* r = region_of_locked(phys, size ? size : 1);
  return r ? r->backing + (phys - r->phys) : nullptr;
}

bool iomem_claim(u64 start, u64 size, const char* name, kmodule* owner) {
  if (!size || start + size < start) return false;
  std::lock_guard<std::mutex> g(H().m);
  if (claimed_locked(start, size)) return false;
  H().claims.push_back({start, size, name ? name : "", owner});
  return true;
}

void iomem_release(u64 start, u64 size) {
  std::lock_guard<std::mutex> g(H().m);
  auto& cs = H().claims;
  auto it = std::find_if(cs.begin(), cs.end(),
                         [&](const claim& c) { return c.start == start && c.size == size; });
  if (it == cs.end()) {
    printk(KERN_WARNING "release_mem_region: 0x%llx+0x%llx was not claimed\n",
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(size));
    return;
  }
  cs.erase(it);
}

}  // namespace kbus

namespace {

void* add_region(u64 phys, u64 size, const char* name, hostmem_kind kind, void* backing) {
  if (!size || (phys | size) % PAGE_SIZE || phys + size < phys) return nullptr;
  if (backing && reinterpret_cast<uintptr_t>(backing) % PAGE_SIZE) return nullptr;
  std::lock_guard<std::mutex> g(H().m);
  for (const auto& [start, r] : H().regions)
    if (phys < r.phys + r.size && r.phys < phys + size) return nullptr;
  void* mem = backing;
  if (!mem) {
    mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
               -1, 0);
    if (mem == MAP_FAILED) return nullptr;
  }
  H().regions[phys] = {phys, size, name ? name : "", kind, static_cast<u8*>(mem), backing == nullptr};
  if (kind == hostmem_kind::reserved) dma_space_add_region(phys, size, mem);
  return mem;
}

}  // namespace

void* hostmem_add_region(u64 phys, u64 size, const char* name, hostmem_kind kind) {
  return add_region(phys, size, name, kind, nullptr);
}

void* hostmem_add_region_backed(u64 phys, u64 size, const char* name, hostmem_kind kind,
                                void* backing) {
  return backing ? add_region(phys, size, name, kind, backing) : nullptr;
}

void hostmem_remove_region(u64 phys) {
  std::lock_guard<std::mutex> g(H().m);
  auto it = H().regions.find(phys);
  if (it == H().regions.end()) return;
  drop_region(it->second);
  H().regions.erase(it);
}

void hostmem_remove_all() {
  std::lock_guard<std::mutex> g(H().m);
  for (auto& [p, r] : H().regions) drop_region(r);
  H().regions.clear();
}

std::vector<hostmem_region_info> hostmem_regions() {
  std::lock_guard<std::mutex> g(H().m);
  std::vector<hostmem_region_info> v;
  for (const auto& [p, r] : H().regions) v.push_back({r.phys, r.size, r.name, r.kind, r.backing});
  return v;
}

bool phys_addr_is_ram(u64 phys) {
  std::lock_guard<std::mutex> g(H().m);
  return region_of_locked(phys, 1) != nullptr;
}

bool phys_page_claimed(u64 phys) {
  std::lock_guard<std::mutex> g(H().m);
  return claimed_locked(phys & ~(PAGE_SIZE - 1), PAGE_SIZE);
}

bool request_mem_region(u64 start, u64 size, const char* name) {
  return kbus::iomem_claim(start, size, name, kcore::owner_of_code(__builtin_return_address(0)));
}

void release_mem_region(u64 start, u64 size) { kbus::iomem_release(start, size); }

u64 virt_to_machine(const void* va) {
  const auto* p = static_cast<const u8*>(va);
  std::lock_guard<std::mutex> g(H().m);
  for (const auto& [start, r] : H().regions)
    if (p >= r.backing && p < r.backing + r.size) return r.phys + static_cast<u64>(p - r.backing);
  return reinterpret_cast<uintptr_t>(va);
}

void* machine_to_virt(u64 ma) {
  std::lock_guard<std::mutex> g(H().m);
  if (const region* r = region_of_locked(ma, 1)) return r->backing + (ma - r->phys);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(ma));
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("memory regions", leak_check);
  return true;
}();
}  // namespace
