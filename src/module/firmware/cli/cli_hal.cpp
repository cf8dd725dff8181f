// The "hal" group (I2C devices, GPIO pins, the LED register, the backup-power switch and flash,
// DMA moves, the XOR engine, the cache-memory pattern check), the top-level "ahci" command, the
// configuration-table displays and "show batt_info".
//
// Every command calls one service of the HAL or the board and reports its result. A DMA move
// runs only between known records of the firmware, and the configuration-table display reads
// nothing outside the table.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_i2c_device.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/ciss_host.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

u32 tolvan_pattern_check = 0;

// The banner and statistics rows are always filled by bring-up.
ZORVA_OPS_TABLE cli_peer_ops cli_peers = {
    .print_fw_and_rom_info = nullptr,
    .gb_set_preservation = nullptr,
    .gb_get_flash_status = nullptr,
    .gb_start_flash_erase = nullptr,
    .gb_battery_status = nullptr,
    .dump_pms_record = nullptr,
    .cli_cache_watch = nullptr,
    .show_box_info_all = nullptr,
    .managed_cable_cmd = nullptr,
};

namespace {

constexpr u32 DMA_TYPE_LOCAL = 0;
constexpr u32 RAC_GUARD = 0x4000;
constexpr u32 RAC_RECORD = 32;
constexpr u32 RAC_DISCONTINUITIES_SHOWN = 10;
constexpr u32 I2C_DIRECT_WRITE_MAX = 8;
// A direct read takes at most this many bytes from the byte pool.
constexpr u32 I2C_DIRECT_READ_MAX = 4096;

// ---- I2C -----------------------------------------------------------------------------------

const char* const i2c_handles[] = {nullptr,
                                   "bootstrap",
                                   "host_nvram",
                                   "cache_nvram",
                                   "spd_info",
                                   "asic_temp_sensor",
                                   "board_temp_sensor",
                                   "local_nvram",
                                   "fbwc_registers",
                                   "ddr_vref_asic",
                                   "ddr_vref_dram"};

int i2c_show_handles(int, char**) {
  for (u32 h = 1; h < sizeof i2c_handles / sizeof *i2c_handles; ++h)
    UART_Print(0, "   [%u] %s\n", h, i2c_handles[h]);
  UART_Print(0, "All handles not listed are reserved\n");
  return 0;
}

int ok_or_error(u32 r) {
  if (r == 0) UART_Print(0, "   OK\n");
  else UART_Print(0, "   Error! (0x%x)\n", r);
  return r == 0 ? 0 : -1;
}

int i2c_scan(int, char**) { return ok_or_error(HAL_API_I2C_Scan()); }
int i2c_discover(int, char**) { return ok_or_error(HAL_API_I2C_ReDiscover()); }

int i2c_read(int argc, char** argv) {
  if (argc != 4) {
    UART_Print(0, "   Usage:  hal i2c read  <handle#> <offset> <#bytes>\n");
    return -1;
  }
  const u64 handle = aton(argv[1]);
  const u64 offset = aton(argv[2]);
  const u64 count = aton(argv[3]);
  if (count == 0) {
    sob_alert("   Invalid length\n");
    return -1;
  }
  const u64 size = handle <= 0xFFFFFFFFull ? board_get_i2c_device_size(static_cast<u32>(handle)) : 0;
  if (offset > size || count > size - offset) {
    sob_alert("Invalid offset and len combination\n");
    return -1;
  }
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(count)));
  if (!buffer) {
    sob_alert("Aborting, unable to allocate memory\n");
    return -1;
  }
  const u32 got = board_read_i2c_device(static_cast<u32>(handle), buffer,
                                        static_cast<u32>(offset), static_cast<u32>(count));
  if (got < count) UART_Print(0, "   Error! (0x%X)\n", got);
  if (got) dump_hex(buffer, got, DUMP_HEX_OFFSET);
  __mem_free(MEM_POOL_LPRAM, buffer);
  return got == count ? 0 : -1;
}

int i2c_write(int argc, char** argv) {
  if (argc != 4) {
    UART_Print(0, "   Usage:  hal i2c write <handle#> <offset> <byte>\n");
    return -1;
  }
  const u8 byte = static_cast<u8>(aton(argv[3]));
  const u32 n = board_write_i2c_device(static_cast<u32>(aton(argv[1])), &byte,
                                       static_cast<u32>(aton(argv[2])), 1);
  if (n == 1) UART_Print(0, "   OK\n");
  else UART_Print(0, "   Error! (0x%X)\n", n);
  return n == 1 ? 0 : -1;
}

// The request a direct command builds: bus, device address, time-out and the end offset.
bool direct_request(char** argv, u64 end, nv_device_params* p) {
  const u64 bus = aton(argv[1]);
  const u64 address = aton(argv[2]);
  const u64 timeout = aton(argv[3]);
  if (bus > 0xFF || address > 0xFF || timeout > 0xFFFFFFFFull || end > 0xFFFFFFFFull) {
    UART_Print(0, "   Bus and address are 0 to 0xFF, time-out and offset 32-bit numbers\n");
    return false;
  }
  *p = {};
  p->device_type = NV_DEVICE_TYPE_SRAM;
  p->access.bus = static_cast<u8>(bus);
  p->access.address = static_cast<u8>(address);
  p->access.address_width = 1;
  p->access.data_width = 1;
  p->access.timeout_ms = static_cast<u32>(timeout);
  p->access.addressable_size = static_cast<u32>(end);
  p->enabled = 1;
  p->cli_access_permitted = 1;
  return true;
}

int i2c_direct_read(int argc, char** argv) {
  if (argc != 6) {
    UART_Print(0, "   Usage:  hal i2c direct_read <bus> <addr> <timeout> <offset> <len>\n");
    return -1;
  }
  const u64 offset = aton(argv[4]);
  const u64 len = aton(argv[5]);
  if (len == 0) {
    UART_Print(0, "   Invalid length\n");
    return -1;
  }
  if (len > I2C_DIRECT_READ_MAX) {
    UART_Print(0, "   Length must be 1 to %u\n", I2C_DIRECT_READ_MAX);
    return -1;
  }
  nv_device_params p;
  if (!direct_request(argv, offset + len, &p)) return -1;
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(len)));
  if (!buffer) {
    UART_Print(0, "Aborting, unable to allocate memory\n");
    return -1;
  }
  const u32 got =
      HAL_API_I2C_Direct_Read(&p, static_cast<u32>(offset), static_cast<u32>(len), buffer);
  if (got == len) {
    UART_Print(0, "Successful read of %u bytes:\n", got);
    dump_hex(buffer, got, DUMP_HEX_OFFSET);
    UART_Print(0, "\n");
  } else {
    UART_Print(0, "I2C read failed (0x%X)\n", got);
  }
  __mem_free(MEM_POOL_LPRAM, buffer);
  return got == len ? 0 : -1;
}

// Writes go only to a device of the controller's own I2C table, and inside it: a typed bus and
// address that no table entry holds, or the bus switch itself, are not written.
const hal_i2c_device* writable_device(u8 bus, u8 address, u64 offset, u32 len) {
  for (const hal_i2c_device& d : i2c_params2) {
    if (d.bus != bus || d.address != address || d.address == I2C_NOT_FITTED) continue;
    if (d.device_kind == I2C_KIND_MUX) return nullptr;
    if (d.device_kind == I2C_KIND_MEMORY && (offset > d.size || len > d.size - offset))
      return nullptr;
    return &d;
  }
  return nullptr;
}

int i2c_direct_write(int argc, char** argv) {
  if (argc < 6) {
    UART_Print(0,
               "   Usage:  hal i2c direct_write <bus> <addr> <timeout> <offset> <data> [len "
               "(default: 1)]\n");
    return -1;
  }
  const u64 len = argc >= 7 ? aton(argv[6]) : 1;
  if (len < 1 || len > I2C_DIRECT_WRITE_MAX) {
    UART_Print(0, "size needs to be between 1 and %d\n", static_cast<int>(I2C_DIRECT_WRITE_MAX));
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 offset = aton(argv[4]);
  const u64 data = aton(argv[5]);
  nv_device_params p;
  if (!direct_request(argv, offset + len, &p)) return -1;
  if (!writable_device(p.access.bus, p.access.address, offset, static_cast<u32>(len))) {
    UART_Print(0,
               "   Bus %u address 0x%02X offset 0x%llX: no device of the controller's I2C table "
               "holds it, nothing written\n",
               p.access.bus, p.access.address, static_cast<unsigned long long>(offset));
    return -1;
  }
  u8 bytes[I2C_DIRECT_WRITE_MAX];
  for (u32 i = 0; i < len; ++i) bytes[i] = static_cast<u8>(data >> (8 * (len - 1 - i)));
  const u32 n =
      HAL_API_I2C_Direct_Write(&p, static_cast<u32>(offset), static_cast<u32>(len), bytes);
  UART_Print(0, "I2C write %s\n", n == len ? "Succeeded" : "Failed");
  return n == len ? 0 : -1;
}

int i2c_mpi(int argc, char** argv) {
  const char* w = argc >= 2 ? argv[1] : "";
  if (std::strcmp(w, "read") == 0) {
    UART_Print(0, (get_MPI_misc_ctrl() & 0x08) ? "Platform uses FET switch\n"
                                                 : "Platform uses in-line MUX\n");
    return 0;
  }
  if (std::strcmp(w, "setup") == 0 || std::strcmp(w, "fet") == 0 || std::strcmp(w, "mux") == 0) {
    if (cli_check_invalid_mode()) return -1;
    if (w[0] == 's') save_default_bootstrap();
    else (void)set_mpi_base_table(w[0] == 'f' ? 1 : 0);
    hal_i2c_update_topology();
    return 0;
  }
  UART_Print(0, "   Usage:  hal i2c mpi read - read current status of MPI\n");
  UART_Print(0, "   Usage:  hal i2c mpi setup - setup table entries\n");
  UART_Print(0, "   Usage:  hal i2c mpi fet - set mpi to use FET/GPO solution\n");
  UART_Print(0, "   Usage:  hal i2c mpi mux - set mpi to use in-band MUX solution\n");
  return -1;
}

int i2c_mux(int argc, char** argv) {
  const char* w = argc >= 2 ? argv[1] : "";
  if (std::strcmp(w, "default") == 0 || std::strcmp(w, "reset") == 0) {
    ktz_i2c_reset_mux(w[0] == 'r' ? 1 : 0);
    return 0;
  }
  UART_Print(0, "   Usage:  hal i2c mux default - sets mux reset back to default\n");
  UART_Print(0, "   Usage:  hal i2c mux reset - set mux reset signal\n");
  return -1;
}

// ---- GPIO ----------------------------------------------------------------------------------

int gpio_show_handles(int, char**) {
  UART_Print(0, "   [%i] cpld revision (parallel detection) (ro)\n", 8);
  UART_Print(0, "   [%i] batt_enable (wo)\n", 9);
  UART_Print(0, "   [%i] batt_enabled (ro)\n", 10);
  UART_Print(0, "   [%i] batt_pic_int (ro)\n", 11);
  UART_Print(0, "   [%i] Encryption LED\n", 25);
  UART_Print(0, "   [%i] Backplane_type (ro)\n", 12);
  UART_Print(0, "   [%i] Managed cable interrupt (ro)\n", 18);
  UART_Print(0, "   [%i] Managed cable CPLD data (ro)\n", 24);
  UART_Print(0, "   [%i] flash_mem_present (ro)\n", 17);
  return 0;
}

int gpio_read(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  hal gpio read <handle#>\n");
    return -1;
  }
  u32 value = 0;
  if (HAL_API_GPIO_Read_Pin(static_cast<u32>(aton(argv[1])), &value) != 0) {
    UART_Print(0, "   GPIO read error\n");
    return -1;
  }
  UART_Print(0, "   GPIO read: %c\n", value ? '1' : '0');
  return 0;
}

int gpio_write(int argc, char** argv) {
  if (argc != 3) {
    UART_Print(0, "   Usage:  hal gpio write <handle#> <value>\n");
    return -1;
  }
  if (HAL_API_GPIO_Write_Pin(static_cast<u32>(aton(argv[1])), aton(argv[2]) != 0 ? 1 : 0) != 0) {
    UART_Print(0, "   Invalid device handle!\n");
    return -1;
  }
  UART_Print(0, "   OK\n");
  return 0;
}

// ---- the others ----------------------------------------------------------------------------

int hal_leds(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  hal leds <bitmap>\n");
    return -1;
  }
  const u32 v = static_cast<u32>(aton(argv[1]));
  UART_Print(0, "  Setting LEDs and leds_save to 0x%02X\n", v);
  leds_save = v;
  HAL_API_LEDs_Write(v);
  return 0;
}

int hal_batt(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  hal batt {on | off}\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u32 v = static_cast<u32>(aton(argv[1]));
  cli_peers.gb_set_preservation(v);
  UART_Print(0, "   Battery state set to 0x%X\n\n", v);
  return 0;
}

int fbwc_get_status(int, char**) {
  u32 s[6] = {};
  if (cli_peers.gb_get_flash_status(s) != 0) {
    UART_Print(0, "Error calling gb_get_flash_status.\n");
    return -1;
  }
  UART_Print(0, "Data returned from call to gb_get_flash_status:\n");
  UART_Print(0, "fbwc_status    = 0x%X\n", s[0]);
  UART_Print(0, "restore_time   = 0x%X\n", s[1]);
  UART_Print(0, "valid_status   = 0x%X\n", s[2]);
  UART_Print(0, "erase_status   = 0x%X\n", s[3]);
  UART_Print(0, "backup_status  = 0x%X\n", s[4]);
  UART_Print(0, "restore_status = 0x%X\n", s[5]);
  return 0;
}

int fbwc_erase(int, char**) {
  if (cli_check_invalid_mode()) return -1;
  const u32 r = cli_peers.gb_start_flash_erase();
  if (r != 0) UART_Print(0, "Error calling gb_start_flash_erase. status = 0x%X\n", r);
  else UART_Print(0, "Success calling gb_start_flash_erase.\n");
  return r == 0 ? 0 : -1;
}

int hal_dma(int argc, char** argv) {
  static const char* const types[] = {"local", "to_host", "from_host"};
  u32 type = 3;
  if (argc == 5 || argc == 7)
    for (u32 i = 0; i < 3; ++i)
      if (std::strcmp(argv[1], types[i]) == 0) type = i;
  if (type == 3) {
    UART_Print(0,
               "   Usage:  hal dma <LOCAL|TO_HOST|FROM_HOST> <src> <dest> <count> [DEK_idx, "
               "tweak]\n");
    return -1;
  }
  if (argc == 7) {
    sob_error("ENCRYPTION_SUPPORT is disabled\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const u64 src = aton(argv[2]);
  const u64 dst = aton(argv[3]);
  const u64 count = aton(argv[4]);
  // Only moves between known records of the firmware: host addresses typed at the console are
  // not taken, and a local move must lie inside known records at both ends.
  if (type != DMA_TYPE_LOCAL) {
    UART_Print(0, "   DMA to or from host memory is not taken from the console\n");
    return -1;
  }
  if (count == 0 || count > 0xFFFFFFFFull || !cli_known_region(src, count) ||
      !cli_known_region(dst, count)) {
    UART_Print(0, "   0x%llX -> 0x%llX (len 0x%llX) is not inside known records\n",
               static_cast<unsigned long long>(src), static_cast<unsigned long long>(dst),
               static_cast<unsigned long long>(count));
    return -1;
  }
  wcxc_transfer_status done{};
  {
    mrv_guard g;
    (void)DMA_SimpleMove(type + HAL_DMA_XFER_SYNCHRONOUS, src, dst, static_cast<u32>(count), &done);
  }
  UART_Print(0, " (API return status ignored)  HAL_DMA_status=0x%X\n", done.status);
  return 0;
}

int hal_reg(int, char**) { return 0; }
int hal_cpu(int, char**) {
  UART_Print(0, "CPU Stats not enabled!\n");
  return 0;
}

int hal_xor(int argc, char** argv) {
  if (argc < 2) {
    UART_Print(0, "   Syntax:  hal xor <size> [<0/1 for sse>]\n");
    return -1;
  }
  if (cli_check_invalid_mode()) return -1;
  const int size = static_cast<int>(aton(argv[1]));
  const int sse = argc >= 3 ? (aton(argv[2]) != 0 ? 1 : 0) : 1;
  UART_Print(0, "\nWill try to re-init XOR with size=%d, use_sse=%d\n", size, sse);
  HAL_XOR_ReInit();
  return 0;
}

int hal_ram(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "rac") != 0) {
    UART_Print(0, "   Syntax:  hal ram rac [<pattern>]\n");
    return -1;
  }
  if (argc >= 3) tolvan_pattern_check = static_cast<u32>(aton(argv[2]));
  // The cache memory is read through its mapping, and only when the whole of it is mapped in
  // one piece.
  const u64 start = wcxc_ram_start ? OS_phys_to_virt(wcxc_ram_start) : 0;
  if (start == 0 || wcxc_ram_size <= 2 * RAC_GUARD ||
      OS_phys_to_virt(wcxc_ram_start + wcxc_ram_size - 1) != start + wcxc_ram_size - 1) {
    UART_Print(0, "No cache found!\n");
    return 0;
  }
  const u64 end = start + wcxc_ram_size;
  UART_Print(0, "\nRAC: Start= %p. End= %p. Size=%dMiB=0x%x\n",
             reinterpret_cast<void*>(static_cast<uintptr_t>(start)),
             reinterpret_cast<void*>(static_cast<uintptr_t>(end)),
             static_cast<int>(wcxc_ram_size >> 20), wcxc_ram_size);
  UART_Print(0, "Scanning ddr starting at %p, looking for pattern 0x%x...\n\n",
             reinterpret_cast<void*>(static_cast<uintptr_t>(start + RAC_GUARD)),
             tolvan_pattern_check);
  int checks = 0, hits = 0, misses = 0, discontinuities = 0;
  for (u64 a = start + RAC_GUARD; a + RAC_RECORD <= end - RAC_GUARD; a += RAC_RECORD) {
    const auto* w = reinterpret_cast<const u32*>(static_cast<uintptr_t>(a));
    ++checks;
    if (w[4] == tolvan_pattern_check) {
      if (misses) UART_Print(0, "Found good data after %d consecutive misses\n", misses);
      misses = 0;
      ++hits;
      continue;
    }
    if (hits && discontinuities < static_cast<int>(RAC_DISCONTINUITIES_SHOWN)) {
      ++discontinuities;
      UART_Print(0, "\nDiscontinuity %d at %p after %d consecutive successes\n", discontinuities,
                 reinterpret_cast<const void*>(w), hits);
      UART_Print(0, "+0x%08lx: [%08x %08x %x %x] %08x %08x %08x %08x\n",
                 static_cast<unsigned long>(a - start), w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                 w[7]);
    }
    hits = 0;
    ++misses;
    if ((checks & 0xFFF) == 0 && cli_check_break_requested()) break;
  }
  UART_Print(0, "\nDone.  Completed %d checks of RAC.\n", checks);
  UART_Print(0, "Leaving with %d consec. misses and %d consec. success\n\n", misses, hits);
  return 0;
}

// ---- configuration-table displays ----------------------------------------------------------

// A table the configuration table points at: only when it lies inside the table itself.
bool inside_table(u32 offset, u32 length) {
  return offset <= CISS_CFG_TABLE_SIZE && length <= CISS_CFG_TABLE_SIZE - offset;
}

int cli_show_ciss_cfg_table(int, char**) {
  const u8* t = HAL_cfg_table;
  if (!t) return 0;
  UART_Print(0, "CISS Config Table\n");
  dump_hex(t, CISS_CFG_TABLE_SIZE, DUMP_HEX_OFFSET | DUMP_HEX_U32);
  UART_Print(0, "Server Name:\n");
  dump_hex(t + 44, 16, DUMP_HEX_OFFSET);
  UART_Print(0, "Driver Version:\n");
  dump_hex(t + 124, 32, DUMP_HEX_OFFSET);
  if (PerformantMode) {
    UART_Print(0, "Performant Mode Transport Table:\n");
    const u32 offset = zbytes::le32(t + CFG_TRANSPORT_TABLE_OFFSET);
    if (offset < CISS_CFG_TABLE_SIZE) {
      sob_error("**Transport Table overlaps other fields! (0x%X < 0x%X)!\n", offset,
                CISS_CFG_TABLE_SIZE);
    } else if (!inside_table(offset, 48)) {
      UART_Print(0, "   Transport table at 0x%X lies outside the configuration table\n", offset);
    }
  }
  return 0;
}

int cli_show_ciss_cfg_space(int, char**) {
  hal_bridge_info b{};
  HAL_API_Bridge_GetInfo(&b);
  dump_hex(&b, sizeof b < 60 ? sizeof b : 60, DUMP_HEX_OFFSET);
  return 0;
}

int cli_show_batt_info(int, char**) {
  u32 count = 0, charged = 0;
  (void)cli_peers.gb_battery_status(&count, &charged);
  UART_Print(0, "battery_count = %d\n", static_cast<int>(count));
  if (count) UART_Print(0, "batts_charged_map = 0x%08x\n", charged);
  return 0;
}

}  // namespace

int cli_ahci_handler(int argc, char** argv, u32*) {
  const char* w = argc >= 2 ? argv[1] : "";
  if (std::strcmp(w, "stats") == 0) {
    UART_Print(0, "AHCI stats not enabled!\n");
    return 0;
  }
  // The AHCI layer's fake hot-add and hot-remove hooks do nothing in this system.
  if ((std::strcmp(w, "add") == 0 || std::strcmp(w, "remove") == 0) && argc >= 3) return 0;
  const char* cmd = argc >= 1 ? argv[0] : "ahci";
  UART_Print(0, "   Syntax:  %s remove <drive>\n", cmd);
  UART_Print(0, "   Syntax:  %s add <drive>\n", cmd);
  UART_Print(0, "   Syntax:  %s stats [detail] [reset]\n", cmd);
  return -1;
}

void cli_hal_show_init() {
  cli_register("show", nullptr, "ciss_cfg_space", cli_show_ciss_cfg_space, "Show ciss cfg space");
  cli_register("show", nullptr, "ciss_cfg_table", cli_show_ciss_cfg_table, "Show ciss cfg table");
  cli_register("show", nullptr, "batt_info", cli_show_batt_info, "Show battary info");
}

void hal_cli_init() {
  cli_register("hal", "i2c", "show_handles", i2c_show_handles,
               "Display list of I2C device handles");
  cli_register("hal", "i2c", "discover", i2c_discover,
               "makes bus selections to read from known devices");
  cli_register("hal", "i2c", "scan", i2c_scan,
               "detects ACK for any device (0->FC) on CURRENT channel");
  cli_register("hal", "i2c", "mpi", i2c_mpi, "access bootstrap nvram");
  cli_register("hal", "i2c", "mux", i2c_mux, "control mux reset signal");
  cli_register("hal", "i2c", "read", i2c_read, "Read from an I2C handle");
  cli_register("hal", "i2c", "write", i2c_write, "Write to an I2C handle");
  cli_register("hal", "i2c", "direct_read", i2c_direct_read, "Read from an I2C bus/device");
  cli_register("hal", "i2c", "direct_write", i2c_direct_write, "Write to an I2C bus/device");
  cli_register("hal", "gpio", "show_handles", gpio_show_handles, "Show the handles");
  cli_register("hal", "gpio", "read", gpio_read, "Read from the handle");
  cli_register("hal", "gpio", "write", gpio_write, "Write to the handle");
  cli_register("hal", nullptr, "leds", hal_leds, "Setting LEDs and leds_save");
  cli_register("hal", nullptr, "batt", hal_batt, "Turn the battery on or off");
  cli_register("hal", "fbwc", "get_status", fbwc_get_status, "Show the status of the FBWC");
  cli_register("hal", "fbwc", "erase", fbwc_erase, "Erases the FBWC's back-up flash memory");
  cli_register("hal", nullptr, "dma", hal_dma, "Do a DMA");
  cli_register("hal", nullptr, "reg", hal_reg, "reg_handler");
  cli_register("hal", nullptr, "xor", hal_xor, "xor_handler");
  cli_register("hal", nullptr, "ram", hal_ram, "ram_handler");
  cli_register("hal", nullptr, "cpu", hal_cpu, "cpu_handler");
}
