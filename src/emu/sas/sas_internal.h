// Internal records of the SAS domain model, shared by its source files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../sata/sata_internal.h"
#include "emu/sas/sas_domain.h"

namespace emu::sas {

// Phy numbers of an expander's ports (see sas_domain.h).
inline constexpr u8 UPSTREAM_PHYS = 4;
inline constexpr u8 DOWNSTREAM_PHYS = 4;
inline u8 bay_phy(u8 bay_from_1) { return static_cast<u8>(UPSTREAM_PHYS + bay_from_1 - 1); }
inline u8 sep_phy(u8 bays) { return static_cast<u8>(UPSTREAM_PHYS + bays); }
inline u8 downstream_phy(u8 bays) { return static_cast<u8>(UPSTREAM_PHYS + bays + 1); }

// SES element types the SEP lists, in page order.
inline constexpr u8 ET_ARRAY_SLOT = 0x17, ET_PSU = 0x02, ET_FAN = 0x03, ET_TEMP = 0x04,
                    ET_ESC = 0x07, ET_BOX_DISPLAY = 0x80, ET_DRIVE_TEMPS = 0x89;

struct disk {
  sas_disk_config c;
  sata::store medium;
  bool present = true;
  bool seated = false;  // not present, yet in its bay: the bay element reports status unknown
  disk() = default;
  disk(const disk&) = delete;
  disk& operator=(const disk&) = delete;
  ~disk() { sata::store_close(&medium); }
};

struct sep {
  sas_sep_config c;
  u8 bays = 0;
  u64 expander_address = 0;
  std::vector<u8> bay_control;  // 3 per bay
  std::string display = "  ";
  std::vector<u8> temperatures;
  std::vector<bool> psu_failed;
  std::vector<bool> bay_selected;  // per bay: SELECT in the last control page
  u8 host_mode = 0;
  u32 control_pages = 0;
  u32 failed_reads = 0;
  u32 fail_next_reads = 0;
  u32 fail_next_log_records = 0;
  u8 forced_status = 0;
  u32 generation = 1;
  std::vector<u8> nvram;
  std::vector<u8> carrier_regs;  // 16 per bay, with carriers
  std::vector<u8> trays;         // 256 per bay, with carriers
  std::vector<u8> carrier_auth;  // per bay: the bay element's code for a drive (1 authentic)
  std::vector<u8> auth_sent;     // the last challenge (16) and key index (1) taken; empty: none
  u32 auth_checks = 0;
  u32 carrier_resets = 0;  // reset-carriers commands taken
  std::string sob_text[2];  // serial-output buffers 0 and 1
  bool sob_refuse_buffer1 = false;
  bool sob_short = false;  // buffer reads answer the text only
  u32 fail_next_sob_reads = 0;
  u32 sob_reads[2] = {};
};
inline constexpr u32 SEP_CARRIER_REGS = 16, SEP_TRAY_BYTES = 256, SEP_CARRIER_PROTECT = 11;
inline constexpr u32 SEP_AUTH_CHALLENGE = 16, SEP_AUTH_SENT = 17, SEP_AUTH_VALUES = 33;
inline constexpr u8 SEP_CARRIER_TYPE = 1, SEP_CARRIER_FIRMWARE = 5;

struct expander {
  sas_expander_config c;
  u64 parent_address = 0;  // 0: the controller
  u8 hops = 1;
  u64 child_address = 0;   // the expander below, 0: none
  std::unique_ptr<sep> s;
  std::vector<std::unique_ptr<disk>> bays;  // by bay - 1; null: empty bay
  u16 change_count = 0;
};

// The element types of a SEP with their counts, in page order.
struct element_type {
  u8 type;
  u8 count;
};
std::vector<element_type> sep_types(const sep& s);

// SCSI answers.
sas_scsi_result sep_command(sep& s, const expander& x, const u8* cdb, u8* data, u32 length);
sas_scsi_result disk_command(disk& k, const u8* cdb, u8* data, u32 length);
void check_condition(sas_scsi_result* r, u8 key, u8 asc, u8 ascq = 0);
void put_be(u8* p, u64 v, u32 bytes);
u64 get_be(const u8* p, u32 bytes);
void put_text(u8* p, const std::string& s, u32 width);

}  // namespace emu::sas

namespace emu {
class sas_domain {
 public:
  std::mutex m;
  std::vector<std::unique_ptr<sas::expander>> x;
};
}  // namespace emu
