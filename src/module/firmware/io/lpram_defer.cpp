#include "firmware/io/lpram_defer.h"

#include <cstring>

#include "firmware/io/io_tasks.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/rtos.h"

void queue_free_lpram(void* buffer) {
  if (!buffer) return;
  os_assert_mrv_held();
  void* head = LpramDeferVars.deferred_free_lpram_head;
  std::memcpy(buffer, &head, sizeof head);
  LpramDeferVars.deferred_free_lpram_head = buffer;
  if (head == nullptr && LpramDeferVars.deferred_free_lpram_pending == 0) {
    LpramDeferVars.deferred_free_lpram_pending = 1;
    (void)OS_event_flags_set(CompletionVars.cmplt_event, EVENT_CMPLT, 0);
  }
}

u32 process_deferred_lpram_frees() {
  void* list;
  {
    mrv_guard g;
    list = LpramDeferVars.deferred_free_lpram_head;
    LpramDeferVars.deferred_free_lpram_head = nullptr;
    LpramDeferVars.deferred_free_lpram_pending = 0;
  }
  u32 n = 0;
  while (list) {
    void* next;
    std::memcpy(&next, list, sizeof next);
    __mem_free(MEM_POOL_LPRAM, list);
    list = next;
    ++n;
  }
  return n;
}
