// Firmware start-up: stage one in the probing context, stage two at the top of PARSE, the
// option-ROM hand-off block and the management-processor window, and the readiness waits.
#include "firmware/bringup/startup.h"
#include "firmware/bringup/runtime_cli.h"

#include <algorithm>
#include <cstring>

#include "firmware/bkgnd/media_error_log.h"
#include "firmware/bkgnd/services.h"
#include "firmware/bkgnd/sensor_monitoring.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/bringup/banner.h"
#include "firmware/board/board.h"
#include "firmware/board/cache_module_least.h"
#include "firmware/cache/cache_least.h"
#include "firmware/drive/neighbour_flags.h"
#include "firmware/runtime/console.h"
#include "firmware/diag/diag_tests.h"
#include "firmware/diag/periodic_sampling.h"
#include "firmware/diag/unit_test.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/phy_rates.h"
#include "firmware/encl/sensors.h"
#include "firmware/encl/cage_console.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/event_log.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/io/io_start.h"
#include "firmware/io/io_tasks.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/nvram_least.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/pal_startup_least.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_read.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/utils.h"
#include "firmware/runtime/xrram.h"
#include "interface/glue_entry.h"

u32 scsi_chip_count = 0;
hal_pal_params* ppal_dev_params = nullptr;
os_timer timeout_timer_control_block = {};

namespace {

constexpr u32 HEARTBEAT_PERIOD_TICKS = 100;
constexpr u32 LM_START_POLLS = 60;
constexpr u32 LM_START_SLOW_POLL = 40;
constexpr u32 LM_POLL_TICKS = 100;
constexpr u32 BOOTSTRAP_NV_OFFSET = 256;
constexpr u32 BOOTSTRAP_NV_LENGTH = 8;
constexpr u32 RTC_YMD_YEAR_SHIFT = 16;
constexpr u32 RTC_YMD_MONTH_SHIFT = 8;

u8* orom_writable = nullptr;  // the same block, for the one place that clears it

void debug_assert(const char* text, u32 line) {
  hal_debug_check(false, text, __FILE__, __func__, line);
}

// Step 9 of stage one, step 2 of the management-processor search: the region count.
u32 region_info(u8 index, u8* count, hal_mem_region* region) {
  return HAL_API_RAM_GetMemInfo(index, count, region);
}

}  // namespace

const char* get_operating_system() { return "Linux"; }
u8 cpld_revision() { return 15; }
const u8* hal_orom_block() { return optrom_passed_info; }

bool shared_memory_region_usable(u32 result, u8 count, u64 base, u32 size_kib, u32 flags) {
  if (result != 0 || count == 0) return false;
  if (flags & 0x3) return false;
  // SHRAM takes the first 8 MiB and the transfer buffers the rest: a region at address 0 or
  // without room beyond the shared part would lay both out over memory that is not there.
  if (base == 0 || static_cast<u64>(size_kib) * 1024 <= SHARED_MEMORY_RESERVED) return false;
  return true;
}

void initialize_orom_data(u8* block) {
  if (!block) {
    debug_assert("orom_data", __LINE__);
    return;
  }
  optrom_passed_info = block;
  orom_writable = block;
  const u32 signature = zbytes::le32(block + OROM_SIGNATURE_OFFSET);
  if (signature == OROM_SIGNATURE) {
    if (block[OROM_FEATURES_OFFSET] & OROM_FEATURE_BACKUP)
      sw_raid_feature_flags |= SW_RAID_BACKUP_FEATURE_PRESENT;
  } else {
    std::memset(block, 0, OROM_BLOCK_SIZE);
  }
}

void initialize_ovk_communication() {
  if (ps.ovk_host_virt_addr != 0) debug_assert("ps.ovk_host_virt_addr == 0", __LINE__);
  ps.ovk_host_virt_addr = 0;
  u8 count = 0;
  hal_mem_region region{};
  if (region_info(0, &count, &region) != 0 || count < 2) {
    UART_Print(0, "initialize_ovk_communication error\n");
    return;
  }
  for (u8 i = 1; i < count; ++i) {
    if (region_info(i, nullptr, &region) != 0) continue;
    if (region.flags & HAL_MEM_MGMT_WINDOW) {
      ps.ovk_host_virt_addr = region.virt;
    } else if (region.flags & HAL_MEM_SENSOR_RECORD) {
      UART_Print(0, "Found VRKD Record. Starting now...\n");
      if (!optrom_passed_info) debug_assert("optrom_passed_info", __LINE__);
      const u32 interval =
          optrom_passed_info ? zbytes::le32(optrom_passed_info + OROM_VRKD_INTERVAL_OFFSET) : 0;
      vrkd_init(region.virt, interval);
    }
  }
}

void update_ovk_data() {
  glue_entry.drvr_get_raid_resource_info(&raid_resource_inf);
  (void)glue_entry.print_raid_resource_info();
  initialize_ovk_communication();
}

void cache_module_service_start() {
  cache_module_init();
  (void)board_start();
  sensor_start();
  vrkd_initiate_sampling();
}

void raid_application_define() {
  install_every_table();
  initialize_core_spinlocks();
  version_init();
  print_copyright_and_versions();
  print_compilation_options();
  UART_Print(0, "Operating System: %s\n", get_operating_system());
  sob_init();
  cli_init();
  runtime_cli_init();
  cli_dt_test_init();
  cli_brisq_test_init();
  unit_test_cli_init();
  sw_raid_feature_flags |= SW_RAID_STARTUP_FEATURE;
  (void)ROM_layout_initialize();
  const u32 hal_result = HAL_API_Init(nullptr, &scsi_chip_count, &ppal_dev_params);
  std::memset(bootblk_ver, 0, sizeof bootblk_ver);  // the HAL leaves its device record empty

  u8 count = 0;
  hal_mem_region region0{};
  const u32 info = region_info(0, &count, &region0);
  if (!shared_memory_region_usable(info, count, region0.virt, region0.size_kib, region0.flags)) {
    UART_Print(0, "FAILED: HAL API Initialization no shared memory!\n");
    HAL_LockUp(LU_MEM_INVALID_CFG, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  const u64 base = region0.virt;
  SHRAM_START = reinterpret_cast<u8*>(base);
  set_xrram_start_address(reinterpret_cast<u8*>(base) + SHARED_MEMORY_RESERVED);
  initialize_orom_data(reinterpret_cast<u8*>(base));
  set_xrram_size_in_bytes(region0.size_kib * 1024 - SHARED_MEMORY_RESERVED);
  initialize_ovk_communication();
  (void)board_api_init(GetPCISubsystemID(), 0);
  if (hal_result != 0) {
    HAL_LockUp(HAL_SHIM_ASSERT_ERROR, hal_result, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  UART_Print(0, "PASSED: HAL API Initialization\n");

  const u32 mem = MEM_Init(nullptr);
  if (mem != 0) {
    UART_Print(0, "FAILED: Memory Initialization (rtn =0x%08x)\n\n", mem);
    HAL_LockUp(LU_MEM_INVALID_CFG, mem, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  UART_Print(0, "PASSED: Memory Initialization\n\n");
  UART_Print(0, "Physical Requests supported  = %8u\n", 2150u);
  UART_Print(0, "Logical Requests supported   = %8u\n", 1053u);
  UART_Print(0, "Command Lists supported      = %8u\n\n", CISS_LIST_BUFFERS);

  MEM_Info();
  board_init();
  init_raid();
  services_init();
  cmm_init();
  ris_print_init();
  accel_offload_init();
  phy_test_init();
  sensor_init();

  UART_Print(0, "Initializing command I/O...\n");
  const int io = host_transport_initialize(HOST_TRANSPORT_CISS);
  if (io != 0)
    UART_Print(0, "FAILED: Command I/O initialization (rtn=0x%08X)\n", static_cast<u32>(io));
  else
    UART_Print(0, "PASSED: Command I/O initialization\n");

  Timer_Init();
  (void)OS_event_flags_create(&Heartbeat_Events, "HEARTBEAT");
  (void)OS_timer_create(&timeout_timer_control_block, OS_SYSTEM_TICK_NAME, heartbeat_timer_timeout,
                        0, HEARTBEAT_PERIOD_TICKS, HEARTBEAT_PERIOD_TICKS, 0);
  rtc_date_time now{};
  if (OS_time_get_rtc(&now) == 0) {
    UART_Print(0, "Passed getting RTC: Y-M-D= %04d-%02d-%02d. H/M/S=%02d:%02d:%02d\n",
               static_cast<int>(now.year), static_cast<int>(now.month), static_cast<int>(now.day),
               static_cast<int>(now.hour), static_cast<int>(now.minute),
               static_cast<int>(now.second));
    rtc_hms = now.hour * 3600 + now.minute * 60 + now.second;
    rtc_ymd = (now.year << RTC_YMD_YEAR_SHIFT) + (now.month << RTC_YMD_MONTH_SHIFT) + now.day;
  }
  UART_Print(0, "Board is %.16s Rev=%c\n", board_product_id(), 'A' + asic_version);

  dual_domain_supported = 0;
  pal_manager_start(scsi_chip_count, board_get_max_da_devices());
  drive_init();
  init_core();
  scsi_init();
  pci_bandwidth_init();
  cache_startup_hold = 1;
  (void)ctrlr_mode_set_to_raid();
  Task_Init_Tolvan();
}

void Init_Task() {
  pal_start_roots(scsi_chip_count, ppal_dev_params);
  if (OS_interrupt_status_get() == 0) OS_int_global_enable();

  const u32 a = HAL_API_I2C_Init();
  const u32 b = I2C_Init_Tolvan();
  if (a | b)
    UART_Print(0, "FAILED: I2C Initialization (rtn=0x%08x)\n\n", a | b);
  else
    UART_Print(0, "PASSED: I2C Initialization\n\n");
  g_MPI_misc_ctrl = get_MPI_misc_ctrl();
  const u32 c = XOR_Init_Tolvan(0);
  if (c != 0)
    UART_Print(0, "FAILED: DMAXOR Controller Initialization (rtn=0x%08x)\n\n", c);
  else
    UART_Print(0, "PASSED: DMAXOR Initialization\n");
  // An armed data-retention test counts this restart before the write cache looks at its memory.
  if (wcxc_ram_size != 0) check_for_data_retention_testing();
  sg_init();
  (void)board_set_marketing_restrictions(cache_module_size_MiB());
  const u32 e = Cache_PreInit();
  if (e == 0)
    UART_Print(0, "PASSED: Cache Controller Initialization\n\n");
  else if (e == 0xE8)
    UART_Print(0, "DIAGS: Disable_Startup string found in cache!!!");
  else
    UART_Print(0, "FAILED: Cache Controller Initialization (rtn=0x%08x)\n\n", e);
  pal_enable_phys(board_get_number_of_phys());

  hot_plug_init();
  encl_init();
  init_pal_request_pool();
  init_event_notifier();
  i2c_backplane_init();
  u8 found[3] = {};
  discover_sas_backplanes(&found[0], &found[1], &found[2]);
  error_handling_init();
  chkblk_restart();
  mon_perf_init();
  periodic_sampling_cli_init();
  ris_restart();

  const bool cache_board = cache_board_present() != 0;
  if (cache_board) {
    cache_module_service_start();
  } else {
    service_task_start();
  }
  (void)OS_thread_resume(&task[TASK_IDLE]);
  (void)board_start();
  sensor_start();
  service_start(SERVICE_SENSOR_MONITORING, nullptr, 0, 0);
  startup_complete = 1;
  UART_Print(0, "Start Up Complete\n\n");
}

u32 I2C_Init_Tolvan() {
  u8 bootstrap[BOOTSTRAP_NV_LENGTH] = {};
  if (board_get_bootstrap_nv_data(bootstrap, BOOTSTRAP_NV_OFFSET, BOOTSTRAP_NV_LENGTH) !=
      BOOTSTRAP_NV_LENGTH)
    UART_Print(0, "I2C_Init: Bootstrap NVRAM not accessible!!!\n");
  if (I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents) != LOCAL_NVRAM_IMAGE_SIZE)
    UART_Print(0, "I2C_Init: Local NVRAM not accessible!!!\n");
  u8 flags = lnv_nvram_flags();
  if (flags != 0) {
    UART_Print(0, "I2C_Init: Clearing HAL nvram flags.  Was set to 0x%x\n", flags);
    lnv_set_nvram_flags(0);
    (void)I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
    const u32 n = I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
    flags = lnv_nvram_flags();
    if (n != LOCAL_NVRAM_IMAGE_SIZE || flags != 0)
      UART_Print(0, "\nI2C_Init: Unable to clear NVRAM flags!!! flag=0x%x\n", flags);
  }
  powerup_nvram_flags = flags;
  local_nvram_pci_init();
  ctrlr_mode_load_from_nvram();
  nvram_init_complete = 1;
  local_nvram_cli_init();
  ctrlr_mode_cli_init();
  return 0;
}

void get_ciss_config_table(void* destination, u32 length) {
  if (!destination || !HAL_cfg_table) return;
  std::memcpy(destination, HAL_cfg_table, std::min(length, CISS_CFG_TABLE_SIZE));
}

namespace {

// Polls a readiness flag every 100 ticks, at most 60 times; answers whether it came up.
[[nodiscard]] bool wait_for(const std::atomic<u8>& flag, const char* name) {
  u32 i = LM_START_POLLS;
  if (flag.load() != 1) {
    do {
      OS_sleep(LM_POLL_TICKS);
      --i;
      if (i == LM_START_SLOW_POLL) {
        QxDebugPrint(1, "%s:  %s taking more than 20 sec.\n", "zorva", name);
      }
    } while (flag.load() != 1 && i > 0);
  }
  UART_Print(0, "%s: i= %d.\n", name, static_cast<int>(i));
  if (i == 0) {
    QxDebugPrint(1, "%s:  %s took more than %d sec.\n", "zorva", name,
                 static_cast<int>(LM_START_POLLS));
    HAL_DEBUG_BREAK();
    return false;
  }
  return true;
}

}  // namespace

bool wait_for_lm_start() { return wait_for(parse_ready_to_accept_cmd, "wait_for_lm_start"); }
bool wait_for_lm_init() { return wait_for(startup_complete, "wait_for_lm_init"); }
