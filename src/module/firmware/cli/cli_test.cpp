// The "test" group's commands that live in the console (lock-ups and hangs, drive resets and the
// periodic reset injector, sleeps, event flags, the mapper check, pool objects taken and given
// back).
//
// Safe on a live controller: "hang" waits a bounded time without holding mrv_lock; "alloc" takes
// a bounded number of requests and remembers what it handed out, and "free" gives back only
// those; addresses are never taken from the operator for anything else.
#include <cstdio>
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cli/request_log.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/device_info.h"
#include "firmware/host/diag_commands.h"
#include "firmware/io/geometry.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/shram.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/os_services.h"

namespace {

constexpr u32 READ_BLOCK_BYTES = 512;


// ---- lockup, hang, sleep -------------------------------------------------------------------

int cli_test_lockup(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "int") == 0) {
    force_controller_lockup_in_ISR.store(1);
    return 0;
  }
  UART_Print(0, "Controller lockup requested via CLI command\n");
  HAL_LockUp(LU_CLI_REQUESTED, 0, nullptr, __func__, __FILE__, __LINE__);
  return 0;
}

// Waits for new console text (the serial console of this system has no keys) or the bound,
// without mrv_lock: the controller's other tasks go on.
int cli_test_hang(int argc, char** argv) {
  const bool running = argc >= 2;
  if (running && std::strncmp(argv[1], "heart", 5) != 0) {
    UART_Print(0, "   Usage: test hang [heartbeat]\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  UART_Print(0, "Heartbeat %s; Press a key to resume operation...\n",
             running ? "running" : "stopped");
  const u32 limit = CLI_TEST_HANG_MAX_SECONDS * OS_TICKS_PER_SECOND;
  for (u32 waited = 0; waited < limit; ++waited) {
    if (cli_pass_through_command_ready.load() != CLI_PASS_FREE) break;
    (void)OS_sleep(1);
  }
  return 0;
}

int cli_test_sleep(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  test sleep <seconds>\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 seconds = aton(argv[1]);
  UART_Print(0, "Sleeping for %lu seconds...", static_cast<unsigned long>(seconds));
  // The console runs in BKGND: a sleep of more than a day is cut to one.
  const u64 ticks = seconds > 86400 ? 86400ull * OS_TICKS_PER_SECOND : seconds * OS_TICKS_PER_SECOND;
  (void)OS_sleep(static_cast<u32>(ticks));
  UART_Print(0, " OK\n");
  return 0;
}

int cli_test_set_event_flag(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  test set_event_flag <event_flag_value>\n");
    return -1;
  }
  const u32 value = static_cast<u32>(aton(argv[1]));
  u32 r = 0;
  // The flush task's group belongs to the write cache, which the console does not reach.
  for (u32 group : {ParseVars.parse_event, CompletionVars.cmplt_event, PALMgr_Events,
                    Recover_Events})
    r |= OS_event_flags_set(group, value, 0);
  UART_Print(0, "OS_event_flags_set returned status=0x%X\n\n", r);
  return 0;
}

// ---- reset -------------------------------------------------------------------------------------

namespace il = inject_layout;

// Drives the injector's reset mask can name: 16 to a word of its bitmap.
constexpr u32 RESET_MASK_DRIVES = 16 * il::DRIVE_BITMAP_WORDS;
// What the console arms: the first reset after this many seconds, device resets only.
constexpr u32 RESET_FIRST_SECONDS = 30;

bool present_drive(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present; }
bool mask_bit(u32 d) {
  const u16 w = zbytes::le16(fault_injection_settings + il::DRIVE_BITMAP + 2 * (d / 16));
  return (w >> (d % 16)) & 1u;
}
void set_mask_bit(u32 d, bool on) {
  u8* w = fault_injection_settings + il::DRIVE_BITMAP + 2 * (d / 16);
  const u16 bit = static_cast<u16>(1u << (d % 16));
  zbytes::put_le16(w, static_cast<u16>(on ? (zbytes::le16(w) | bit) : (zbytes::le16(w) & ~bit)));
}

int reset_usage() {
  UART_Print(0,
             "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in "
             "seconds>\n");
  return -1;
}

// The whole line is checked before anything changes: a usage answer leaves the injector as it was.
int cli_test_reset(int argc, char** argv) {
  if (argc < 2) return reset_usage();
  const char* target = argv[1];
  enum { STOP, ALL, ONE } form;
  u32 drive = 0;
  if (std::strcmp(target, "stop") == 0) {
    form = STOP;
  } else if (std::strcmp(target, "all_drives") == 0) {
    form = ALL;
  } else if (std::strncmp(target, "drive=", 6) == 0) {
    form = ONE;
    const u64 d = aton(target + 6);
    if (d >= RESET_MASK_DRIVES || !inject_reset_target(static_cast<u32>(d))) {
      UART_Print(0, "   Invalid drive number!\n");
      return reset_usage();
    }
    drive = static_cast<u32>(d);
  } else {
    return reset_usage();
  }
  u64 interval = 0;
  if (argc >= 3) {
    if (std::strncmp(argv[2], "interval=", 9) != 0) return reset_usage();
    interval = aton(argv[2] + 9);
  }
  {
    mrv_guard g;
    if (form == STOP) {
      fault_injection_enabled.store(0);
      for (u32 d = 0; d < RESET_MASK_DRIVES; ++d)
        if (present_drive(d)) set_mask_bit(d, false);
      return 0;
    }
    if (form == ALL) {
      for (u32 d = 0; d < RESET_MASK_DRIVES; ++d) set_mask_bit(d, present_drive(d));
    } else {
      set_mask_bit(drive, true);
    }
    if (interval != 0) {
      const u32 seconds = interval > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(interval);
      zbytes::put_le32(fault_injection_settings + il::TIME_TO_FIRST_ERROR, RESET_FIRST_SECONDS);
      zbytes::put_le32(fault_injection_settings + il::TIME_BETWEEN_ERRORS, seconds);
      zbytes::put_le32(fault_injection_settings + il::ERROR_TYPES, INJECT_DEVICE_RESET);
      fault_injection_delay = seconds;
      IoPathVars.fault_injection_mode.store(INJECT_DEVICE_RESET);
      fault_injection_enabled.store(1);
      return 0;
    }
  }
  // No interval: the reset happens now.
  if (form == ONE) {
    if (PAL_API_ResetDevice(static_cast<pal_dev_index>(drive), PAL_ACTIVE_PATH) != 0)
      sob_error("Attempt to reset device D%03u failed\n", drive);
    display_link_rates();
    return 0;
  }
  display_link_rates();
  for (u32 d = 0; d < RESET_MASK_DRIVES; ++d) {
    if (!mask_bit(d) || !inject_reset_target(d)) continue;
    if (PAL_API_ResetDevice(static_cast<pal_dev_index>(d), PAL_ACTIVE_PATH) != 0) {
      UART_Print(0, "FAILED: PAL_API ResetDev D%03u (inject_fault - SAS/SATA or SES)\n", d);
      HAL_LockUp(LU_PAL_RESET_FAILED, d, nullptr, __func__, __FILE__, __LINE__);
      return -1;
    }
  }
  return 0;
}

// ---- mapper --------------------------------------------------------------------------------

int mapper_usage() {
  UART_Print(0, "   Log to phys Usage:  test mapper <unit #> <logical drive LBA> <block count>\n");
  UART_Print(0, "   Phys to log Usage:  test mapper <phys drive> <physical drive LBA> r\n");
  return -1;
}

int cli_test_mapper(int argc, char** argv) {
  if (argc != 4) return mapper_usage();
  if (std::strcmp(argv[3], "r") == 0) {
    const u64 drive = aton(argv[1]);
    if (drive >= RIS_DRIVES) {
      UART_Print(0, "  D%03u not present\n", static_cast<u32>(drive));
      return -1;
    }
    print_pba_to_lba(static_cast<u8>(drive), aton(argv[2]));
    return 0;
  }
  if (!ris_current()) {
    UART_Print(0, "No volumes configured - invalid mapper request!\n");
    return -1;
  }
  const u64 unit = aton(argv[1]);
  if (unit > 63) {
    UART_Print(0, "lun # out of range!\n");
    return -1;
  }
  const u32 u = static_cast<u32>(unit);
  const u8* cfg = get_current_logical_data(u);
  if (!cfg || ris_unit_volume_state(u) == VOLUME_STATE_UNUSED) {
    UART_Print(0, "U%02u not configured - invalid mapper request!\n", u);
    return -1;
  }
  const u8 mode = ld_byte(cfg, LD_FAULT_TOLERANCE_MODE);
  const u64 block = aton(argv[2]);
  const u64 count = aton(argv[3]);
  const raid_level_api* api = mode < RAID_API_ROWS ? &raid_api[mode] : nullptr;
  mapped_block_layout* m =
      (api && api->no_req_mapper && count <= 0xFFFFFFFFull)
          ? api->no_req_mapper(cfg, block, static_cast<u32>(count))
          : nullptr;
  if (!m) {
    UART_Print(0, "U%02u not configured - invalid mapper request!\n", u);
    return -1;
  }
  const ris_ld_cview ld{cfg};
  UART_Print(0, "\tMapper Results: (offset to volume data: 0x%llX)\n",
             static_cast<unsigned long long>(ld.get<ris_ld::offset_to_data>()));
  for (u32 d = 0; d < MAP_MAX_MEMBERS; ++d) {
    if (m->count[d] == 0) continue;
    UART_Print(0, "\t      D%03u LBA: 0x%09llX\tblocks: %u\n", d,
               static_cast<unsigned long long>(m->start[d]), m->count[d]);
  }
  __mem_free(MEM_POOL_LPRAM, m);
  return 0;
}

int cli_test_mem_defrag(int, char**) {
  MEM_Defrag();
  UART_Print(0, "   OK\n");
  return 0;
}

// ---- read_phys_block -----------------------------------------------------------------------

int cli_test_read_phys_block(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    UART_Print(0,
               "   Usage:  test read_phys_block <physical_drive> <physical_block> "
               "[bytes_to_print]\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 drive = aton(argv[1]);
  const u64 block = aton(argv[2]);
  const u64 asked = argc == 4 ? aton(argv[3]) : READ_BLOCK_BYTES;
  const u32 shown = static_cast<u32>(asked < READ_BLOCK_BYTES ? asked : READ_BLOCK_BYTES);
  char label[32];
  std::snprintf(label, sizeof label, "block=0x%llX", static_cast<unsigned long long>(block));
  const u32 d = static_cast<u32>(drive < RIS_DRIVES ? drive : RIS_DRIVES);
  if (drive >= RIS_DRIVES || !drive_params[d].drive_present) {
    UART_Print(0, "  D%03u %s not present\n", static_cast<u32>(drive), label);
    return -1;
  }
  logical_request* l = get_thread_logical();
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, READ_BLOCK_BYTES));
  if (!l || !buffer) {
    if (buffer) __mem_free(MEM_POOL_SHRAM, buffer);
    UART_Print(0, "  Malloc error\n");
    return -1;
  }
  physical_request* p = get_physical_from_logical(l);
  // READ(10) addresses 32-bit blocks; the command builder sends READ(16) beyond them.
  const u8 status = ic_wait_command(d, l, p, block >> 32 ? hw::SCSI_READ_16 : hw::SCSI_READ_10, 0,
                                    buffer, READ_BLOCK_BYTES, block);
  const u8 iop_error = p->iop_error;
  finished_with_physical(l);
  if (status > 3) {
    UART_Print(0, "  D%03u %s read error! status=0x%X iop_error=0x%X\n", d, label, status,
               iop_error);
  } else {
    UART_Print(0, "  D%03u %s: %s", d, label, shown > 16 ? "\n" : "");
    dump_hex(buffer, shown, DUMP_HEX_OFFSET | (shown > 32 ? DUMP_HEX_U32 : 0));
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
  return status > 3 ? -1 : 0;
}

// ---- alloc / free --------------------------------------------------------------------------

const char* const resource_types[] = {"lpram", "shram", "xrram", "lreq", "preq"};
enum resource : u32 { R_LPRAM, R_SHRAM, R_XRRAM, R_LREQ, R_PREQ, R_NONE };

struct handed_out {
  void* block;
  void* handle;  // the sector allocation's descriptor
  resource kind;
};
handed_out handed[CLI_TEST_ALLOC_SLOTS] = {};

resource resource_of(const char* word) {
  for (u32 i = 0; i < R_NONE; ++i)
    if (std::strcmp(word, resource_types[i]) == 0) return static_cast<resource>(i);
  return R_NONE;
}

void types_usage(const char* usage) {
  UART_Print(0, "%s", usage);
  for (const char* t : resource_types) UART_Print(0, "    %s\n", t);
}

handed_out* free_slot() {
  for (handed_out& h : handed)
    if (!h.block) return &h;
  return nullptr;
}

void give_back(handed_out& h) {
  switch (h.kind) {
    case R_LPRAM:
      __mem_free(MEM_POOL_LPRAM, h.block);
      break;
    case R_SHRAM:
      __mem_free(MEM_POOL_SHRAM, h.block);
      break;
    case R_XRRAM:
      XRRAM_Free(static_cast<mem_block_desc*>(h.handle));
      break;
    case R_LREQ:
      free_logical_request(static_cast<logical_request*>(h.block));
      break;
    case R_PREQ:
      free_physical_request(static_cast<physical_request*>(h.block));
      break;
    case R_NONE:
      break;
  }
  h = {};
}

constexpr const char* ALLOC_USAGE =
    "   Usage:  test alloc [resource_type] [quantity]\n   where resource_type is one of:\n";
constexpr const char* FREE_USAGE =
    "   Usage:  test free [resource_type] [memory_addr]\n   where resource_type is one of:\n";

int cli_test_alloc(int argc, char** argv) {
  const resource kind = argc >= 3 ? resource_of(argv[1]) : R_NONE;
  if (kind == R_NONE) {
    types_usage(ALLOC_USAGE);
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 quantity = aton(argv[2]);
  const bool requests = kind == R_LREQ || kind == R_PREQ;
  // A pool is never drained from the console: requests are taken a bounded few at a time, and
  // only while room is left to remember them for "test free".
  const u64 limit = requests ? CLI_TEST_ALLOC_MAX_REQUESTS : 1;
  if (quantity == 0 || (requests && quantity > limit) ||
      (!requests && quantity > 0xFFFFFFFFull)) {
    UART_Print(0, "   Quantity must be 1 to %u\n",
               requests ? CLI_TEST_ALLOC_MAX_REQUESTS : 0xFFFFFFFFu);
    return -1;
  }
  const u32 n = requests ? static_cast<u32>(quantity) : 1;
  for (u32 i = 0; i < n; ++i) {
    handed_out* slot = free_slot();
    if (!slot) {
      UART_Print(0, "   %u blocks are still allocated: free some first\n", CLI_TEST_ALLOC_SLOTS);
      return -1;
    }
    void* block = nullptr;
    void* handle = nullptr;
    switch (kind) {
      case R_LPRAM:
        block = __mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(quantity));
        break;
      case R_SHRAM:
        block = __mem_alloc(MEM_POOL_SHRAM, 0, static_cast<u32>(quantity));
        break;
      case R_XRRAM: {
        mem_block_desc* d = nullptr;
        block = XRRAM_Alloc_No_Wait(static_cast<u32>(quantity), &d, 0);
        handle = d;
        break;
      }
      case R_LREQ:
        block = alloc_logical_request_no_wait();
        break;
      case R_PREQ:
        // Never the last free requests of the drives' pool.
        if (physical_requests_available() > CLI_TEST_ALLOC_MAX_REQUESTS * 4)
          block = alloc_physical_request();
        break;
      case R_NONE:
        break;
    }
    // The address is printed as "test free" reads it back.
    const auto hex = [](const void* p) {
      return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
    };
    if (kind == R_XRRAM)
      UART_Print(0, " returned ptr=0x%llX & index=0x%llX\n", hex(block), hex(handle));
    else
      UART_Print(0, " returned ptr=0x%llX\n", hex(block));
    if (!block) return -1;
    *slot = {block, handle, kind};
  }
  return 0;
}

int cli_test_free(int argc, char** argv) {
  const resource kind = argc >= 3 ? resource_of(argv[1]) : R_NONE;
  if (kind == R_NONE) {
    types_usage(FREE_USAGE);
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 address = aton(argv[2]);
  for (handed_out& h : handed) {
    if (h.block && h.kind == kind && reinterpret_cast<uintptr_t>(h.block) == address) {
      give_back(h);
      UART_Print(0, " OK\n");
      return 0;
    }
  }
  UART_Print(0, "   0x%llX is no %s block that 'test alloc' handed out\n",
             static_cast<unsigned long long>(address), resource_types[kind]);
  return -1;
}

}  // namespace

void cli_test_reset() {
  cli_queue_watch_reset();
  for (handed_out& h : handed)
    if (h.block) h = {};
}

void cli_test_init() {
  cli_register("test", nullptr, "lockup", cli_test_lockup, "Test lockup");
  cli_register("test", nullptr, "hang", cli_test_hang, "Hang heartbeat");
  cli_register("test", nullptr, "reset", cli_test_reset, "Reset a drive");
  cli_register("test", nullptr, "sleep", cli_test_sleep, " Sleep for X seconds");
  cli_register("test", nullptr, "set_event_flag", cli_test_set_event_flag,
               "sets the same event bit in all event groups -- EXCEPT SIO_Events");
  cli_register("test", nullptr, "mapper", cli_test_mapper, "Test Mapper");
  cli_register("test", nullptr, "mem_defrag", cli_test_mem_defrag, "Run memory defrag");
  cli_register("test", nullptr, "read_phys_block", cli_test_read_phys_block,
               "Read physical blocks");
  cli_register("test", nullptr, "alloc", cli_test_alloc, "Test alloc");
  cli_register("test", nullptr, "free", cli_test_free, "Test free");
}
