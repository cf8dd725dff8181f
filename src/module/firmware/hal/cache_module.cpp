// The cache module description, the DRAM size from SPD and the `tusk` back end.
#include "firmware/hal/cache_module.h"

#include <cstring>

#include "firmware/hal/board_entry.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

// Zeroed `cm` holds null operation slots, which the accessors below turn into 0, so they can be
// called before cache_module_init has run.
cache_module_description cm = {};
hal_mem_region cm_mem_info = {};
ddr_description ddr_info = {};
u8 mfg_info[MFG_INFO_SIZE] = {};

namespace {

constexpr u8 SIGNATURE_TUSK_A = 0x6A, SIGNATURE_TUSK_B = 0x6B;
constexpr u8 SIGNATURE_MARROWLIGHT = 0x6D, SIGNATURE_VINDEL = 0x6E;
constexpr u8 GRADE_INDUSTRIAL = 'I';
constexpr u8 TUSK_MIN_FLASHABLE = 20;
// Counts total tries, the first included, for both PIC register reads and writes.
constexpr u32 PIC_ATTEMPTS = 3;
constexpr u32 KIB_PER_MIB_SHIFT = 10;

struct code_name {
  u8 code;
  const char* name;
};
constexpr code_name dram_vendors[] = {{'E', "Elpida"}, {'H', "Hynix"},  {'M', "Micron"},
                                      {'N', "Nanya"},  {'P', "ProMOS"}, {'S', "Samsung"}};
// The '0' entry must stay first: print_mfg_information takes element 0 directly when the module
// reports code 0.
constexpr code_name reg_buf_vendors[] = {
    {'0', "Not applicable, U-DIMM"}, {'I', "IDT"}, {'P', "INPHI"}, {'T', "TI"}};
constexpr code_name pcb_vendors[] = {
    {'B', "BoardTek"}, {'C', "Compeq"}, {'G', "GCE"}, {'T', "Tripod"}};
constexpr code_name nand_vendors[] = {{'M', "Micron"}};

// Gives the first entry's name for the code, or nullptr when none matches, so the caller can print
// the raw code instead.
template <size_t N>
const char* name_of(const code_name (&table)[N], u8 code) {
  for (const code_name& c : table)
    if (c.code == code) return c.name;
  return nullptr;
}

bool is_rev_letter(u8 c) { return c >= 'A' && c <= 'Z'; }
// An empty slot reads as code 0, so callers need no null check for back ends that leave operations
// out.
u8 call_u8(u8 (*op)()) { return op ? op() : 0; }

// Only the two offsets that differ between the DDR generations are kept here; the density byte
// sits at SPD_DENSITY_AT for both.
struct spd_layout {
  const char* name;
  u32 organisation_at;
  u32 bus_width_at;
};
constexpr spd_layout ddr3_layout{"DDR3", SPD_DDR3_ORGANISATION_AT, SPD_DDR3_BUS_WIDTH_AT};
constexpr spd_layout ddr4_layout{"DDR4", SPD_DDR4_ORGANISATION_AT, SPD_DDR4_BUS_WIDTH_AT};

bool spd_byte(u32 offset, u8* value) { return dram_spd_read(offset, value, 1) == 0; }

// The JEDEC size rule, in 32-bit arithmetic in this order: ranks x (die MiB x bus / device width).
u32 dimm_size_MiB(const spd_layout& l) {
  // Tracks only density and bus-width failures. A bad device width or rank count shows as a value
  // left at 0, which is tested together with this flag before the division.
  bool failed = false;
  u8 v = 0;
  u32 capacity_mb = 0, bus_width = 0, device_width = 0, ranks = 0;
  if (!spd_byte(SPD_DENSITY_AT, &v)) {
    failed = true;
  } else if (v & 0x08) {
    UART_Print(0, "Unknown DDR module size in SPD density=0x%x\n", v & 0x0F);
    failed = true;
  } else {
    // The low three bits are a power of two over 256 Mb: code 4 gives 256 << 4 = 4096 Mb. Codes
    // with bit 3 set were refused above.
    capacity_mb = 256u << (v & 0x07);
  }
  if (!spd_byte(l.bus_width_at, &v)) {
    failed = true;
  } else if ((v & 0x07) <= 3) {
    bus_width = 8u << (v & 0x07);
  } else {
    UART_Print(0, "Unknown DDR module memory Bus width in SPD 0x%x\n", v & 0x07);
    failed = true;
  }
  // One byte carries both values: bits 0-2 the device width, bits 3-5 the rank count less one. For
  // 0x09 the width is 4 << 1 = 8 and the ranks are 1 + 1 = 2.
  if (spd_byte(l.organisation_at, &v)) {
    if ((v & 0x07) <= 3)
      device_width = 4u << (v & 0x07);
    else
      UART_Print(0, "Unknown DDR module device width in SPD 0x%x\n", v & 0x07);
  }
  if (spd_byte(l.organisation_at, &v)) {
    const u32 code = (v >> 3) & 0x07;
    if (code <= 3)
      ranks = code + 1;
    else
      UART_Print(0, "Unknown DDR module number of ranks in SPD 0x%x\n", code);
  }
  u32 size = 0;
  // An unsupported code ends here just as a failed read does, and the size stays 0. The
  // device_width test also keeps the division below from dividing by zero.
  if (failed || device_width == 0 || ranks == 0)
    sob_alert("Failed retrieving SPD over i2C\n");
  else
    size = ranks * ((capacity_mb / 8) * bus_width / device_width);
  UART_Print(0, "%s SPD: %u MiB (bus width=0x%x, density=0x%x, dev_width=0x%x, ranks=0x%x)\n",
             l.name, size, bus_width, capacity_mb, device_width, ranks);
  return size;
}

// Prints one vendor and revision line. A null name prints the raw code; a revision outside 'A' to
// 'Z' goes through bad_rev_fmt, which must take exactly one integer argument and end the line
// itself.
void print_vendor_rev(const char* label, const code_name* name, u8 code, u8 rev,
                      const char* bad_rev_fmt) {
  if (name)
    UART_Print(0, "   %-31s= %s ", label, name->name);
  else
    UART_Print(0, "   %-31s= Unknown vendor 0x%02X ", label, code);
  if (is_rev_letter(rev))
    UART_Print(0, "rev %c\n", rev);
  else
    UART_Print(0, bad_rev_fmt, rev);
}

// Like name_of, but returns the entry, because print_vendor_rev needs a pointer it can test for
// null.
template <size_t N>
const code_name* find(const code_name (&table)[N], u8 code) {
  for (const code_name& c : table)
    if (c.code == code) return &c;
  return nullptr;
}

// Reads through the slots of `cm`, so it has to run after the back end has filled them; an empty
// slot prints as code 0.
void print_mfg_information() {
  UART_Print(0, "DIMM Manufacturer Info\n");
  const u8 dram = call_u8(cm.dram_mfg);
  print_vendor_rev("DRAM", find(dram_vendors, dram), dram, call_u8(cm.dram_die_rev),
                   "Unknown rev %02X\n");
  // An absent operation is the code 0, which names an unbuffered module as '0' does.
  const u8 reg = call_u8(cm.reg_buf_mfg);
  print_vendor_rev("Registered Buffer", reg == 0 ? &reg_buf_vendors[0] : find(reg_buf_vendors, reg),
                   reg, call_u8(cm.reg_buf_rev), "rev %02X\n");
  const u8 pcb = call_u8(cm.pcb_vendor);
  if (const char* n = name_of(pcb_vendors, pcb))
    UART_Print(0, "   PCB Vendor                     = %s\n", n);
  else
    UART_Print(0, "   PCB Vendor                     = Unknown vendor 0x%02X\n", pcb);
  // The NAND lines describe the flash that preserves the data, so a board without that support
  // stops here.
  if (!board_hal.board_supports_data_preservation()) {
    UART_Print(0, "No data preservation hardware present\n\n");
    return;
  }
  const u8 nand = call_u8(cm.nand_flash_mfg);
  print_vendor_rev("NAND Flash", find(nand_vendors, nand), nand, call_u8(cm.nand_flash_rev),
                   "Unknown rev %02X\n");
  if (cache_module_grade() == 1)
    UART_Print(0, "   NAND Flash Temperature Grade   = Industrial\n");
  else
    UART_Print(0, "   NAND Flash Temperature Grade   = Commercial\n");
  UART_Print(0, "\n");
}

// Keeps the platform id of the current controller in the cache NVRAM. It compares against the RAM
// copy, so cache_module_init calls it only after cache_nvram_load has succeeded.
void update_mated_controller() {
  const u8 platform = static_cast<u8>(nvram_hal.getPlatformId());
  if (platform == 0xFF) {
    sob_alert("Unable to determine current mated controller.\n");
    return;
  }
  const u8 old = cache_nvram_contents[cnv::mated_controller];
  // An unchanged id costs no NVRAM write.
  if (old == platform) return;
  UART_Print(0, "Mated Controller Info\n");
  UART_Print(0, "   Previous Mated Controller      = 0x%02X\n", old);
  // The RAM copy is changed first because it is the buffer handed to the write below, which counts
  // as done only when it returns CACHE_NVRAM_WRITTEN_SIZE.
  cache_nvram_contents[cnv::mated_controller] = platform;
  if (nvram_hal.I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents) !=
      CACHE_NVRAM_WRITTEN_SIZE)
    sob_alert("Unable to update mated controller in cache NVRAM\n");
}

// The first region flagged as cache memory, scanning while the HAL answers.
bool find_cache_region(hal_mem_region* out) {
  // Each HAL call refreshes the count, and the index is checked after the call. With a count of 3
  // the scan ends after index 2; with 0 it ends after the first call. `out` is written only on a
  // match.
  u8 count = 0;
  for (u8 i = 0;; ++i) {
    hal_mem_region r{};
    if (HAL_API_RAM_GetMemInfo(i, &count, &r) != 0) return false;
    if (r.flags & HAL_MEM_CACHE) {
      *out = r;
      return true;
    }
    if (static_cast<u32>(i) + 1 >= count) return false;
  }
}

}  // namespace

s32 dram_spd_read(u32 offset, u8* buffer, u32 length) {
  if (!buffer || length == 0) return -1;
  // A short read counts as a failure: the board layer must return exactly the requested length.
  return board_hal.board_get_spd_data(buffer, offset, length) == length ? 0 : -1;
}

// Depends on dram_init having set the offset and its flag; without them it returns -1 and leaves
// the buffer alone.
s32 dram_signature(u8* buffer, u32 length) {
  if (!ddr_info.signature_available) return -1;
  return dram_spd_read(ddr_info.signature_offset, buffer, length);
}

s32 dram_mfg_info(u8* buffer, u32 length) {
  if (!ddr_info.mfg_info_available) return -1;
  return dram_spd_read(ddr_info.mfg_info_offset, buffer, length);
}

u32 ddr3_dimm_size_MiB() { return dimm_size_MiB(ddr3_layout); }
u32 ddr4_dimm_size_MiB() { return dimm_size_MiB(ddr4_layout); }
u32 dram_dimm_size_MiB() { return ddr_info.size_mib; }

// Must run before dram_signature and dram_mfg_info, whose offsets it sets. A failure to read the
// type byte returns before `ddr_info` is touched.
s32 dram_init() {
  u8 type = 0;
  if (!spd_byte(SPD_MEMORY_TYPE_AT, &type)) return -1;
  ddr_info.memory_type = type;
  // Both flags are dropped before the type is examined, so only the DDR3 branch leaves the
  // signature and manufacturing data readable.
  ddr_info.signature_available = 0;
  ddr_info.mfg_info_available = 0;
  if (type == SPD_TYPE_DDR3) {
    ddr_info.size_mib = ddr3_dimm_size_MiB();
    ddr_info.signature_available = 1;
    ddr_info.signature_offset = SPD_DDR3_SIGNATURE_AT;
    ddr_info.mfg_info_available = 1;
    ddr_info.mfg_info_offset = SPD_DDR3_MFG_INFO_AT;
    return 0;
  }
  // No offsets are set for DDR4, so dram_signature fails and cache_module_init reports the type as
  // unknown unless board_is_fvb_board answers first.
  if (type == SPD_TYPE_DDR4) {
    ddr_info.size_mib = ddr4_dimm_size_MiB();
    return 0;
  }
  // An unrecognised type is still sized by the DDR3 rule, but the result is -1.
  ddr_info.size_mib = ddr3_dimm_size_MiB();
  sob_alert("Unsupported DRAM type 0x%x\n", type);
  return -1;
}

// The order matters: `cm` is cleared, the SPD read, the type chosen and its slots filled, and only
// then are the power check, NVRAM and printing done, since they use those slots and flags.
void cache_module_init() {
  // Each run describes the module afresh; only the described flag survives until the scan.
  const u8 described = cm.described;
  cm = {};
  cm.described = described;
  (void)dram_init();
  // The board query decides the type by itself here; the SPD signature is not read.
  if (board_hal.board_is_fvb_board()) {
    cm.type = CACHE_MODULE_VINDEL;
  } else {
    u8 signature = 0;
    if (dram_signature(&signature, 1) != 0) {
      cm.type = CACHE_MODULE_UNKNOWN;
    } else if (signature == SIGNATURE_TUSK_A || signature == SIGNATURE_TUSK_B) {
      cm.type = CACHE_MODULE_TUSK;
      cm.fbwc_solution = 1;
      cm.has_nvram = 1;
      // Comes after dram_init, because tusk_init reads the manufacturing bytes at the offset found
      // there.
      tusk_init(&cm);
    } else if (signature == SIGNATURE_MARROWLIGHT) {
      cm.type = CACHE_MODULE_MARROWLIGHT;
    } else if (signature == SIGNATURE_VINDEL) {
      cm.type = CACHE_MODULE_VINDEL;
    } else {
      cm.type = CACHE_MODULE_UNKNOWN;
    }
  }
  // A back end without a check, such as `tusk`, is taken to have a valid power source.
  if (!cm.power_source_check) {
    cm.power_source_valid = 1;
  } else {
    cm.power_source_valid = cm.power_source_check() ? 1 : 0;
    if (!cm.power_source_valid) sob_alert("Wrong power source detected! Cache will be disabled!\n");
  }
  hal_mem_region region{};
  // The region size is in KiB: 1048576 >> 10 gives 1024 MiB. No cache region gives 0.
  cm.cache_memory_size_mib = find_cache_region(&region) ? region.size_kib >> KIB_PER_MIB_SHIFT : 0;
  UART_Print(0, "Found %u MiB of cache memory\n", cm.cache_memory_size_mib);
  // A failed load skips the mated-controller update, which would otherwise compare and write back
  // contents that were not loaded. The manufacturing data comes from the SPD, so it is printed
  // either way.
  if (cm.has_nvram) {
    if (nvram_hal.cache_nvram_load() != 0)
      sob_error("Unable to load cache NVRAM contents!\n");
    else
      update_mated_controller();
    print_mfg_information();
  }
  // Cleared first so that a scan that fails or finds nothing leaves the size, width and speed at
  // 0.
  cm_mem_info = {};
  u8 count = 0;
  hal_mem_region first{};
  // If the HAL does not answer for region 0, `described` keeps its earlier value; after a first
  // run the type then still reads as unknown.
  if (HAL_API_RAM_GetMemInfo(0, &count, &first) != 0) return;
  if (find_cache_region(&region)) cm_mem_info = region;
  // Set even when no region is flagged as cache memory: the module is described, with a size of 0.
  cm.described = 1;
}

u32 cache_module_start(void* board_record) {
  // A module without a start operation yields 0.
  return cm.start ? static_cast<u32>(cm.start(static_cast<board_info*>(board_record))) : 0;
}
// The check is needed because type 0 is CACHE_MODULE_TUSK, which a zeroed `cm` would otherwise
// report.
u32 cache_module_type() { return cm.described ? cm.type : CACHE_MODULE_UNKNOWN; }
const char* cache_module_type_ascii(int type) {
  switch (type) {
    case CACHE_MODULE_TUSK:
      return "Tusk";
    case CACHE_MODULE_MARROWLIGHT:
      return "Marrowlight";
    case CACHE_MODULE_VINDEL:
      return "Vindel";
    default:
      return "Unknown";
  }
}
u32 cache_module_fbwc_solution() { return cm.described ? cm.fbwc_solution : 0; }
u8 cache_module_power_source_valid() { return cm.described ? cm.power_source_valid : 0; }
// Does not depend on `described`, so it holds as soon as the type has been chosen.
u8 cache_module_has_nvram() { return cm.has_nvram; }
u32 cache_module_size_MiB() { return cm.cache_memory_size_mib; }
// In KiB and from the region copy, while cache_module_size_MiB is computed separately in `cm`.
u32 cache_module_size() { return cm_mem_info.size_kib; }
u16 cache_module_data_width() { return cm_mem_info.bus_width; }
u16 cache_module_transfer_rate() { return cm_mem_info.speed; }
// The HAL leaves the reason byte after the speed at 0.
u8 cache_module_transfer_rate_reason() { return 0; }
int cache_module_grade() { return cm.grade ? cm.grade() : 0; }
int cache_module_backup_power_type() { return cm.backup_power_type ? cm.backup_power_type() : 0; }
u8 cache_module_dram_mfg() { return call_u8(cm.dram_mfg); }
u8 cache_module_dram_die_rev() { return call_u8(cm.dram_die_rev); }
u8 cache_module_reg_buf_mfg() { return call_u8(cm.reg_buf_mfg); }
u8 cache_module_reg_buf_rev() { return call_u8(cm.reg_buf_rev); }
u8 cache_module_nand_flash_mfg() { return call_u8(cm.nand_flash_mfg); }
u8 cache_module_nand_flash_rev() { return call_u8(cm.nand_flash_rev); }
u8 cache_module_pcb_vendor() { return call_u8(cm.pcb_vendor); }
u32 cache_module_backup_power_needed_mw() { return cm.backup_power_needed_mw; }
u32 cache_module_backup_time_ms() { return cm.backup_time_ms; }
u32 cache_module_firmware_flashable(u32 version) {
  // Only the low byte is compared. With a minimum of 20, 0x0114 (low byte 20) gives 1 and 0x0113
  // (19) gives 0. Without a back end the minimum is 0 and each version passes.
  return (version & 0xFF) >= cm.min_flashable_fw_version ? 1 : 0;
}

// Returns 0 only when the module's recovery ran and the cleared disable code reached the NVRAM.
// The `tusk` back end installs no recovery, so it gets -1 here.
s32 cache_module_recover_from_backup_failure() {
  if (!cm.recovery) {
    sob_alert("Cache module recovery functionality not available\n");
    return -1;
  }
  UART_Print(0, "Beginning cache module recovery...\n");
  if (cm.recovery() < 0) return -1;
  {
    // The guard covers the error flag and the RAM byte together; it is released at the closing
    // brace, before the I2C write.
    mrv_guard g;
    encl_backup.gb_clear_backup_error_flag();
    cache_nvram_contents[cnv::perm_disabled] = 0;
  }
  if (nvram_hal.I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents) ==
      CACHE_NVRAM_WRITTEN_SIZE)
    return 0;
  sob_error("Unable to clear permanent disable code from cache NVRAM\n");
  return -1;
}

// Fills the operation slots and limits only; type, fbwc_solution and has_nvram are the caller's.
void tusk_init(cache_module_description* slots) {
  if (dram_mfg_info(mfg_info, MFG_INFO_SIZE) != 0) {
    sob_alert("Unable to read cache module mfg info from SPD\n");
    // Zeroed so that the code accessors return 0 rather than leftovers of a partial or earlier
    // read.
    std::memset(mfg_info, 0, sizeof mfg_info);
  }
  slots->start = nullptr;
  slots->grade = tusk_grade;
  slots->dram_mfg = tusk_dram_mfg;
  slots->dram_die_rev = tusk_dram_die_rev;
  slots->reg_buf_mfg = tusk_reg_buf_mfg;
  slots->reg_buf_rev = tusk_reg_buf_rev;
  slots->nand_flash_mfg = tusk_nand_flash_mfg;
  slots->nand_flash_rev = tusk_nand_flash_rev;
  slots->pcb_vendor = tusk_pcb_vendor;
  slots->backup_power_type = tusk_backup_power_type;
  slots->power_source_check = nullptr;
  slots->backup_power_needed_mw = 0;
  slots->backup_time_ms = 0;
  slots->min_flashable_fw_version = TUSK_MIN_FLASHABLE;
  slots->recovery = nullptr;
}

// Returns 0 once a try delivers the full length, -1 after three short ones. It gives up without
// touching the PIC when the backup layer reports a cache PIC with a hardware error that is in its
// bootloader.
s32 tusk_read_reg(u32 offset, u8* buffer, u32 length) {
  if (encl_backup.gb_is_cache_pic() && encl_backup.gb_hw_error() &&
      encl_backup.gb_pic_in_bootloader())
    return -1;
  for (u32 i = 0; i < PIC_ATTEMPTS; ++i)
    if (board_hal.board_get_cache_pic_nv_data(buffer, offset, length) == length) return 0;
  return -1;
}

// Each try resends the whole buffer from the start, so a partly accepted write is repeated in
// full.
s32 tusk_write_reg(u32 offset, const u8* buffer, u32 length) {
  for (u32 i = 0; i < PIC_ATTEMPTS; ++i)
    if (board_hal.board_write_cache_pic_nv_data(buffer, offset, length) == length) return 0;
  return -1;
}

// The accessors index the manufacturing bytes: 0-1 DRAM vendor and die revision, 2-3 register
// buffer, 4-5 NAND flash, 6 temperature grade, 8 PCB vendor; byte 7 is not used. A zeroed array
// reads as grade 0, printed as Commercial.
int tusk_grade() { return mfg_info[6] == GRADE_INDUSTRIAL ? 1 : 0; }
u8 tusk_dram_mfg() { return mfg_info[0]; }
u8 tusk_dram_die_rev() { return mfg_info[1]; }
u8 tusk_reg_buf_mfg() { return mfg_info[2]; }
u8 tusk_reg_buf_rev() { return mfg_info[3]; }
u8 tusk_nand_flash_mfg() { return mfg_info[4]; }
u8 tusk_nand_flash_rev() { return mfg_info[5]; }
u8 tusk_pcb_vendor() { return mfg_info[8]; }
int tusk_backup_power_type() { return 1; }
