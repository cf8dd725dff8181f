// Address translation over the host memory regions, register access, the runtime's print
// routines and the release of everything at unload.
#include <cstdio>

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "interface/resource_info.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/run_state.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/mem.h"

namespace {

constexpr u64 PAGE_MASK_LOW = PAGE_SIZE - 1;
constexpr u32 DEBUG_PRINT_MAX = 256;

u32 region_count() {
  const u32 n = drvr_raid_resource_inf.region_count;
  return n < RAID_RESOURCE_MAX_REGIONS ? n : RAID_RESOURCE_MAX_REGIONS;
}

}  // namespace

u64 OS_virt_to_phys(u64 virt) {
  for (u32 i = 0; i < region_count(); ++i) {
    const raid_resource_region& r = drvr_raid_resource_inf.regions[i];
    if (virt >= r.virt && virt - r.virt < r.size) return virt - r.virt + r.phys;
  }
  // The cache adapter's memory is no host region, yet drives move data to and from it.
  const raid_resource_cache_adapter& c = drvr_raid_resource_inf.cache_adapter;
  if (c.mem_size != 0 && c.virt != 0 && virt >= c.virt && virt - c.virt < c.mem_size)
    return virt - c.virt + c.phys;
  UART_Print(0, "mrv: OS_virt_to_phys: No match found for virt_addr 0x%p\n",
             reinterpret_cast<void*>(virt));
  return 0;
}

u64 OS_GetPhysicalAddress(u64 virt) { return OS_virt_to_phys(virt); }

u64 OS_phys_to_virt(u64 phys) {
  for (u32 i = 0; i < region_count(); ++i) {
    const raid_resource_region& r = drvr_raid_resource_inf.regions[i];
    if (phys >= r.phys && phys - r.phys < r.size) return phys - r.phys + r.virt;
  }
  UART_Print(0, "mrv: OS_phys_to_virt: No match found for phys_addr 0x%p\n",
             reinterpret_cast<void*>(phys));
  return 0;
}

// Bus addresses equal host addresses on this platform.
u64 OS_SetCissBufferPhysAddr(u32, u32, u32, void* virt) { return reinterpret_cast<u64>(virt); }

void* OS_GetCissBufferVirtAddrBuffer(const sg_descriptor* sg, u32 count) {
  if (count == 0 || !sg) return nullptr;
  if (count == 1 || irqs_disabled()) return reinterpret_cast<void*>(sg[0].address);
  // Every page an element touches, from its first byte to its last, goes into the map.
  u64 pages_total = 0;
  for (u32 i = 0; i < count; ++i) {
    if (sg[i].length == 0) continue;
    const u64 first = sg[i].address >> PAGE_SHIFT;
    const u64 last = (sg[i].address + sg[i].length - 1) >> PAGE_SHIFT;
    pages_total += last - first + 1;
  }
  if (pages_total == 0 || pages_total > 0xFFFFFFFFull) return nullptr;
  auto** list = static_cast<page**>(kcalloc(pages_total, sizeof(page*), GFP_KERNEL));
  if (!list) {
    UART_Print(0, "%s: Could not get page memory\n", __func__);
    return nullptr;
  }
  u64 n = 0;
  for (u32 i = 0; i < count; ++i) {
    if (sg[i].length == 0) continue;
    const u64 first = sg[i].address >> PAGE_SHIFT;
    const u64 last = (sg[i].address + sg[i].length - 1) >> PAGE_SHIFT;
    for (u64 p = first; p <= last; ++p) {
      page* pg = virt_to_page(reinterpret_cast<const void*>(p << PAGE_SHIFT));
      if (!pg) {
        UART_Print(0, "%s: address 0x%llx is not mappable\n", __func__,
                   static_cast<unsigned long long>(p << PAGE_SHIFT));
        kfree(list);
        return nullptr;
      }
      list[n++] = pg;
    }
  }
  void* base = vmap(list, static_cast<unsigned>(n));
  kfree(list);
  if (!base) return nullptr;
  // The map starts on a page boundary; the first element may not.
  return static_cast<u8*>(base) + (sg[0].address & PAGE_MASK_LOW);
}

void OS_FreeCissBufferVirtAddrBuffer(void* addr, u32 count) {
  if (!addr || count <= 1 || irqs_disabled()) return;
  vunmap(reinterpret_cast<void*>(reinterpret_cast<u64>(addr) & ~PAGE_MASK_LOW));
}

// Register windows are not memory: a direct dereference faults. The accessors reach the device
// (and answer plain memory outside any window).
u32 OS_WriteRegisterUlong(u32, volatile u32* reg, u32 value) {
  writel(value, const_cast<u32*>(reg));
  return 0;
}

u32 OS_ReadRegisterUlong(u32, volatile u32* reg) { return readl(const_cast<u32*>(reg)); }

u32 linux_printk(const char* text) {
  if (raidstack_sob_logging.load() != 0 && text) printk("%s", text);
  return 0;
}

void OS_DebugPrint(u32, const char* fmt, va_list ap) {
  char buf[DEBUG_PRINT_MAX];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  printk("%s", buf);
}

void QxDebugPrint(u32, const char*, ...) {}

void rtos_info() { UART_Print(0, "\n"); }

void free_os_resources() {
  tmr_running = 0;
  if (timer_tick_timer_ptr) del_timer_sync(&timer_tick_timer_ptr->timer);
  // A console thread left by a lockup must be gone before the memory it uses.
  lockup_release_all();
  printk("%s: Removing mutexes created\n", __func__);
  rm_mutex();
  printk("%s: Freeing dynamic memory\n", __func__);
  free_dm();
  printk("%s: Calling iounmap\n", __func__);
  byte_pool_release_static();
  rtos_release_tables();
  lockup_forget();
  threads_should_stop = 0;
  printk("%s: exiting.\n", __func__);
}
