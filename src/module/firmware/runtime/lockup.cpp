// The lockup path's core: the stop, parking and the console after it. Saving the lockup in the
// NVRAM and showing it on the LEDs belong to the floors above (lockup.h names what they define).
#include "firmware/runtime/lockup.h"

#include <array>
#include <exception>

#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup_save.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"
#include "kernel/log.h"

std::atomic<u8> in_lockup_state{0};
std::atomic<u32> current_lockup_code{0};
std::atomic<u32> current_lockup_detail{0};
u32 lockup_ints_enabled = 0;
std::atomic<u8> OS_started{1};
u32 leds_save = 0;

bool firmware_locked_up() { return in_lockup_state.load() != 0; }
u8 last_lockup_saved = 0;

namespace {

struct lockup_name {
  u32 code;
  const char* name;
};

constexpr std::array<lockup_name, 98> lockup_names = {{
    {0x11, "HAL_UNCORRECTABLE_ECC_ERROR"},
    {0x12, "HAL_PCI_ERROR"},
    {0x13, "HAL_SHIM_ASSERT_ERROR"},
    {0x14, "HAL_COP1_ASSERT_ERROR"},
    {0x15, "HAL_COP2_ASSERT_ERROR"},
    {0x16, "HAL_BAD_DMA_CDB"},
    {0x17, "HAL_BOGUS_DATA_AT_RESET"},
    {0x18, "HAL_SPURIOUS_INTERRUPT"},
    {0x19, "HAL_API_UNEXPECTED_FAILURE"},
    {0x1F, "HAL_CACHE_NOT_RESPONDING"},
    {0x80, "LU_UNHANDLED_INTERRUPT: Critical Input"},
    {0x81, "LU_UNHANDLED_INTERRUPT: Machine Check"},
    {0x82, "LU_UNHANDLED_INTERRUPT: Data Storage"},
    {0x83, "LU_UNHANDLED_INTERRUPT: Instruction Storage"},
    {0x84, "LU_UNHANDLED_INTERRUPT: External Input"},
    {0x85, "LU_UNHANDLED_INTERRUPT: Alignment"},
    {0x86, "LU_UNHANDLED_INTERRUPT: Program"},
    {0x87, "LU_UNHANDLED_INTERRUPT: Reserved (IVOR7)"},
    {0x88, "LU_UNHANDLED_INTERRUPT: System Call"},
    {0x89, "LU_UNHANDLED_INTERRUPT: Reserved (IVOR9)"},
    {0x8A, "LU_UNHANDLED_INTERRUPT: Decrementer"},
    {0x8B, "LU_UNHANDLED_INTERRUPT: Fixed-Interval Timer"},
    {0x8C, "LU_UNHANDLED_INTERRUPT: Watchdog Timer"},
    {0x8D, "LU_UNHANDLED_INTERRUPT: Data TLB Error"},
    {0x8E, "LU_UNHANDLED_INTERRUPT: Instruction TLB Error"},
    {0x8F, "LU_UNHANDLED_INTERRUPT: Debug"},
    {0xA0, "LU_MEM_INVALID_CFG"},
    {0xA1, "LU_MEM_INVALID_MOVE"},
    {0xA2, "LU_MEM_BAD_ADDR"},
    {0xA3, "LU_MEM_ALLOC_PHYSICAL_STARTUP"},
    {0xA4, "LU_MEM_PHYSICAL_POOL_UNAVAILABLE"},
    {0xA5, "LU_MEM_LOGICAL_POOL_UNAVAILABLE"},
    {0xA6, "LU_MEM_COMMAND_POOL_UNAVAILABLE"},
    {0xA7, "LU_SMGR_ROOT_MALLOC_ERROR"},
    {0xA8, "LU_SMGR_ABORT_ERROR"},
    {0xA9, "LU_SMGR_TIMEOUT_ERROR"},
    {0xAA, "LU_SMGR_FREE_ERROR"},
    {0xAB, "LU_SMGR_RESET_TARGET_ERROR"},
    {0xAC, "LU_SMGR_RESET_BUS_ERROR"},
    {0xAD, "LU_SMGR_REJECTED_IOP"},
    {0xAE, "LU_NU_ACTIVATE_HISR"},
    {0xAF, "LU_NU_INVALID_TASK_ID"},
    {0xB0, "LU_NU_RECV_MAILBOX"},
    {0xB1, "LU_NU_SEND_MAILBOX"},
    {0xB2, "LU_NU_HISR_CMD_UNAVAILABLE"},
    {0xB3, "LU_NU_HISR_SCSI_UNAVAILABLE"},
    {0xB4, "LU_THREAD_OUT_OF_ORDER"},
    {0xB5, "LU_THREAD_UNAVAILABLE"},
    {0xB6, "LU_NU_HISR_POWER_UNAVAILABLE"},
    {0xB7, "LU_RIS_MALLOC_ERROR"},
    {0xB8, "LU_RIS_INVALID_FAIL_DRIVE"},
    {0xB9, "LU_SG_BAD_ELEMENT"},
    {0xBA, "LU_SG_BAD_LIST"},
    {0xBB, "LU_REQ_INVALID_LIST_TYPE"},
    {0xBC, "LU_REQ_INVALID_INTERNAL"},
    {0xBD, "LU_REQ_NOT_OUTSTANDING"},
    {0xBE, "LU_REQ_ALREADY_OUTSTANDING"},
    {0xBF, "LU_REQ_EXCESS_COMPLETIONS"},
    {0xC0, "LU_REQ_NEGATIVE_CURRENT_COUNT/LU_HW_POST_ERROR"},
    {0xC1, "LU_REQ_ALREADY_PENDING_TEST"},
    {0xC2, "LU_REQ_WRITE_THRU_COUNT"},
    {0xC3, "LU_REQ_INVALID_XFER_TYPE"},
    {0xC4, "LU_REQ_INVALID_UNIT"},
    {0xC5, "LU_REQ_INVALID_REBUILD_STATE"},
    {0xC6, "LU_REQ_INVALID_STRIPE_TO_UNLOCK"},
    {0xC7, "LU_REQ_INVALID_PHYSICAL_OP"},
    {0xC8, "LU_REQ_INVALID_IOP_TIMEOUT"},
    {0xC9, "LU_REQ_EXCESS_LOGICAL_COMPLETIONS"},
    {0xCA, "LU_TAPE_PARAMS_DONT_EXIST"},
    {0xCB, "LU_MEM_ZLPALLOC_FAILED"},
    {0xCC, "LU_BAD_SCSI_OPCODE"},
    {0xCD, "LU_BAD_SCSI_BUS_NUMBER"},
    {0xCE, "LU_HW_SCSI_CHIP_PCI_ERROR"},
    {0xCF, "LU_NULL_PAL_PTR"},
    {0xD3, "LU_PHY_CONTROL_FAILED"},
    {0xD4, "LU_ON_BOARD_EXP_FAILED"},
    {0xDD, "LU_DROP_DEAD"},
    {0xE0, "LU_XRRAM_ZERO_FREE_COUNT"},
    {0xE1, "LU_XRRAM_INVALID_XFER_SIZE"},
    {0xE2, "LU_FAULT_INJECTION"},
    {0xE3, "LU_ASSERTION_ERROR"},
    {0xE4, "LU_SG_LIST_TOO_MANY_ELEMENTS"},
    {0xE5, "LU_INVALID_BACKUP_DRIVE"},
    {0xE6, "LU_MPI_INVALID_STATE"},
    {0xE7, "LU_MPI_INVALID_PTR"},
    {0xE8, "DLU_STARTUP_DISABLED"},
    {0xE9, "DLU_MEMORY_CORR_ERR"},
    {0xEA, "LU_PAL_EVENT_OVERFLOW"},
    {0xEB, "LU_MPI_INVALID_REQ"},
    {0xEC, "LU_MPI_INTERNAL_FAILED"},
    {0xED, "LU_MPI_RESET_FAILED"},
    {0xEE, "LU_SMGR_RESET_LOGUNIT_ERROR"},
    {0xEF, "LU_CLI_FORCED_LOCKUP"},
    {0xF0, "LU_INVALID_CALLBACK_STATE"},
    {0xFC, "LU_UNEXPECTED_PROGRAM_ERROR"},
    {0xFD, "LU_INVALID_BOARD"},
    {0xFF, "LU_NO_A1_LSI_SUPPORT"},
    {0xF103, "LU_INT_CACHE_NOT_PRES"},
}};

constexpr int NO_CONTEXT = -1;
constexpr u32 LEDS_LOW_BYTE = 0xFF;

// The context that stopped the firmware, and the one that serves the console after it (the same
// one unless the lockup came in interrupt context).
std::atomic<int> lockup_owner_ctx{NO_CONTEXT};
std::atomic<int> lockup_console_ctx{NO_CONTEXT};
std::atomic<kthread*> lockup_console_thread{nullptr};

bool teardown_requested() { return threads_should_stop.load() != 0; }

// Leaves a parked context at module removal: a firmware thread ends as its loop would; any other
// context goes back to its caller, as nothing of the firmware runs on afterwards.
void leave_parked_context() {
  if (rtos::current_is_firmware_thread() && std::uncaught_exceptions() == 0) {
    throw rtos::thread_terminate{};
  }
}

void park_until_teardown() {
  while (!teardown_requested()) rtos::sleep_ticks(1);
  leave_parked_context();
}

// Serves the console once per tick for as long as the module stays loaded.
void serve_console() {
  lockup_runtime.process_deferred_i2c_writes();
  while (!teardown_requested() && !kthread_should_stop()) {
    cli_runtime.check_for_cli_input();
    rtos::sleep_ticks(1);
  }
}

int console_thread_fn(void*) {
  lockup_console_ctx.store(smp_processor_id());
  serve_console();
  return 0;
}

void enter_stopped_state() {
  const u32 id = current_task_id();
  OS_started = 0;
  UART_Print(0, "Waiting for CLI input...\n");
  (void)id;
  // Parked, never spinning with the lock: other contexts that need it park in lockup_gate.
  if (OS_interrupt_status_get() == 0) OS_int_global_enable();
  if (in_interrupt()) {
    // An interrupt context must not serve the console (nor wait on the NVRAM write): a thread
    // does both.
    kthread* t = kthread_run(console_thread_fn, nullptr, "%s", "LOCKUP_CLI");
    lockup_console_thread.store(t);
    park_until_teardown();
    return;
  }
  lockup_console_ctx.store(smp_processor_id());
  serve_console();
  leave_parked_context();
}

void mark_lockup_owner() {
  int none = NO_CONTEXT;
  lockup_owner_ctx.compare_exchange_strong(none, smp_processor_id());
}

void take_global_lock() {
  lockup_ints_enabled = OS_interrupt_status_get();
  OS_int_global_disable();
  OS_started = 0;
}

}  // namespace

const char* lockup_code_name(u32 code) {
  for (const auto& n : lockup_names) {
    if (n.code == code) return n.name;
  }
  return "Other";
}

void lockup_gate() {
  if (in_lockup_state.load() == 0) return;
  const int me = smp_processor_id();
  if (me == lockup_owner_ctx.load() || me == lockup_console_ctx.load()) return;
  park_until_teardown();
}

void HAL_LockUp(u32 code, u32 detail, const char* text, const char* function, const char* file,
                u32 line) {
  if (in_lockup_state.exchange(1) != 0) {
    if (smp_processor_id() == lockup_owner_ctx.load()) {
      // Raised again from inside the save path of this context: stop here, as the stopper.
      UART_Print(0, "RECURSIVE LOCKUP!!\n");
      enter_stopped_state();
      return;
    }
    // Another context is already stopping the firmware: this one must not run on either.
    park_until_teardown();
    return;
  }
  mark_lockup_owner();
  take_global_lock();
  if (text) {
    UART_Print(0, "ASSERT: %s,", text);
  } else {
    UART_Print(0, "LOCKUP:");
  }
  UART_Print(0, " function=%s, file=%s, line=%u\n", function ? function : "", file ? file : "",
             line);
  HAL_CO_PreLockUp_SaveInfo(code, detail);
  enter_stopped_state();
}

void HAL_CO_PreLockUp_SaveInfo(u32 code, u32 detail) {
  printk("DBGBREAKPOINT at file %s, line %d, function %s\n", __FILE__, __LINE__, __func__);
  in_lockup_state = 1;
  mark_lockup_owner();
  take_global_lock();
  UART_Print(0, "LOCKUP: code=0x%02X detail=0x%08X leds=0x%02X address=0x%X ie=%u\n", code, detail,
             leds_save, 0u, lockup_ints_enabled);
  UART_Print(0, "  task=%u\n", current_task_id());
  UART_Print(0, "  code=0x%02X=%s\n", code, lockup_code_name(code));
  if (current_lockup_code.load() != 0) {
    UART_Print(0, "RECURSIVE LOCKUP!!\n");
    enter_stopped_state();
    return;
  }
  current_lockup_code = code;
  current_lockup_detail = detail;
  if (code != LU_NOT_LOGGED) {
    lockup_runtime.log_in_local_nvram(code, leds_save & LEDS_LOW_BYTE, 0);
    lockup_runtime.cache_nvram_update();
  }
  lockup_runtime.led_lockup(code);
}

void HAL_CO_LockUp() {
  in_lockup_state = 1;
  mark_lockup_owner();
  enter_stopped_state();
}

u32 lockup_save_ints_enabled() {
  lockup_ints_enabled = OS_interrupt_status_get();
  return lockup_ints_enabled;
}

void dump_stack_trace() {}
void print_all_other_threads_callstack() {}
void debug_print_callstack() {}

void lockup_release_all() {
  kthread* t = lockup_console_thread.exchange(nullptr);
  if (t) kthread_stop(t);
}

void lockup_forget() {
  in_lockup_state = 0;
  current_lockup_code = 0;
  current_lockup_detail = 0;
  lockup_owner_ctx = NO_CONTEXT;
  lockup_console_ctx = NO_CONTEXT;
  OS_started = 1;
}
