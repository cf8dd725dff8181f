// Least behaviour until the memory managers land: both pools are served by the byte pool.
#include "firmware/runtime/mem_alloc.h"

#include "firmware/runtime/rtos.h"

namespace {
os_byte_pool least_pool = {0, "MEM_LPRAM", nullptr, 0};
}  // namespace

void* __mem_alloc(u32, u32 wait, u32 size) {
  for (;;) {
    void* p = nullptr;
    if (OS_byte_allocate(&least_pool, &p, size) == OS_SUCCESS) return p;
    if (wait == 0) return nullptr;
    OS_sleep(1);
  }
}

void __mem_free(u32, void* block) { OS_byte_free(block); }
