// What the runtime initializes once per load: the heaps' descriptor tables and the request pools
// lived in the dynamic memory the stop frees, so a later start must find none of them.
#include "firmware/runtime/reset_state.h"

#include "firmware/runtime/fresh_value.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/shram.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "interface/resource_info.h"

void runtime_reset_state() {
  xrram_forget();
  shram_forget();
  // The driver fills the resource record again at its next probe.
  reset_to_initial(drvr_raid_resource_inf);
  // The system tick was the run's: the next start creates its own and counts from 0.
  reset_to_initial(timer_tick_timer_ptr, ticks_count_down, tmr_running, in_OS_Timer_Tick,
                   total_time);
  // The run's thread count and progress marks: a later start is not complete before it completes.
  reset_to_initial(g_num_threads_running);
  // The tasks' thread records and mailbox numbers were the run's threads and mailboxes.
  reset_to_initial(task, mailbox, thread_num);
  reset_to_initial(startup_complete, nvram_init_complete, threads_should_stop, bootblk_ver,
                   optrom_passed_info, dual_domain_supported, g_MPI_misc_ctrl, powerup_nvram_flags);
  // The request pools lived in the dynamic memory too; their stall counts are the run's.
  reset_to_initial(LogicalPoolVars, logical_pool_start, logical_list, logical_stall, thread_logical,
                   hot_logical, recover_logical, alloc_logical_stall_count, lreq_sg_free_count);
  reset_to_initial(PhysicalPoolVars, physical_pool_start, physical_stall,
                   alloc_physical_stall_count, preq_sg_free_count);
  // The console's print switches and message counts, the clock the run was told, and the lockup
  // marks (a real stop forgets the lockup itself).
  reset_to_initial(mute_uart, bypass_mute_option, no_rtc, uart_delay, counts);
  last_print_had_newline = 1;
  raidstack_sob_logging = 1;
  reset_to_initial(rtc_ymd, rtc_hms, irc_hms, tb_timer_freq);
  days_per_month[1] = 28;
  lockup_forget();
  reset_to_initial(lockup_ints_enabled, leds_save, last_lockup_saved);
}
