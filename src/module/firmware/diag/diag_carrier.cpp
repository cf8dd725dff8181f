// The host's diagnostic access to the drive carriers (code 0x81) and to the backplane PICs (code
// 0x83) of the I2C cages: registers, tray data, resets, LEDs and activity one-shots, reached
// through the enclosure layer's rows of `encl_pal`. Every drive and box index the host names is
// checked before a record is read, and no hardware is touched by a refused request.
//
// Runs in PARSE as part of the management command; the error bytes are PARSE's alone.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/io/sg_list.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/os_services.h"

namespace {

constexpr u8 CARRIER_DIR_TO_HOST = 0x26;
constexpr u8 CARRIER_DIR_FROM_HOST = 0x27;
constexpr u16 EVERY_DRIVE_INDEX = 0xFFFF;

constexpr u8 dt_ApiRevNumber = 5;
constexpr u8 bq_ApiRevNumber = 1;

constexpr u8 DT_SUB_REGISTERS = 0;
constexpr u8 DT_SUB_TRAY_DATA = 1;
constexpr u8 DT_SUB_GENERATE_AUTH = 2;
constexpr u8 DT_SUB_RESET = 3;
constexpr u8 DT_SUB_LED = 4;
constexpr u8 DT_SUB_VERIFY_AUTH = 5;
constexpr u8 DT_SUB_CLEAR_ONE_SHOT = 6;
constexpr u8 DT_SUB_TRAY_BOX_BAY = 7;
constexpr u8 API_SUB_ERROR = 0xEF;
constexpr u8 API_SUB_REVISION = 0xFF;

constexpr u8 BQ_SUB_REGISTERS = 0;
constexpr u8 BQ_SUB_RESET = 1;
constexpr u8 BQ_SUB_LED = 2;
constexpr u8 BQ_SUB_CLEAR_ONE_SHOT = 3;
constexpr u8 BQ_SUB_PIC_COUNT = 4;
constexpr u8 BQ_SUB_ONE_SHOT = 5;

// Error bytes of code 0x81.
constexpr u8 DT_ERR_NOT_PRESENT = 1;
constexpr u8 DT_ERR_I2C = 2;
constexpr u8 DT_ERR_NO_MEMORY = 3;
constexpr u8 DT_ERR_RANGE = 4;
constexpr u8 DT_ERR_SEP = 6;
// Error bytes of code 0x83.
constexpr u8 BQ_ERR_NOT_BRISQ = 1;
constexpr u8 BQ_ERR_TRANSFER = 2;
constexpr u8 BQ_ERR_RANGE = 3;

constexpr u32 CARRIER_REGISTER_BYTES = 16;
constexpr u32 TRAY_DATA_WINDOW = 256;
constexpr u32 BQ_PIC_REGISTER_BYTES = 48;
constexpr u32 PIC_HANDLE_FIRST = 40;
constexpr u32 PIC_BOXES = 4;  // boxes 0..3 are the internal signal groups
constexpr u32 LAST_BOX = 15;
constexpr u32 LAST_PIC_DRIVE = 31;
constexpr u16 FIRST_INVALID_PIC_DRIVE = 255;
constexpr u32 CARRIER_READ_WAIT_TICKS = 5;
constexpr u32 PIC_RESET_MS = 500;
constexpr u32 PIC_RESET_WAIT_TICKS = 400;
constexpr u8 CARRIER_REG_CONTROL3 = 13;
constexpr u8 CARRIER_REG_FW = 2;
constexpr u8 CARRIER_ACTIVITY_RESET = 2;
constexpr u8 CARRIER_ONE_SHOT_MIN_FW = 5;  // firmware above this keeps the activity one-shot
constexpr u8 PIC_REG_CONTROL1 = 4;
constexpr u8 PIC_ACTIVITY_RESET = 2;
constexpr u8 CARRIER_WRITE_UNPROTECTED = 0;

u8 dt_error_status = 0;
u8 bq_error_status = 0;

u16 le16_field(const logical_request* L, u32 at) {
  return static_cast<u16>(L->cdb[at] | L->cdb[at + 1] << 8);
}

// The bytes a tray-data request moves: the smaller of the request's length and the host buffer.
u32 move_length(const logical_request* L) {
  return std::min<u32>(le16_field(L, 10), diag_data_transfer_length(L));
}

void refuse(logical_request* L) { L->status = LREQ_STATUS_INVALID; }
void failed(logical_request* L) { L->status = LREQ_STATUS_FAILED; }

// A failed operation: its error byte, its console line, and the request's failed status.
__attribute__((format(printf, 4, 5))) void fail_with(logical_request* L, u8* error_byte, u8 error,
                                                     const char* fmt, ...) {
  *error_byte = error;
  va_list ap;
  va_start(ap, fmt);
  (void)vUART_Print(0, fmt, ap);
  va_end(ap);
  failed(L);
}

bool drive_present(u32 drive) {
  return drive < PALMGR.MaxDrivesOnCtlr && drive < DRIVE_PARAMS_COUNT &&
         drive_params[drive].drive_present != 0;
}
bool direct_attached(u32 drive) { return drive < PALMGR.MaxDirectAttachDevices; }
const char* link_name(u32 drive) { return direct_attached(drive) ? "I2C" : "SEP"; }
u8 link_error(u32 drive) { return direct_attached(drive) ? DT_ERR_I2C : DT_ERR_SEP; }

// The box record of a drive index, or null (no such drive, or no box).
const SAS_ENCLOSURE_DATA* box_of_drive(u32 drive) {
  if (drive >= DRIVE_PARAMS_COUNT) return nullptr;
  const u8 box = drive_params[drive].box_index;
  return box < SAS_ENCLOSURE_RECORDS ? &sas_enclosure[box] : nullptr;
}

void send_byte(logical_request* L, u8 value) { diag_send_to_host(L, &value, 1); }
void send_u32(logical_request* L, u32 value) {
  const u8 le[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                    static_cast<u8>(value >> 16), static_cast<u8>(value >> 24)};
  diag_send_to_host(L, le, sizeof le);
}

// A buffer from shared memory for the length of one request, freed when it goes.
struct diag_buffer {
  explicit diag_buffer(u32 n) : bytes(static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, n))) {
    if (bytes) std::memset(bytes, 0, n);
  }
  ~diag_buffer() {
    if (bytes) __mem_free(MEM_POOL_SHRAM, bytes);
  }
  diag_buffer(const diag_buffer&) = delete;
  diag_buffer& operator=(const diag_buffer&) = delete;
  u8* bytes;
};

void dt_read_registers(logical_request* L, u32 drive) {
  if (!drive_present(drive)) {
    fail_with(L, &dt_error_status, DT_ERR_NOT_PRESENT,
              "diag_dt_read_registers: The specified dovetail carrier is not present\n");
    return;
  }
  OS_sleep(CARRIER_READ_WAIT_TICKS);
  u8 regs[CARRIER_REGISTER_BYTES] = {};
  if (!encl_pal.get_dovetail_carrier_registers(drive, regs)) {
    fail_with(L, &dt_error_status, link_error(drive),
              "diag_dt_read_registers: Could not read dovetail carrier registers because of %s "
              "error\n",
              link_name(drive));
    return;
  }
  diag_send_to_host(L, regs, sizeof regs);
}

// Where a tray-data request goes: the carrier of a drive, or the carrier in a bay of a box.
struct tray_target {
  u32 drive;
  u32 box;
  u32 bay;
  bool by_bay;
  u32 get(u8* buffer, u32 offset, u32 length) const {
    return by_bay ? encl_pal.get_tray_data_box_bay(box, bay, buffer, offset, length)
                  : encl_pal.get_tray_data(drive, buffer, offset, length);
  }
  u32 put(const u8* buffer, u32 offset, u32 length) const {
    return by_bay ? encl_pal.put_tray_data_box_bay(box, bay, buffer, offset, length)
                  : encl_pal.put_tray_data(drive, buffer, offset, length);
  }
  u32 unprotect() const {
    return by_bay ? encl_pal.dovetail_carrier_write_protect_box_bay(box, bay,
                                                                    CARRIER_WRITE_UNPROTECTED)
                  : encl_pal.dovetail_carrier_write_protect(drive, CARRIER_WRITE_UNPROTECTED);
  }
};

// The move both forms share once the request is checked: the tray data read to the host, or the
// host's bytes written with the write protection taken off first (and left off). A failure is
// named by `link` with its error byte (a read by bay names a transfer error).
void tray_move(logical_request* L, const char* name, const tray_target& t, u32 offset, u32 length,
               const char* link, u8 error) {
  diag_buffer b(length);
  if (!b.bytes) {
    fail_with(L, &dt_error_status, DT_ERR_NO_MEMORY, "%s: Could not allocate memory\n", name);
    return;
  }
  if (L->cdb[0] == CARRIER_DIR_TO_HOST) {
    if (t.get(b.bytes, offset, length)) {
      diag_send_to_host(L, b.bytes, length);
    } else if (t.by_bay) {
      fail_with(L, &dt_error_status, DT_ERR_I2C,
                "%s: Could not read the dovetail carrier's NVRAM because of a transfer error\n",
                name);
    } else {
      fail_with(L, &dt_error_status, error,
                "%s: Could not read the dovetail carrier's NVRAM because of %s error\n", name,
                link);
    }
    return;
  }
  (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(b.bytes), length, 0, SGCOPY_BRIDGE, nullptr);
  if (!t.unprotect()) {
    fail_with(L, &dt_error_status, error,
              "%s: Could not unwrite-protect dovetail carrier NVRAM because of %s error\n", name,
              link);
    return;
  }
  if (!t.put(b.bytes, offset, length))
    fail_with(L, &dt_error_status, error,
              "%s: Could not write to dovetail carrier NVRAM because of %s error\n", name, link);
}

void dt_read_write_nvram(logical_request* L, u32 drive) {
  const char* name = "diag_dt_read_write_nvram";
  const u32 length = move_length(L);
  const u32 offset = le16_field(L, 4);
  if (length == 0) {
    refuse(L);
    return;
  }
  if (!drive_present(drive)) {
    fail_with(L, &dt_error_status, DT_ERR_NOT_PRESENT,
              "%s: The specified dovetail carrier is not present\n", name);
    return;
  }
  if (offset + length > TRAY_DATA_WINDOW) {
    fail_with(L, &dt_error_status, DT_ERR_RANGE, "%s: Can not read\\write the specified region\n",
              name);
    return;
  }
  tray_move(L, name, {drive, 0, 0, false}, offset, length, link_name(drive), link_error(drive));
}

constexpr u16 LAST_CARRIER_LED_CODE = 10;

// The carrier LED test of one present drive; false (the error byte and the line given) when the
// carrier is not authentic or the test failed.
bool dt_led_one(u32 drive, u16 code, bool walking) {
  if (!encl_pal.dovetail_carrier_authentic(drive)) {
    dt_error_status = link_error(drive);
    UART_Print(0,
               walking ? "diag_dt_led_control: Could not control LED state because D%03u is not "
                         "authentic\n"
                       : "diag_dt_led_control: Could not control LED state because of D%03u is "
                         "not authentic\n",
               drive);
    return false;
  }
  if (!encl_pal.test_write_led_control(drive, code)) {
    dt_error_status = link_error(drive);
    UART_Print(0, "diag_dt_led_control: Could not control LED state because of %s error on D%03u\n",
               link_name(drive), drive);
    return false;
  }
  return true;
}

void dt_led_control(logical_request* L, u16 drive, u16 code) {
  if (code > LAST_CARRIER_LED_CODE) {
    fail_with(L, &dt_error_status, DT_ERR_RANGE,
              "diag_dt_led_control: The specified LED parameter is not valid\n");
    return;
  }
  if (drive != EVERY_DRIVE_INDEX) {
    if (!drive_present(drive)) {
      fail_with(L, &dt_error_status, DT_ERR_NOT_PRESENT,
                "diag_dt_led_control: The specified dovetail carrier is not present\n");
    } else if (!dt_led_one(drive, code, false)) {
      failed(L);
    }
    return;
  }
  // Every present drive in index order: a carrier that is not authentic ends the walk, a failed
  // test does not.
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!drive_present(d)) continue;
    if (!dt_led_one(d, code, true)) {
      failed(L);
      if (!encl_pal.dovetail_carrier_authentic(d)) return;
    }
  }
}

void dt_read_write_nvram_box_bay(logical_request* L, u16 box, u16 bay) {
  const char* name = "diag_dt_read_write_nvram_box_bay";
  const u32 length = move_length(L);
  if (length == 0) {
    refuse(L);
    return;
  }
  if (length > TRAY_DATA_WINDOW) {
    fail_with(L, &dt_error_status, DT_ERR_RANGE, "%s: length is OUT_OF_BOUNDS. length = %u\n", name,
              length);
    return;
  }
  if (box >= SAS_ENCLOSURE_RECORDS) {
    fail_with(L, &dt_error_status, DT_ERR_RANGE, "%s: box is OUT_OF_BOUNDS. box = %u\n", name, box);
    return;
  }
  // "I2C" and error 2 name a carrier cage's failure, "SEP" and error 6 any other box's.
  const bool i2c = sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_CARRIERS;
  tray_move(L, name, {0, box, bay, true}, 0, length, i2c ? "I2C" : "SEP",
            i2c ? DT_ERR_I2C : DT_ERR_SEP);
}

constexpr u32 AUTH_REPLY_BYTES = 1024;
constexpr u32 AUTH_ENTRY_FIRST = 4;
constexpr u32 AUTH_TABLE_BYTES = 36;
constexpr u32 AUTH_CHALLENGE_AT = 4;
constexpr u32 AUTH_RESPONSE_AT = 20;
constexpr u32 AUTH_KEY_BYTES = 16;
constexpr u32 AUTH_TABLE_PROBLEM = 0x0000FFFF;
constexpr u8 DT_ERR_AUTH = 5;
constexpr u32 AUTH_SEP_CHECKS = 16;  // one processor per box
constexpr u32 AUTH_KEY_INDEX_AT = 3;
constexpr u32 AUTH_VALUES_BYTES = AUTH_TABLE_BYTES - AUTH_KEY_INDEX_AT;
static_assert(AUTH_VALUES_BYTES == CARRIER_AUTH_VALUES_SIZE);
// The host's request: the challenge, then the key index.
constexpr u32 AUTH_HOST_BYTES = AUTH_KEY_BYTES + 1;
// The values handed to the enclosure layer: key index, challenge, response.
constexpr u32 VALUES_CHALLENGE_AT = 1;
constexpr u32 VALUES_RESPONSE_AT = VALUES_CHALLENGE_AT + AUTH_KEY_BYTES;
constexpr u8 AUTH_NO_RESPONSE_FILL = 0xFF;

// Provisioning: the carriers' response to the host's challenge and key index goes into the
// stored authentication table (all 0xFF when no carrier answered), which the next start uses.
// The copy in an adapter's own NVRAM belongs to a root of the first protocol, which this
// controller's roots never are.
void dt_generate_auth_data(logical_request* L) {
  const char* name = "diag_dt_generate_auth_data";
  if (diag_data_transfer_length(L) < AUTH_HOST_BYTES) {
    refuse(L);
    return;
  }
  diag_buffer host(AUTH_HOST_BYTES);
  if (!host.bytes) {
    fail_with(L, &dt_error_status, DT_ERR_NO_MEMORY, "%s: Could not allocate memory\n", name);
    return;
  }
  (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(host.bytes), AUTH_HOST_BYTES, 0, SGCOPY_BRIDGE,
                       nullptr);
  u8 table[AUTH_TABLE_BYTES] = {};
  const s32 read = read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER);
  if (read != PIT_OK && read != PIT_BAD_CHECKSUM) {
    UART_Print(0,
               "%s: dovetail carrier table is not found in embedded platform image\n", name);
    failed(L);
    return;
  }
  u8 values[AUTH_VALUES_BYTES] = {};
  values[0] = host.bytes[AUTH_KEY_BYTES];
  std::memcpy(values + VALUES_CHALLENGE_AT, host.bytes, AUTH_KEY_BYTES);
  encl_pal.generate_authentication_response(0, values);
  const bool answered = std::memcmp(values + VALUES_RESPONSE_AT, values + VALUES_CHALLENGE_AT,
                                    AUTH_KEY_BYTES) != 0;
  if (answered) {
    UART_Print(0, "%s: saving authentication data\n", name);
    std::memcpy(table + AUTH_KEY_INDEX_AT, values, sizeof values);
  } else {
    UART_Print(0, "%s: Could not generate authentication response data\n", name);
    std::memset(table + AUTH_KEY_INDEX_AT, AUTH_NO_RESPONSE_FILL, AUTH_VALUES_BYTES);
    failed(L);
  }
  if (write_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER) != 0) {
    UART_Print(0, "%s: error writing to Bootstrap NVRAM\n", name);
    failed(L);
  }
}

// The check of the stored carrier authentication values: a 1,024-byte reply, a big-endian count
// of problems and one big-endian entry per problem (as many as the reply holds).
void dt_verify_auth_data(logical_request* L) {
  const char* name = "diag_dt_verify_auth_data";
  u8 reply[AUTH_REPLY_BYTES] = {};
  u32 entries = 0;
  auto problem = [&](u32 entry) {
    const u32 at = AUTH_ENTRY_FIRST + 4 * entries;
    if (at + 4 > sizeof reply) return;
    for (u32 i = 0; i < 4; ++i) reply[at + i] = static_cast<u8>(entry >> (8 * (3 - i)));
    ++entries;
  };
  u8 table[AUTH_TABLE_BYTES] = {};
  const s32 read = read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER);
  const char* fault = nullptr;
  if (read != PIT_OK && read != PIT_BAD_CHECKSUM)
    fault = "%s: The dovetail carrier table does not exist\n";
  else if (std::memcmp(table + AUTH_CHALLENGE_AT, table + AUTH_RESPONSE_AT, AUTH_KEY_BYTES) == 0)
    fault = "%s: The challenge key and response key are equal\n";
  else if (read == PIT_BAD_CHECKSUM)
    fault = "%s: The checksum of the dovetail carrier table is not valid\n";
  if (fault) {
    fail_with(L, &dt_error_status, DT_ERR_AUTH, fault, name);
    problem(AUTH_TABLE_PROBLEM);
  }
  // Every processor serving carriers checks its carriers; one that fails is an entry of its own.
  u32 seps[AUTH_SEP_CHECKS] = {};
  const u32 failed_seps =
      std::min(encl_pal.dt_check_exp_authentication(seps, AUTH_SEP_CHECKS), AUTH_SEP_CHECKS);
  for (u32 i = 0; i < failed_seps; ++i) {
    dt_error_status = DT_ERR_AUTH;
    failed(L);
    problem(seps[i]);
  }
  for (u32 i = 0; i < 4; ++i) reply[i] = static_cast<u8>(entries >> (8 * (3 - i)));
  diag_send_to_host(L, reply, sizeof reply);
}

// Direct-attached carriers restart with their buses; the others through their processors, a
// processor that refused the reset failing the request.
void dt_reset_carriers(logical_request* L) {
  UART_Print(0,
             "diag_dt_reset_carriers: Resetting all dovetail carriers attached to the "
             "controller\n");
  encl_pal.i2c_reset_all_da_devices();
  if (encl_pal.dt_reset_all_exp_devices && encl_pal.dt_reset_all_exp_devices() != 0) {
    dt_error_status = DT_ERR_SEP;
    failed(L);
  }
}

// False when a carrier's one-shot could not be cleared (the walk goes on).
bool dt_clear_activity_one_shot() {
  UART_Print(0, "diag_dt_clear_activity_one_shot: start\n");
  bool all = true;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    // Only an authentic carrier's registers can be read.
    u8 regs[CARRIER_REGISTER_BYTES] = {};
    if (!drive_present(d) || !encl_pal.get_dovetail_carrier_registers(d, regs)) continue;
    if (regs[CARRIER_REG_FW] <= CARRIER_ONE_SHOT_MIN_FW || !direct_attached(d)) continue;
    const u8 reset = CARRIER_ACTIVITY_RESET;
    if (encl_pal.i2c_backplane_write_device(drive_params[d].i2c_device_id, CARRIER_REG_CONTROL3, 1,
                                            &reset) != 1) {
      sob_alert(
          "diag_dt_clear_activity_one_shot: error clearing one shot on D%03u because of an I2C "
          "error.\n",
          d);
      dt_error_status = DT_ERR_I2C;
      all = false;
    }
  }
  return all;
}

// The direction each sub-function needs (0: either).
u8 dt_direction(u8 sub) {
  switch (sub) {
    case DT_SUB_REGISTERS:
    case DT_SUB_RESET:
    case DT_SUB_VERIFY_AUTH:
      return CARRIER_DIR_TO_HOST;
    case DT_SUB_GENERATE_AUTH:
    case DT_SUB_LED:
    case DT_SUB_CLEAR_ONE_SHOT:
      return CARRIER_DIR_FROM_HOST;
    default:
      return 0;
  }
}

bool bq_box_in_bounds(logical_request* L, const char* name, u32 box) {
  if (box <= LAST_BOX) return true;
  fail_with(L, &bq_error_status, BQ_ERR_RANGE,
            "%s: The specified box index is out of bounds. box_index = %u\n", name, box);
  return false;
}

bool bq_box_present(logical_request* L, const char* name, u32 box) {
  if (!bq_box_in_bounds(L, name, box)) return false;
  if (sas_enclosure[box].present) return true;
  fail_with(L, &bq_error_status, BQ_ERR_RANGE,
            "%s: The specified box index is not present. box_index = %u\n", name, box);
  return false;
}

bool pic_cage(u32 box) {
  return box < PIC_BOXES && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_BACKPLANE;
}

void bq_read_registers(logical_request* L, u32 box) {
  const char* name = "diag_brisq_read_registers";
  if (!bq_box_in_bounds(L, name, box)) return;
  u8 regs[BQ_PIC_REGISTER_BYTES] = {};
  if (pic_cage(box)) {
    if (!encl_pal.get_brisq_pic_registers(box, regs, sizeof regs)) {
      fail_with(L, &bq_error_status, BQ_ERR_TRANSFER,
                "%s: Could not read Brisq Backplane PIC registers.\n", name);
      return;
    }
  } else if (sas_enclosure[box].protocol == BOX_PROTOCOL_SES) {
    // The enclosure processor's PIC commands are not offered by the enclosure layer here.
    fail_with(L, &bq_error_status, BQ_ERR_TRANSFER,
              "%s: Error reading PIC registers from expander.\n", name);
    return;
  } else {
    fail_with(L, &bq_error_status, BQ_ERR_NOT_BRISQ,
              "%s: The specified enclosure is not a Brisq backplane. box_index = %u\n", name, box);
    return;
  }
  diag_send_to_host(L, regs, sizeof regs);
}

void bq_reset_pic(logical_request* L, u32 box, u32 pic) {
  const char* name = "diag_brisq_reset_pics";
  if (!bq_box_present(L, name, box)) return;
  if (pic_cage(box)) {
    const u8 bus = encl_pal.backplane_group_bus(box);
    if (bus != BP_NO_HANDLE) HAL_API_I2C_Reset_Bus(bus, PIC_RESET_MS);
    OS_sleep(PIC_RESET_WAIT_TICKS);
  } else if (sas_enclosure[box].protocol == BOX_PROTOCOL_SES) {
    fail_with(L, &bq_error_status, BQ_ERR_TRANSFER,
              "%s: Error resetting PIC %u behind expander in box %u\n", name, pic, box);
  } else {
    fail_with(L, &bq_error_status, BQ_ERR_RANGE,
              "%s: The specified box index does not support Brisq Backplane PIC. box_index = %u\n",
              name, box);
  }
}

// The PIC's LED bits of each host LED code.
bool pic_led_bits(u16 code, u8* bits) {
  static constexpr u8 table[] = {0x00, 0x01, 0x02, 0x10, 0x40, 0x08};
  if (code >= sizeof table) return false;
  *bits = table[code];
  return true;
}

void bq_led_control(logical_request* L, u16 drive, u16 code) {
  const char* name = "diag_brisq_led_control";
  if (drive >= FIRST_INVALID_PIC_DRIVE && drive != EVERY_DRIVE_INDEX) {
    fail_with(L, &bq_error_status, BQ_ERR_RANGE,
              "%s: The specified drive is not valid. drive = %u\n", name, drive);
    return;
  }
  u8 bits = 0;
  if (!pic_led_bits(code, &bits)) {
    fail_with(L, &bq_error_status, BQ_ERR_RANGE,
              "%s: The specified LED parameter is not valid. led_state = 0x%04x\n", name, code);
    return;
  }
  if (drive != EVERY_DRIVE_INDEX) {
    encl_pal.brisq_set_led_state(drive, bits);  // a drive past the cages has no LED to set
    return;
  }
  for (u32 d = 0; d <= LAST_PIC_DRIVE; ++d)
    if (drive_present(d)) encl_pal.brisq_set_led_state(d, bits);
}

void bq_clear_activity_one_shot(logical_request* L, u32 box, u32 pic) {
  const char* name = "diag_brisq_clear_activity_one_shot";
  if (box > LAST_BOX) {
    fail_with(L, &bq_error_status, BQ_ERR_RANGE,
              "%s: The specified box index is out of bounds. box_index = %d\n", name,
              static_cast<int>(box));
    return;
  }
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (b.present && pic_cage(box)) {
    const u8 reset = PIC_ACTIVITY_RESET;
    if (encl_pal.i2c_backplane_write_device(PIC_HANDLE_FIRST + box, PIC_REG_CONTROL1, 1, &reset) !=
        1) {
      fail_with(L, &bq_error_status, BQ_ERR_TRANSFER,
                "%s: Error writing register for PIC %u of box %u\n", name, pic, box);
    }
  } else if (b.present && b.protocol == BOX_PROTOCOL_SES) {
    fail_with(L, &bq_error_status, BQ_ERR_TRANSFER,
              "%s: Error writing register for PIC %u of box %u\n", name, pic, box);
  } else {
    fail_with(L, &bq_error_status, BQ_ERR_RANGE,
              "%s: The specified box index is not present. box_index = %d\n", name,
              static_cast<int>(box));
  }
}

// The sub-functions both interfaces answer alike: the error byte (sent, then cleared) and the
// interface's revision. True when `sub` was one of them.
bool common_sub(logical_request* L, u8 sub, u8& error, u8 revision) {
  if (sub == API_SUB_ERROR) {
    send_byte(L, error);
    error = 0;
    return true;
  }
  if (sub == API_SUB_REVISION) {
    send_byte(L, revision);
    return true;
  }
  return false;
}

}  // namespace

void DiagDovetailCarrierAPI(logical_request* L) {
  const u8 sub = L->cdb[9];
  const u16 drive = le16_field(L, 2);
  // A drive in a backplane-PIC cage has no carrier to speak to.
  if (const SAS_ENCLOSURE_DATA* box = box_of_drive(drive);
      box && box->protocol == BOX_PROTOCOL_I2C_BACKPLANE) {
    UART_Print(0, "%s Invalid enclosure type. sas_enclosure[%d].protocol = %d\n",
               "DiagDovetailCarrierAPI", static_cast<int>(drive_params[drive].box_index),
               static_cast<int>(box->protocol));
    refuse(L);
    return;
  }
  if (common_sub(L, sub, dt_error_status, dt_ApiRevNumber)) return;
  const u8 needed = dt_direction(sub);
  if (needed && L->cdb[0] != needed) {
    refuse(L);
    return;
  }
  dt_error_status = 0;
  switch (sub) {
    case DT_SUB_REGISTERS:
      dt_read_registers(L, drive);
      break;
    case DT_SUB_TRAY_DATA:
      dt_read_write_nvram(L, drive);
      break;
    case DT_SUB_RESET:
      dt_reset_carriers(L);
      break;
    case DT_SUB_CLEAR_ONE_SHOT:
      if (!dt_clear_activity_one_shot()) failed(L);
      break;
    case DT_SUB_LED:
      dt_led_control(L, drive, le16_field(L, 4));
      break;
    case DT_SUB_TRAY_BOX_BAY:
      dt_read_write_nvram_box_bay(L, drive, le16_field(L, 4));
      break;
    case DT_SUB_VERIFY_AUTH:
      dt_verify_auth_data(L);
      break;
    case DT_SUB_GENERATE_AUTH:
      dt_generate_auth_data(L);
      break;
    case API_SUB_ERROR:
      send_byte(L, dt_error_status);
      break;
    case API_SUB_REVISION:
      send_byte(L, dt_ApiRevNumber);
      break;
    default:
      UART_Print(0, "Invalid Dovetail Carrier API function: 0x%02X\n", sub);
      refuse(L);
      break;
  }
}

void DiagBrisqBackplaneAPI(logical_request* L) {
  const u8 sub = L->cdb[9];
  const u16 p1 = le16_field(L, 2);
  const u16 p2 = le16_field(L, 4);
  if (common_sub(L, sub, bq_error_status, bq_ApiRevNumber)) return;
  bq_error_status = 0;
  switch (sub) {
    case BQ_SUB_REGISTERS:
      bq_read_registers(L, p1);
      break;
    case BQ_SUB_RESET:
      bq_reset_pic(L, p1, p2);
      break;
    case BQ_SUB_LED:
      bq_led_control(L, p1, p2);
      break;
    case BQ_SUB_CLEAR_ONE_SHOT:
      bq_clear_activity_one_shot(L, p1, p2);
      break;
    case BQ_SUB_PIC_COUNT:
      if (bq_box_present(L, "diag_brisq_get_num_pics", p1))
        send_u32(L, sas_enclosure[p1].protocol == BOX_PROTOCOL_I2C_BACKPLANE ? 1 : 0);
      break;
    case BQ_SUB_ONE_SHOT:
      if (p1 > LAST_PIC_DRIVE) {
        fail_with(L, &bq_error_status, BQ_ERR_RANGE,
                  "%s: The specified drive is not valid. drive = %u\n",
                  "diag_brisq_get_activity_oneshot", p1);
        break;
      }
      send_u32(L, encl_pal.get_brisq_oneshot_val(p1));
      break;
    case API_SUB_ERROR:
      send_byte(L, bq_error_status);
      break;
    case API_SUB_REVISION:
      send_byte(L, bq_ApiRevNumber);
      break;
    default:
      UART_Print(0, "Invalid Brisq Backplane API function: 0x%02X\n", sub);
      refuse(L);
      break;
  }
}

void diag_carrier_reset() { dt_error_status = bq_error_status = 0; }
