// An ATAPI device (optical drive or tape) for the paths that carry PACKET commands: it answers
// IDENTIFY PACKET DEVICE, aborts IDENTIFY DEVICE with the ATAPI signature, and runs INQUIRY,
// TEST UNIT READY, REQUEST SENSE, MODE SENSE and REPORT LUNS carried in PACKET. INQUIRY gives
// 96 bytes of standard data with version descriptors, and the pages 0x00, 0x80 (the serial
// number, up to 40 characters) and 0xCC (36 bytes: the firmware revision in bytes 4-11 and the
// model in bytes 12-35).
//
// Locking: one internal mutex per device; every call may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "emu/sata/ata_device.h"
#include "kernel/types.h"

namespace emu {

struct atapi_config {
  u8 peripheral_type = 5;  // 5 CD/DVD, 1 sequential access (tape)
  std::string vendor = "ZEMU";
  std::string model = "ZEMU ATAPI DEVICE";
  std::string serial = "ZEMUATAPI00000000001";
  std::string firmware = "ZA000001";
  bool medium_present = true;
};

bool atapi_parse_config(const std::string& words, atapi_config* cfg, std::string* error);

struct atapi_counters {
  u64 commands = 0;
  u64 packets = 0;
  u64 check_conditions = 0;
  u64 resets = 0;
};

struct atapi_device;
using atapi_ptr = std::unique_ptr<atapi_device, void (*)(atapi_device*)>;

atapi_ptr atapi_create(const atapi_config& cfg, std::string* error);
void atapi_destroy(atapi_device* d);
ata_device atapi_device_handle(atapi_device* d);
void atapi_set_medium(atapi_device* d, bool present);
atapi_counters atapi_get_counters(atapi_device* d);

}  // namespace emu
