// "show" displays of tables kept by the parts below the console: the adapters of the physical
// access layer, the platform image of the bootstrap NVRAM, the stripe-lock pool with its
// consistency checks, and the performance-statistics record.
#include <cstdint>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

namespace {

int cli_show_adapter_info(int, char**) {
  mrv_guard g;
  const u32 roots = PALMGR.PALRootCount < PAL_MAX_ROOTS ? PALMGR.PALRootCount : PAL_MAX_ROOTS;
  for (u32 r = 0; r < roots; ++r) (void)PAL_API_DumpAdapterInfo(static_cast<u8>(r));
  return 0;
}

int cli_show_platform_nvram(int, char**) {
  if (cli_check_invalid_mode()) return -1;
  dump_platform_image();
  return 0;
}

int cli_show_pms(int, char**) {
  UART_Print(0, "pms_running = %u\n", static_cast<u32>(RunFlags.pms_running.load()));
  UART_Print(0, "PMS dump (INTERNAL DATA STRUCTURE FORMAT):\n");
  const u32 busy = cli_peers.dump_pms_record ? cli_peers.dump_pms_record() : 0xFFFFFFFFu;
  UART_Print(0, "percent_busy percentage = %u%%\n", busy);
  return 0;
}

// ---- stripe locks --------------------------------------------------------------------------

// Addresses as the displays print them: hexadecimal digits, null as 0.
unsigned long long hex(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

void print_lock(const stripe_lock* l) {
  UART_Print(0, "  0x%08llX idx=0x%03X U=%02u ST=0x%09llX L=%04X u_c=%02u lreq=0x%08llX ", hex(l),
             l->lock_id, l->unit, static_cast<unsigned long long>(l->first_block), l->block_count,
             l->holder_count.load(std::memory_order_relaxed), hex(l->owner));
  if (l->owner)
    UART_Print(0, "(blk=0x%09llX, L=0x%04X)\n", static_cast<unsigned long long>(l->owner->block),
               l->owner->block_count);
  else
    UART_Print(0, "\n");
}

// Where each pool record was met on the walk.
constexpr u8 SEEN_NONE = 0;
constexpr u8 SEEN_CHAIN = 1;
constexpr u8 SEEN_FREE = 2;

// Whether the pointer is a record of the pool (a broken link ends the chain it is met on).
bool pool_record(const stripe_lock* l) {
  const auto a = reinterpret_cast<uintptr_t>(l);
  const auto b = reinterpret_cast<uintptr_t>(&locks[0]);
  return a >= b && a < b + sizeof locks && (a - b) % sizeof(stripe_lock) == 0;
}

int cli_show_stripe_locks(int, char**) {
  static u8 seen[STRIPE_LOCK_RECORDS];
  for (u8& s : seen) s = SEEN_NONE;
  u32 all = 0, active = 0;
  // The whole walk holds ST_Lock, so no break check runs in it (the check may sleep): each chain
  // and list is bounded by the pool instead.
  os_spin_guard g(&ST_Lock);
  for (u32 u = 0; u < STRIPE_LOCK_UNITS; ++u) {
    stripe_lock* const* heads = st_lock_hash_table[u];
    stripe_lock* const* tails = heads + STRIPE_LOCK_BUCKETS;
    bool any = false;
    for (u32 b = 0; b < STRIPE_LOCK_BUCKETS; ++b) any = any || heads[b] != nullptr;
    if (!any) continue;
    UART_Print(0, "\nU%02u locked stripes:\n", u);
    const u8* cfg = get_logical_data(u);
    const u32 bpr = cfg ? ris_ld_cview{cfg}.get<ris_ld::blocks_per_row>() : 0;
    for (u32 b = 0; b < STRIPE_LOCK_BUCKETS; ++b) {
      const stripe_lock* last = nullptr;
      // A chain longer than the pool loops: the walk ends it.
      u32 steps = 0;
      for (const stripe_lock* l = heads[b]; l && pool_record(l) && steps < STRIPE_LOCK_RECORDS;
           l = l->next, ++steps) {
        last = l;
        ++all;
        ++active;
        seen[l - locks] = SEEN_CHAIN;
        if (l->unit != u)
          UART_Print(0, " *** Bad unit# in following stripe lock! (on chain for U%02u):\n", u);
        if (b < STRIPE_LOCK_ROW_BUCKETS && bpr != 0) {
          if ((l->first_block / bpr) % STRIPE_LOCK_ROW_BUCKETS != b)
            UART_Print(0,
                       " *** Lock in a wrong hash table entry (U%02u, idx=%08X, ST=0x%09llX, "
                       "bpr=0x%04X)\n",
                       u, b, static_cast<unsigned long long>(l->first_block), bpr);
          if (l->first_block % bpr + l->block_count > bpr)
            UART_Print(0,
                       " *** Lock stripe length across a row boundary (U%02u, ST=0x%09llX, "
                       "L=0x%04X, bpr=0x%04X)\n",
                       u, static_cast<unsigned long long>(l->first_block), l->block_count, bpr);
        }
        print_lock(l);
      }
      if (tails[b] != last)
        UART_Print(0, " *** Lock_tail not pointing to end of list (U%02u, lt=0x%08llX)\n", u,
                   hex(tails[b]));
    }
  }
  UART_Print(0, "\nFREE lock structures:\n");
  u32 steps = 0;
  for (const stripe_lock* l = StripeLockVars.free_lock_list;
       l && pool_record(l) && steps < STRIPE_LOCK_RECORDS; l = l->next, ++steps) {
    ++all;
    seen[l - locks] = SEEN_FREE;
    if (l->holder_count.load(std::memory_order_relaxed) != 0)
      UART_Print(0, " *** Unlock_count!=0 on free stripe lock!:\n");
    print_lock(l);
  }
  if (all != STRIPE_LOCK_RECORDS || active != StripeLockVars.locked_stripes) {
    UART_Print(0, "*** Lost stripe locks! EXPECTING total=%u active=%u; FOUND total=%u active=%u\n",
               STRIPE_LOCK_RECORDS, StripeLockVars.locked_stripes, all, active);
    UART_Print(0, "\nStripe locks pool:\n");
    for (u32 i = 0; i < STRIPE_LOCK_RECORDS; ++i) {
      const stripe_lock* l = &locks[i];
      if (l->lock_id != i) {
        UART_Print(0, "Unexpected index value at offset %u, presume end of initial list\n", i);
        break;
      }
      if (seen[i] == SEEN_NONE) UART_Print(0, " *** Lock not in pool!:\n");
      UART_Print(0, "  %08llX idx=0x%03X U=%02u ST=0x%09llX L=%04X u_c=%02u lreq=0x%08llX\n",
                 hex(l), l->lock_id, l->unit, static_cast<unsigned long long>(l->first_block),
                 l->block_count, l->holder_count.load(std::memory_order_relaxed), hex(l->owner));
    }
  }
  UART_Print(0, "Done\n");
  return 0;
}

}  // namespace

void cli_show_tables_init() {
  cli_register("show", nullptr, "adapter_info", cli_show_adapter_info, "Show adapter info");
  cli_register("show", nullptr, "platform_nvram", cli_show_platform_nvram, "Show platform nvram");
  cli_register("show", nullptr, "pms", cli_show_pms,
               "Show pms - (same as bmic pms_read except it works when interrupts are disabled)");
  cli_register("show", nullptr, "stripe_locks", cli_show_stripe_locks, "Show stripe locks");
}
