#include "firmware/ris/drive_record.h"

#include <cstring>

#include "firmware/drive/core/xr_buffer.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "interface/byteorder.h"

namespace ds = drive_specific_layout;

namespace {

constexpr u32 MAX_PHYSICAL_DRIVES = 255;
constexpr u32 RECORD_DEVICES = 32;  // device indexes a record can belong to
constexpr u8 RECORD_READ_PARAMETER = 66;
constexpr u8 WRITE_PARAMETER = 65;
constexpr u8 HOST_READ_PARAMETER = 65;
constexpr u8 STATUS_GOOD_MAX = 2;
static_assert(ds::SIZE == reserved_bytes(reserved_place::drive_specific));

const field_desc_record drive_specific_hdr_fields[] = {
    {"crc", 1, 4, ds::crc, nullptr},           {"signature", 1, 4, ds::signature, nullptr},
    {"version", 1, 4, ds::version, nullptr},   {"valid_length", 1, 4, ds::valid_length, nullptr},
    {"drive_id", 1, 4, ds::drive_id, nullptr}, {nullptr, 0, 0, 0, nullptr},
};
const field_desc_record drive_specific_bandwidth_fields[] = {
    {"reading", 1, 4, ds::reading - ds::bandwidth, nullptr},
    {"test_state", 1, 4, ds::test_state - ds::bandwidth, nullptr},
    {"link_limiting_rate", 1, 4, ds::link_limiting_rate - ds::bandwidth, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
const field_desc_record drive_specific_fields[] = {
    {"hdr", 1, ds::bandwidth, 0, drive_specific_hdr_fields},
    {"bandwidth", 1, ds::BANDWIDTH_SIZE, ds::bandwidth, drive_specific_bandwidth_fields},
    {nullptr, 0, 0, 0, nullptr},
};

bool device_usable(u32 device) {
  const drive_parms* p = device < RECORD_DEVICES ? drive_record(device) : nullptr;
  return p && p->drive_present && is_device_raid_mode(device);
}

// The checks every entry point makes first, in their order; 0 when the drive may be used.
int preconditions(u32 device, bool write) {
  if (device >= MAX_PHYSICAL_DRIVES) {
    UART_Print(0, "%u is greater than MAX_PHYSICAL_DRIVES %u\n", device, MAX_PHYSICAL_DRIVES);
    return DRIVE_SPECIFIC_REFUSED;
  }
  // The record serves device indexes 0..31 only: any other is no drive of ours.
  const drive_parms* p = device < RECORD_DEVICES ? drive_record(device) : nullptr;
  if (!p || !p->drive_present) {
    UART_Print(0, "D%03u is not present\n", device);
    return DRIVE_SPECIFIC_REFUSED;
  }
  if (!is_device_raid_mode(device)) return DRIVE_SPECIFIC_REFUSED;
  if (write && !configured(device)) return DRIVE_SPECIFIC_REFUSED;
  return 0;
}

// One operation's resources: the request, its drive request and the 8-sector transfer buffer.
struct operation {
  xr_buffer buffer;
  u8* bytes = nullptr;
  logical_request* logical = nullptr;
  physical_request* physical = nullptr;

  bool take() {
    bytes = buffer.take(ds::SIZE / RESERVED_SECTOR_SIZE);
    if (!bytes) {
      sob_error("No memory\n");
      return false;
    }
    logical = alloc_logical_request();
    physical = logical ? alloc_or_get_physical_request(logical) : nullptr;
    if (!physical) {
      sob_error("No memory\n");
      return false;
    }
    return true;
  }
  ~operation() {
    if (!logical) return;
    finished_with_physical(logical);
    free_logical_request(logical);
  }
};

void failure_message(u32 device, u8 status, bool inputs_valid) {
  UART_Print(0, "Drive Specific command failed on D%03u, status = %u, validate_inputs = %s\n",
             device, status, inputs_valid ? "true" : "false");
}

int read_record(u32 device, u8 parameter, drive_specific_completion completion, u8* out_bandwidth) {
  if (const int refused = preconditions(device, false)) return refused;
  operation op;
  if (!op.take()) return DRIVE_SPECIFIC_NO_MEMORY;
  const u8 status = metadata_read_wait(device, reserved_sector(reserved_place::drive_specific),
                                       ds::SIZE, op.bytes, op.physical, op.logical, parameter);
  if (status > STATUS_GOOD_MAX) {
    UART_Print(0, "%s metadata read error: %u\n", "drive_specific_read", status);
    return status;
  }
  if (completion) completion(device, status, op.bytes, device_usable(device));
  if (out_bandwidth) {
    if (!drive_specific_valid(op.bytes)) return -1;  // the host is told there is no record
    std::memcpy(out_bandwidth, op.bytes + ds::bandwidth, ds::BANDWIDTH_SIZE);
  }
  return status;
}

// Zeros for a drive whose record cannot be had.
constexpr u8 ZERO_RECORD[ds::SIZE] = {};

}  // namespace

bool drive_specific_valid(const u8* r) {
  return r && zbytes::le32(r + ds::crc) == crc32(r + ds::CRC_FROM, ds::CRC_TO - ds::CRC_FROM) &&
         zbytes::le32(r + ds::signature) == ds::SIGNATURE &&
         zbytes::le32(r + ds::version) == ds::VERSION;
}

int drive_specific_read(u32 device, drive_specific_completion completion) {
  return read_record(device, RECORD_READ_PARAMETER, completion, nullptr);
}

int drive_specific_read_bw_bmic(u32 device, u8 bandwidth[ds::BANDWIDTH_SIZE]) {
  u8 got[ds::BANDWIDTH_SIZE] = {};
  const int s = read_record(device, HOST_READ_PARAMETER, nullptr, got);
  if (s < 0 || s > STATUS_GOOD_MAX) return -1;
  std::memcpy(bandwidth, got, ds::BANDWIDTH_SIZE);
  return 0;
}

int drive_specific_bw_write(u32 device, const u8 bandwidth[ds::BANDWIDTH_SIZE]) {
  if (const int refused = preconditions(device, true)) return refused;
  operation op;
  if (!op.take()) return DRIVE_SPECIFIC_NO_MEMORY;
  u8* r = op.bytes;
  std::memset(r, 0, ds::SIZE);
  std::memcpy(r + ds::bandwidth, bandwidth, ds::BANDWIDTH_SIZE);
  zbytes::put_le32(r + ds::valid_length, ds::VALID_LENGTH);
  zbytes::put_le32(r + ds::version, ds::VERSION);
  zbytes::put_le32(r + ds::signature, ds::SIGNATURE);
  zbytes::put_le32(r + ds::drive_id, device);
  zbytes::put_le32(r + ds::crc, crc32(r + ds::CRC_FROM, ds::CRC_TO - ds::CRC_FROM));
  const u8 status = metadata_write(device, reserved_sector(reserved_place::drive_specific),
                                   ds::SIZE, r, op.physical, op.logical, WRITE_PARAMETER);
  if (status > STATUS_GOOD_MAX) {
    UART_Print(0, "%s metadata write error: %u\n", "drive_specific_bw_write", status);
    return status;
  }
  bw_nothing_cb(device, status, r, device_usable(device));
  return status;
}

void bw_print_drive_specific_cb(u32 device, u8 status, const u8* record, bool inputs_valid) {
  if (status > STATUS_GOOD_MAX) return failure_message(device, status, inputs_valid);
  if (!drive_specific_valid(record)) {
    UART_Print(0, "Drive Specific data was invalid on D%03u\n", device);
    return;
  }
  dump_data_struct(record, ds::CRC_TO, drive_specific_fields, 0, 0);
}

void bw_print_bandwidth_cb(u32 device, u8 status, const u8* record, bool inputs_valid) {
  if (status > STATUS_GOOD_MAX) return failure_message(device, status, inputs_valid);
  if (!drive_specific_valid(record)) {
    UART_Print(0, "Drive Specific data was invalid on D%03u\n", device);
    return;
  }
  UART_Print(0, "Drive Specific RIS: ");
  drive_bandwidth_print_results_decoded(device);
}

void bw_read_restore_cb(u32 device, u8 status, const u8* record, bool inputs_valid) {
  if (status > STATUS_GOOD_MAX) {
    failure_message(device, status, inputs_valid);
    if (inputs_valid) drive_bandwidth_restore_fatal(device);
    return;
  }
  drive_bandwidth_restore(device, drive_specific_valid(record) ? record : ZERO_RECORD);
}

void bw_nothing_cb(u32 device, u8 status, const u8*, bool inputs_valid) {
  if (status > STATUS_GOOD_MAX) failure_message(device, status, inputs_valid);
}

void drive_specific_restore(u32 device) {
  if (!drive_bandwidth_restore_needed()) return;
  const int s = drive_specific_read(device, bw_read_restore_cb);
  if (s < 0 || s == 4) drive_bandwidth_restore(device, ZERO_RECORD);
}

namespace {

int show(int argc, char** argv, const char* usage, drive_specific_completion completion) {
  if (argc != 2) {
    UART_Print(0, "%s", usage);
    return -1;
  }
  const u64 d = cli_runtime.aton(argv[1]);
  const int s =
      drive_specific_read(d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(d), completion);
  if (s < 0) UART_Print(0, "drive specific read failed, status:%d\n", s);
  return s;
}

int cli_show_bandwidth(int argc, char** argv) {
  return show(argc, argv, "   Usage: ris show_bandwidth <drive>\n", bw_print_bandwidth_cb);
}

int cli_show_drive_specific(int argc, char** argv) {
  return show(argc, argv, "   Usage: ris show_drive_specific <drive>\n",
              bw_print_drive_specific_cb);
}

int cli_set_bandwidth(int argc, char** argv) {
  if (argc != 5) {
    UART_Print(
        0, "   Usage: ris set_bandwidth <drive> <bandwidth> <test_state> <link_limiting_rate>\n");
    return -1;
  }
  const u64 d = cli_runtime.aton(argv[1]);
  u8 bandwidth[ds::BANDWIDTH_SIZE] = {};
  for (u32 i = 0; i < 3; ++i)
    zbytes::put_le32(bandwidth + 4 * i, static_cast<u32>(cli_runtime.aton(argv[2 + i])));
  const int s =
      drive_specific_bw_write(d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(d), bandwidth);
  if (s < 0) UART_Print(0, "drive specific write failed, status:%d\n", s);
  return s;
}

int cli_clear_all_bandwidth(int, char**) {
  const u8 zeros[ds::BANDWIDTH_SIZE] = {};
  for (u32 d = 0; d < RECORD_DEVICES; ++d) {
    const drive_parms* p = drive_record(d);
    if (p && p->drive_present) (void)drive_specific_bw_write(d, zeros);
  }
  return 0;
}

}  // namespace

void drive_specific_init() {
  cli_runtime.cli_register("ris", nullptr, "show_bandwidth", cli_show_bandwidth,
                           "Show the bandwidth for drive");
  cli_runtime.cli_register("ris", nullptr, "show_drive_specific", cli_show_drive_specific,
                           "Show the Drive Specific section for drive");
  cli_runtime.cli_register(
      "ris", nullptr, "set_bandwidth", cli_set_bandwidth,
      "Set bandwidth for drive: <drive> [reading] [test_state] [link_limiting_rate]");
  cli_runtime.cli_register("ris", nullptr, "clear_all_bandwidth", cli_clear_all_bandwidth,
                           "Clear the drive specific bandwidth for all drives");
}
