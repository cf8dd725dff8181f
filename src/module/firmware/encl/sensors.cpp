/*
 * Keeps a table of the board's sensors, each slot joining a board descriptor to the chip functions
 * that read it. Callers size the table with sensor_register_init, fill slots with sensor_register,
 * which probes the chip and takes a first reading, then run sensor_start to start the chips. Later
 * calls name a sensor by slot index, which entry() checks, and readings go through read_entry so
 * that the last value, maximum and failure count stay in step. Lookups find an index by class,
 * location and flags, and the console command prints stored state without touching a chip.
 */
#include "firmware/encl/sensors.h"

#include <cstdio>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

sensor_meta_entry* sensor_meta = nullptr;
u8 sensor_meta_count = 0;
// Set at the end of sensor_start. From then on sensor_register starts a chip itself, because the
// pass over the table has already gone by.
u8 sensor_lib_started = 0;

constexpr u32 SENSOR_TIMEOUT_MS = 255;
constexpr u32 SENSOR_CAP_TIMEOUT_MS = 1;
constexpr u32 SENSOR_ADDRESSABLE_SIZE = 1000;
constexpr u32 FLAG_TEXT_SIZE = 80;

// ---- chip drivers ---------------------------------------------------------------------------

bool reg_read(const nv_device_params* d, u32 offset, u32 reg, u8* out) {
  // The HAL returns the number of bytes moved and 0 on failure, so exactly 1 means success. The
  // sensor's register offset is added to every register number, so the same driver can serve a
  // chip mapped at another base.
  return HAL_API_I2C_Direct_Read(d, offset + reg, 1, out) == 1;
}
bool reg_write(const nv_device_params* d, u32 offset, u32 reg, u8 value) {
  return HAL_API_I2C_Direct_Write(d, offset + reg, 1, &value) == 1;
}

constexpr u32 EMC_REG_INTERNAL = 0;
constexpr u32 EMC_REG_EXTERNAL_1 = 1;
constexpr u32 EMC_REG_EXTERNAL_2 = 248;
constexpr u32 EMC_REG_STATUS = 2;
constexpr u32 EMC_REG_CONFIG_1 = 3;
constexpr u32 EMC_REG_CONFIG_2 = 4;
constexpr u32 EMC_REG_CONVERSION = 9;
constexpr u32 EMC_REG_ONE_SHOT = 15;
constexpr u32 EMC_REG_PRODUCT_ID = 237;
constexpr u32 EMC_REG_MAKER_ID = 254;
constexpr u8 EMC_MAKER = 0x5D;
constexpr u8 EMC_PRODUCT_FIRST = 0x3C;
constexpr u8 EMC_PRODUCT_LAST = 0x3F;
constexpr u8 EMC_CONVERSION_RATE = 0x47;

// The maker id is tested first and a mismatch stays silent, as it may be another chip or none.
// Only a chip with the right maker but a product id outside 0x3C to 0x3F gets a message on the
// console.
bool emc_1053_present(const nv_device_params* d, u32 offset) {
  u8 maker = 0;
  u8 product = 0;
  if (!reg_read(d, offset, EMC_REG_MAKER_ID, &maker) || maker != EMC_MAKER) return false;
  if (!reg_read(d, offset, EMC_REG_PRODUCT_ID, &product)) return false;
  if (product < EMC_PRODUCT_FIRST || product > EMC_PRODUCT_LAST) {
    UART_Print(0, "Unsupported EMC 1053 revision.  Product ID: 0x%X\n", product);
    return false;
  }
  return true;
}

s32 emc_1053_start(const nv_device_params* d, u32 offset, const u32*) {
  return reg_write(d, offset, EMC_REG_CONVERSION, EMC_CONVERSION_RATE) ? 0 : -1;
}

// Shared by the three channels, which pass their own register. The one-shot write comes before
// each reading, and if it fails the temperature register is not read and *reading keeps its old
// value.
s32 emc_1053_read_reg(const nv_device_params* d, u32 offset, u32 reg, u32* reading) {
  if (!reg_write(d, offset, EMC_REG_ONE_SHOT, 0)) return -1;
  u8 v = 0;
  // The register is a signed byte in whole degrees and the table holds unsigned readings. 0x19
  // gives 25, while 0xF6 (-10) has bit 7 set and gives 0 rather than 246, which would stick as the
  // maximum. The highest possible result is 127.
  if (!reg_read(d, offset, reg, &v)) return -1;
  *reading = (v & 0x80) ? 0 : v;  // below zero reads as 0
  return 0;
}
s32 emc_1053_int_read(const nv_device_params* d, u32 offset, u32* reading, const u32*) {
  return emc_1053_read_reg(d, offset, EMC_REG_INTERNAL, reading);
}
s32 emc_1053_ext1_read(const nv_device_params* d, u32 offset, u32* reading, const u32*) {
  return emc_1053_read_reg(d, offset, EMC_REG_EXTERNAL_1, reading);
}
s32 emc_1053_ext2_read(const nv_device_params* d, u32 offset, u32* reading, const u32*) {
  return emc_1053_read_reg(d, offset, EMC_REG_EXTERNAL_2, reading);
}

void emc_1053_print_config(const nv_device_params* d, u32 offset) {
  u8 status = 0;
  u8 c1 = 0;
  u8 c2 = 0;
  if (reg_read(d, offset, EMC_REG_STATUS, &status) && reg_read(d, offset, EMC_REG_CONFIG_1, &c1) &&
      reg_read(d, offset, EMC_REG_CONFIG_2, &c2))
    UART_Print(0, "EMC 1053 (%p) Status 0x%02X Config 1 0x%02X Config 2 0x%02X\n",
               static_cast<const void*>(d), status, c1, c2);
  else
    UART_Print(0, "EMC 1053 (%p) Configuration read failed %u\n", static_cast<const void*>(d), 0u);
}

// The backup capacitor's temperature, from the cache module's controller.
constexpr u32 CAP_REG_STATUS = 2;
constexpr u8 CAP_DETACHED = 1u << 5;
constexpr u32 CAP_REG_TEMPERATURE = 6;
constexpr u32 CAP_REG_HISTORY_FIRST = 24;
constexpr u32 CAP_HISTORY_COUNT = 6;

bool cap_register(u32 reg, u8* out) { return tusk_read_reg(reg, out, 1) == 1; }

// The device and offset are ignored because the controller is reached through tusk_read_reg, so
// the descriptor's bus and address play no part in the probe. A status with bit 5 set (0x20) means
// no capacitor, and temperatures of 0, 254 and 255 are not accepted as evidence of one.
bool tc_scap_present(const nv_device_params*, u32) {
  u8 status = 0;
  u8 t = 0;
  if (!cap_register(CAP_REG_STATUS, &status) || (status & CAP_DETACHED)) return false;
  return cap_register(CAP_REG_TEMPERATURE, &t) && t != 0 && t != 254 && t != 255;
}
s32 no_start(const nv_device_params*, u32, const u32*) { return 0; }
s32 tc_scap_read(const nv_device_params*, u32, u32* reading, const u32*) {
  u8 t = 0;
  if (!cap_register(CAP_REG_TEMPERATURE, &t)) return -1;
  *reading = t;
  return 0;
}
void tc_cap_temp_print_config(const nv_device_params*, u32) {
  u8 h[CAP_HISTORY_COUNT] = {};
  bool failed = false;
  // A failed register does not stop the loop: the others are still read, one alert covers all
  // failures, and the whole history is printed. The buffer starts zeroed so that no line shows
  // stack contents.
  for (u32 i = 0; i < CAP_HISTORY_COUNT; ++i)
    if (!cap_register(CAP_REG_HISTORY_FIRST + i, &h[i])) failed = true;
  if (failed) sob_alert("One or more supercap register reads failed\n");
  UART_Print(0, "Supercap temperature history\n");
  UART_Print(0, "  Supercap over temp       = %u\n", h[0]);
  UART_Print(0, "  Peak temperature         = %u\n", h[1]);
  UART_Print(0, "  Average in past day      = %u\n", h[2]);
  UART_Print(0, "  Average in past week     = %u\n", h[3]);
  UART_Print(0, "  Average in past year     = %u\n", h[4]);
  UART_Print(0, "  Average in past 3 years  = %u\n", h[5]);
}

// The three channels of the EMC 1053 differ only in their name and the register read.
constexpr sensor_api emc_1053_channel(const char* name,
                                      s32 (*read)(const nv_device_params*, u32, u32*, const u32*)) {
  // The initialiser is positional, so its order must follow the members of sensor_api: name,
  // class, present, start, read, print, unit, timeout, addressable size.
  return {name, SENSOR_KIND_TEMPERATURE, emc_1053_present,  emc_1053_start,
          read, emc_1053_print_config,   "C",               SENSOR_TIMEOUT_MS,
          SENSOR_ADDRESSABLE_SIZE};
}
const sensor_api emc_1053_int_api = emc_1053_channel("EMC 1053 int", emc_1053_int_read);
const sensor_api emc_1053_ext1_api = emc_1053_channel("EMC 1053 ext1", emc_1053_ext1_read);
const sensor_api emc_1053_ext2_api = emc_1053_channel("EMC 1053 ext2", emc_1053_ext2_read);
const sensor_api tc_scap_temp_api = {
    "cache supercap", SENSOR_KIND_TEMPERATURE,  tc_scap_present,      no_start,
    tc_scap_read,     tc_cap_temp_print_config, "C",                  SENSOR_CAP_TIMEOUT_MS,
    SENSOR_ADDRESSABLE_SIZE};

// Gives null for a type without a driver, which callers must test. The tables have static
// lifetime, so a slot can keep the returned pointer as its ops for as long as it exists.
const sensor_api* api_for_type(u8 type) {
  switch (type) {
    case SENSOR_TYPE_EMC1053_INTERNAL:
      return &emc_1053_int_api;
    case SENSOR_TYPE_EMC1053_EXTERNAL_1:
      return &emc_1053_ext1_api;
    case SENSOR_TYPE_EMC1053_EXTERNAL_2:
      return &emc_1053_ext2_api;
    case SENSOR_TYPE_BACKUP_CAPACITOR:
      return &tc_scap_temp_api;
    default:
      return nullptr;
  }
}

// ---- names ----------------------------------------------------------------------------------

const char* class_name(u32 c) {
  // The position in the list is the class number, so a new class has to be added at its own number
  // and the bound raised with it.
  static const char* const names[] = {"Temp", "Power", "Any"};
  return c < 3 ? names[c] : "Undefined";
}
const char* location_name(u32 l) {
  static const char* const names[] = {"Inlet Ambient", "Chip ASIC", "Top", "Bottom",
                                      "Front",         "Back",      "Any"};
  return l < 7 ? names[l] : "Undefined";
}
const char* vrkd_location_name(u32 l) {
  // This numbering is separate from the one in location_name: "Inlet Ambient" is 3 here and 0
  // there, and "Any" is 8 here and 6 there. A number from one scheme must not be passed to the
  // other.
  static const char* const names[] = {"Board",          "Cap Pack",           "Cache Module",
                                      "Inlet Ambient",  "Embedded Cache",     "Embedded Cache Mezz",
                                      "Asic",           "None",               "Any"};
  return l < 9 ? names[l] : "Undefined";
}
void flag_text(u32 flags, char* out) {
  static const char* const names[] = {"BASE", "PREF", "NODEB", "NOTHR", "THRO", "VRKD"};
  out[0] = 0;
  size_t used = 0;
  for (u32 bit = 0; bit < 16; ++bit) {
    if (!(flags & (1u << bit))) continue;
    const char* n = bit < 6 ? names[bit] : "????";
    const int w = std::snprintf(out + used, FLAG_TEXT_SIZE - used, "%s%s", used ? ", " : "", n);
    // snprintf returns the length it wanted, not what fitted, so adding it blindly would push used
    // past the buffer and wrap the unsigned remainder. With all 16 bits set, used is 78 after
    // thirteen names; the next needs 6 more, 84 is over the limit, and the loop ends with the text
    // cut but terminated.
    if (w < 0 || used + static_cast<size_t>(w) >= FLAG_TEXT_SIZE) break;
    used += static_cast<size_t>(w);
  }
}

// A registered entry, or null.
sensor_meta_entry* entry(s32 index) {
  // The index check for nearly every public call. A slot inside the table still counts as missing
  // while its ops is null, which is how the zeroed block marks slots that were never filled.
  // Callers may therefore use ops without testing it.
  if (!sensor_meta || index < 0 || index >= sensor_meta_count) return nullptr;
  sensor_meta_entry* e = &sensor_meta[index];
  return e->ops ? e : nullptr;
}

bool has_thresholds(const sensor_meta_entry* e) { return !(e->flags & SENSOR_FLAG_NO_THRESHOLDS); }

// Every reading passes through here, which keeps the slot's statistics consistent. On failure
// last_reading becomes SENSOR_READ_FAILED, the maximum is kept and *out is not written. The result
// is 0 or the driver's negative code.
s32 read_entry(sensor_meta_entry* e, u32* out) {
  u32 v = 0;
  const s32 r = e->ops->read(&e->device, e->register_offset, &v, e->thresholds);
  if (r < 0) {
    sob_error("Sensor read failed %s %u\n", e->name, static_cast<u32>(r));
    e->last_reading = SENSOR_READ_FAILED;
    // The counter stops at its top value instead of wrapping, so a sensor that failed very often
    // cannot appear to have no failures.
    if (e->read_failures != 0xFFFFFFFF) ++e->read_failures;
    return r;
  }
  if (v > e->maximum) e->maximum = v;
  e->last_reading = v;
  *out = v;
  return 0;
}

// want_location_any does two jobs: it is the wildcard value, and it tells which of the slot's two
// location fields to compare. The two wildcards must therefore have different values. All required
// flags must be set, so required 0 accepts any slot.
bool matches(const sensor_meta_entry* e, u8 kind, u32 location, u32 want_location_any,
             u32 required) {
  if (kind != SENSOR_KIND_ANY && e->ops->sensor_class != kind) return false;
  if (location != want_location_any && location != (want_location_any == SENSOR_LOCATION_ANY
                                                         ? e->location
                                                         : e->vrkd_location))
    return false;
  return (e->flags & required) == required;
}

// Decodes the raw descriptor, seven little-endian 16-bit values in a row; bytes 4B 00 read as 75.
// sensor_register loads the same bytes into thresholds[0] to [6], so the labels here and the
// SENSOR_THRESHOLD_ constants must keep the same order.
void show_thresholds(const u8* t) {
  UART_Print(0, "    Dead Threshold: %u\n", zbytes::le16(t + 0));
  UART_Print(0, "    Caution Threshold: %u\n", zbytes::le16(t + 2));
  UART_Print(0, "    Failure Message: %u\n", zbytes::le16(t + 4));
  UART_Print(0, "    Warning Message: %u\n", zbytes::le16(t + 6));
  UART_Print(0, "    Max Continuous: %u\n", zbytes::le16(t + 8));
  UART_Print(0, "    Throttle Threshold: %u\n", zbytes::le16(t + 10));
  UART_Print(0, "    Un-throttle Threshold: %u\n", zbytes::le16(t + 12));
}

void show_sensor_info(s32 index) {
  // An empty slot is reported as not valid too, so "show_info all" prints that line for each gap
  // in the table.
  const sensor_meta_entry* e = entry(index);
  if (!e) {
    UART_Print(0, "Not a valid index\n");
    return;
  }
  char flags[FLAG_TEXT_SIZE];
  flag_text(e->flags, flags);
  const nv_device_params& d = e->device;
  UART_Print(0, "  Index: %u\n", static_cast<u32>(index));
  UART_Print(0, "  Name: %s\n", e->name);
  UART_Print(0, "  Type: %u\n", e->type);
  UART_Print(0, "  Class: %s (%u)\n", class_name(e->ops->sensor_class), e->ops->sensor_class);
  UART_Print(0, "  Sensor Name: %s\n", e->ops->name);
  UART_Print(0, "  Last Reading: %u\n", e->last_reading);
  UART_Print(0, "  Location: %s (%u)\n", location_name(e->location), e->location);
  UART_Print(0, "  VRKD Location: %s (%u)\n", vrkd_location_name(e->vrkd_location),
             e->vrkd_location);
  UART_Print(0, "  Maximum Reading: %u\n", e->maximum);
  UART_Print(0, "  Read Fail Count: %u\n", e->read_failures);
  UART_Print(0, "  Flags: %s (0x%04x)\n", flags, e->flags);
  UART_Print(0, "  Unit: %s\n", e->unit);
  UART_Print(0, "  I2C Address:\n");
  UART_Print(0, "    Offset: %u\n", e->register_offset);
  UART_Print(0, "    I2C device params:\n");
  UART_Print(0, "      Device Type: %u\n", d.device_type);
  UART_Print(0, "      HAL I2C access info:\n");
  UART_Print(0, "        Bus: %u\n", d.access.bus);
  UART_Print(0, "        Address: 0x%x\n", d.access.address);
  UART_Print(0, "        Address Width: %u\n", d.access.address_width);
  UART_Print(0, "        Data Width: %u\n", d.access.data_width);
  UART_Print(0, "        Timeout(ms): %u\n", d.access.timeout_ms);
  UART_Print(0, "        Addressable Size: %u\n", d.access.addressable_size);
  UART_Print(0, "      Extended_info.eeprom.page_size: %u\n", d.page_size);
  UART_Print(0, "      Data Offset: %u\n", d.data_offset);
  UART_Print(0, "      Bus Index: %u\n", d.bus_index);
  UART_Print(0, "      CLI Access Permitted: %u\n", d.cli_access_permitted);
  UART_Print(0, "      Enabled: %u\n", d.enabled);
  UART_Print(0, "      Handle_nv_dev: %u\n", d.handle);
  if (e->ops->sensor_class == SENSOR_KIND_TEMPERATURE) {
    UART_Print(0, "  Thresholds:\n");
    UART_Print(0, "    Dead Threshold: %u\n", e->thresholds[SENSOR_THRESHOLD_DEAD]);
    UART_Print(0, "    Caution Threshold: %u\n", e->thresholds[SENSOR_THRESHOLD_CAUTION]);
    UART_Print(0, "    Failure Message: %u\n", e->thresholds[SENSOR_THRESHOLD_FAILURE_MESSAGE]);
    UART_Print(0, "    Warning Message: %u\n", e->thresholds[SENSOR_THRESHOLD_WARNING_MESSAGE]);
    UART_Print(0, "    Max Continuous: %u\n", e->thresholds[SENSOR_THRESHOLD_MAX_CONTINUOUS]);
    UART_Print(0, "    Throttle Threshold: %u\n", e->thresholds[SENSOR_THRESHOLD_THROTTLE]);
    UART_Print(0, "    Un-throttle Threshold: %u\n", e->thresholds[SENSOR_THRESHOLD_UNTHROTTLE]);
  } else if (e->ops->sensor_class == SENSOR_KIND_POWER) {
    UART_Print(0, "  Calibration: %u\n", e->thresholds[0]);
  } else {
    UART_Print(0, "  Invalid sensor class\n");
  }
}

int cli_sensor_info(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: sensor show_info <sensor index>\n");
    return -1;
  }
  if (std::strcmp(argv[1], "all") == 0) {
    UART_Print(0, "Sensor Count:%u\n", static_cast<u32>(sensor_meta ? sensor_meta_count : 0));
    for (s32 i = 0; sensor_meta && i < sensor_meta_count; ++i) {
      if (cli_runtime.cli_check_break_requested()) break;
      show_sensor_info(i);
    }
    return 0;
  }
  const u64 index = cli_runtime.aton(argv[1]);
  // The comparison is made on the full 64-bit number before it is narrowed. 4294967296 is refused
  // here, whereas narrowing first would turn it into index 0.
  if (!sensor_meta || index >= sensor_meta_count) {
    UART_Print(0, "Not a valid index\n");
    return -1;
  }
  show_sensor_info(static_cast<s32>(index));
  return 0;
}

}  // namespace

// ---- the library ------------------------------------------------------------------------------

void sensor_init() {
  cli_runtime.cli_register("sensor", nullptr, "show_info", cli_sensor_info,
                           "Show info on sensor index");
}

// Works once per load: a second call fails while a table exists, since replacing it would lose the
// registered sensors. A count of 0 succeeds but makes no table, after which sensor_register fails.
s32 sensor_register_init(u8 count) {
  if (sensor_meta) {
    sob_error("Trying to register sensors more than once.\n");
    return -1;
  }
  if (count == 0) return 0;
  void* block = nullptr;
  const u32 bytes = static_cast<u32>(sizeof(sensor_meta_entry)) * count;
  if (OS_byte_allocate(&System_Memory, &block, bytes) != 0 || !block) {
    sob_error("Not enough memory to register sensors\n");
    return -1;
  }
  // Zeroing is required, not just tidy: entry() takes a null ops to mean that the slot is
  // unregistered.
  std::memset(block, 0, bytes);
  sensor_meta = static_cast<sensor_meta_entry*>(block);
  sensor_meta_count = count;
  return 0;
}

// Returns the slot index, or -1 with the slot unchanged, as all checks come before the first write
// to it. Registering an index again replaces the slot and clears its maximum and failure count.
s32 sensor_register(const board_sensor_descriptor* descriptor, u8 index) {
  if (!sensor_meta) {
    sob_error("sensor_meta has not been allocated yet\n");
    return -1;
  }
  if (!descriptor) return -1;
  const u8* b = descriptor->bytes;
  const sensor_api* api = api_for_type(b[sensor_desc::type]);
  if (!api) {
    sob_error("Unknown sensor type 0x%X\n", b[sensor_desc::type]);
    return -1;
  }
  nv_device_params device{};
  device.device_type = NV_DEVICE_TYPE_SRAM;
  device.access.bus = b[sensor_desc::bus];
  device.access.address = b[sensor_desc::address];
  device.access.address_width = 1;
  device.access.data_width = 1;
  device.access.timeout_ms = api->timeout_ms;
  device.access.addressable_size = api->addressable_size;
  const u32 offset = b[sensor_desc::register_offset];
  // The probe uses the local device record, so an absent chip leaves nothing behind in the table.
  if (!api->present(&device, offset)) {
    sob_error("Trying to register %s and could not find it at bus:%u, address:%u\n", api->name,
              device.access.bus, device.access.address);
    return -1;
  }
  if (index >= sensor_meta_count) {
    sob_error("Attempted to register too many sensors; index:%u max:%u\n", index,
              sensor_meta_count);
    show_sensor_board_config_info(descriptor);
    return -1;
  }
  sensor_meta_entry& e = sensor_meta[index];
  e = {};
  e.type = b[sensor_desc::type];
  e.device = device;
  e.register_offset = offset;
  e.location = b[sensor_desc::location];
  // This location comes from the board layer by slot index, not from the descriptor, so sensors
  // have to be registered at the indexes that the board's rules expect.
  e.vrkd_location = board_get_vrkd_location(index);
  e.flags = zbytes::le16(b + sensor_desc::flags);
  // For example, the internal channel in slot 0 at location 0 is named "EMC 1053 int:0:Inlet
  // Ambient"; a longer name is cut to the field.
  std::snprintf(e.name, sizeof e.name, "%s:%u:%s", api->name, index, location_name(e.location));
  e.unit = api->unit;
  if (api->sensor_class == SENSOR_KIND_TEMPERATURE) {
    for (u32 i = 0; i < SENSOR_THRESHOLD_COUNT; ++i)
      e.thresholds[i] = zbytes::le16(b + sensor_desc::thresholds + 2 * i);
  } else if (api->sensor_class == SENSOR_KIND_POWER) {
    // A power sensor has one 32-bit calibration value where others have thresholds. The flag makes
    // sensor_threshold return 0 for it, so the calibration in element 0 is never handed out as a
    // temperature limit.
    e.flags = static_cast<u16>(e.flags | SENSOR_FLAG_NO_THRESHOLDS);
    e.thresholds[0] = zbytes::le32(b + sensor_desc::thresholds);
  } else {
    sob_error("sensor %s has unknown class %u\n", e.name, api->sensor_class);
  }
  // Set after the other fields, because a non-null ops is what makes the slot visible to entry(),
  // and before the first reading, because read_entry calls through it.
  e.ops = api;
  if (sensor_lib_started) {
    sob_error("Warning: sensor registered after start phase\n");
    (void)api->start(&e.device, e.register_offset, e.thresholds);
  }
  // Fills last_reading and the maximum at once. A failure here does not undo the registration; it
  // only leaves the slot with a failure count of 1.
  u32 first = 0;
  (void)read_entry(&e, &first);
  return index;
}

// Without a table it returns before setting the started flag, so sensors registered afterwards
// still wait for another call. A chip that fails to start is ignored and the rest go on.
void sensor_start() {
  if (!sensor_meta) return;
  for (s32 i = 0; i < sensor_meta_count; ++i) {
    sensor_meta_entry* e = entry(i);
    if (!e) continue;
    if ((e->flags & SENSOR_FLAG_NO_THRESHOLDS) || e->ops->sensor_class == SENSOR_KIND_TEMPERATURE)
      (void)e->ops->start(&e->device, e->register_offset, e->thresholds);
  }
  sensor_lib_started = 1;
}

// *reading is written only on success, so the caller must check the result or preset the value. A
// null reading still performs the read and updates the slot.
s32 sensor_read(s32 index, s32* reading) {
  sensor_meta_entry* e = entry(index);
  if (!e) return -1;
  u32 v = 0;
  const s32 r = read_entry(e, &v);
  if (r == 0 && reading) *reading = static_cast<s32>(v);
  return r;
}

// The search includes first_index, so to list every match pass the last result plus 1: after a hit
// at 2, continue from 3 until -1 comes back. A negative start counts as 0.
s32 sensor_lookup(u8 kind, u8 location, u32 required_flags, s32 first_index) {
  for (s32 i = first_index < 0 ? 0 : first_index; sensor_meta && i < sensor_meta_count; ++i) {
    const sensor_meta_entry* e = entry(i);
    if (e && matches(e, kind, location, SENSOR_LOCATION_ANY, required_flags)) return i;
  }
  return -1;
}

s32 sensor_lookup_vrkd(u8 kind, u8 vrkd_location, u32 required_flags, s32 first_index) {
  for (s32 i = first_index < 0 ? 0 : first_index; sensor_meta && i < sensor_meta_count; ++i) {
    const sensor_meta_entry* e = entry(i);
    if (e && matches(e, kind, vrkd_location, SENSOR_VRKD_LOCATION_ANY, required_flags)) return i;
  }
  return -1;
}

// With no matching sensor *reading is set to 0, but when one is found and its read fails the value
// is left as it was. Only the return value tells these cases from a true 0.
s32 sensor_preferred_read(u8 kind, u8 location, s32* reading) {
  const s32 i = sensor_lookup(kind, location, SENSOR_FLAG_PREFERRED, 0);
  if (i < 0) {
    if (reading) *reading = 0;
    return -1;
  }
  return sensor_read(i, reading);
}

bool sensor_index_is_valid(s32 index) { return entry(index) != nullptr; }
u32 sensor_count() { return sensor_meta ? sensor_meta_count : 0; }
const char* sensor_name(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? e->name : "";
}
u32 sensor_flags(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? e->flags : 0;
}
const char* sensor_unit(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? e->unit : "";
}
// 0 stands for an unknown sensor, a number out of range and a sensor without thresholds, so
// callers cannot tell these from a stored limit of 0.
u32 sensor_threshold(s32 index, u8 which) {
  const sensor_meta_entry* e = entry(index);
  if (!e || which >= SENSOR_THRESHOLD_COUNT || !has_thresholds(e)) return 0;
  return e->thresholds[which];
}
// Maps a location to an error number, with 1 for everything else, including an unknown index.
// Location 7 ("None") falls back on the other scheme, where 1 is "Chip ASIC", so it gives 4 just
// as "Asic" (6) does.
u32 sensor_error_type(s32 index) {
  const sensor_meta_entry* e = entry(index);
  if (!e) return 1;
  switch (e->vrkd_location) {
    case 1:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    case 7:
      return e->location == 1 ? 4 : 1;
    default:
      return 1;
  }
}

// Prints straight from the descriptor and needs neither table nor chip, so sensor_register can use
// it for a sensor it has just refused. The bytes at thresholds are shown as seven 16-bit limits or
// one 32-bit calibration, depending on the driver's class.
void show_sensor_board_config_info(const board_sensor_descriptor* descriptor) {
  if (!descriptor) return;
  const u8* b = descriptor->bytes;
  char flags[FLAG_TEXT_SIZE];
  const u16 f = zbytes::le16(b + sensor_desc::flags);
  flag_text(f, flags);
  UART_Print(0, "  Type: %u\n", b[sensor_desc::type]);
  UART_Print(0, "  Offset: %u\n", b[sensor_desc::register_offset]);
  UART_Print(0, "  Location: %s (%u)\n", location_name(b[sensor_desc::location]),
             b[sensor_desc::location]);
  UART_Print(0, "  Flags: %s (0x%04x)\n", flags, f);
  UART_Print(0, "  I2C Data:\n");
  UART_Print(0, "    Bus: %u\n", b[sensor_desc::bus]);
  UART_Print(0, "    Address: 0x%x\n", b[sensor_desc::address]);
  const sensor_api* api = api_for_type(b[sensor_desc::type]);
  if (!api) {
    UART_Print(0, "Unknown sensor type 0x%X\n", b[sensor_desc::type]);
    UART_Print(0, "  Invalid sensor class\n");
  } else if (api->sensor_class == SENSOR_KIND_TEMPERATURE) {
    show_thresholds(b + sensor_desc::thresholds);
  } else {
    UART_Print(0, "  Calibration: %u\n", zbytes::le32(b + sensor_desc::thresholds));
  }
}

// Entries of the `encl_sensor` rows that the board layer and the host's commands call.
s32 sensor_maximum_of(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->maximum) : 0;
}
// Returns the stored value without reading the chip, so it is as old as the last sensor_read or
// the reading taken at registration.
s32 sensor_last_reading_of(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->last_reading) : -1;
}

s32 sensor_caution_threshold_of(s32 index) {
  return static_cast<s32>(sensor_threshold(index, SENSOR_THRESHOLD_CAUTION));
}
s32 sensor_loc(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->location) : 0;
}
s32 sensor_loc_vrkd(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->vrkd_location) : BOARD_VRKD_NO_RULE;
}
s32 sensor_class(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->ops->sensor_class) : 0;
}
s32 sensor_read_fail_count(s32 index) {
  const sensor_meta_entry* e = entry(index);
  return e ? static_cast<s32>(e->read_failures) : 0;
}
// Changes only the counter; the last reading and the maximum stay, and an unknown index is
// ignored.
void sensor_set_read_fail_count(s32 index, u32 count) {
  if (sensor_meta_entry* e = entry(index)) e->read_failures = count;
}
s32 sensor_override(s32 index, char, s32) {
  // Nothing is stored: overrides are refused by the chips of this system.
  return sensor_meta && index >= 0 && index <= sensor_meta_count ? 0 : -1;
}

// The three values are cleared together: a null table lets sensor_register_init run again, and a
// cleared started flag keeps the next registrations from being treated as late.
void sensors_reset_state() {
  sensor_meta = nullptr;  // the byte pool is reset with the runtime
  sensor_meta_count = 0;
  sensor_lib_started = 0;
}
