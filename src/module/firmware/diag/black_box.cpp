// The black box: the controller's self-describing telemetry stream in the management processor's
// sampling replies. Over successive sections it sends the descriptors of every record kind and
// field, then the static inventory once, then queued events, the periodic samples that are due
// (black_box_periodic.cpp) and the console's text. Events come from the firmware's health log
// (log_rvl_event) and from the host event log (log_bb_host_event).
#include "firmware/diag/black_box.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/diag/black_box_stream.h"
#include "firmware/diag/black_box_tables.h"
#include "firmware/drive/health_log.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_params.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/geometry.h"
#include "firmware/io/host_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/lockup_log.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"
#include "interface/lock_ranks.h"
#include "interface/byteorder.h"

using namespace bb;

// What the health log keeps for tests and the console.
u32 health_log_events_queued;
u32 health_log_last_descriptor;
char health_log_last_text[HEALTH_LOG_TEXT_MAX];
u32 health_log_host_events;

namespace {

constexpr u32 SECTION_MAX = 4096;
constexpr u32 SIZE_WORD = 4;
constexpr u32 DESCRIPTOR = 44;
constexpr u32 DESCRIPTOR_RECORD_HEAD = 20;
constexpr u32 FIRST_DESCRIPTOR = DESCRIPTOR_RECORD_HEAD + DESCRIPTOR;  // 64
constexpr u32 DATA_HEAD = 68;
constexpr u32 TYPE_DESCRIPTORS = 17, TYPE_SAMPLE_RATE = 3, TYPE_DATA = 18;
constexpr u32 SAMPLE_RATE_RECORD = 28;
constexpr u32 FIRST_CODE = 2, FIRST_FIELD = 3;
constexpr u32 SOURCE_POLLED = BB_SOURCE_POLLED, SOURCE_STATIC = BB_SOURCE_STATIC;
constexpr u32 DESCRIPTOR_ROOM = 60;
constexpr u32 STATIC_ROOM = 4092;
constexpr u32 EVENT_ROOM = 350;
constexpr u32 CONSOLE_ROOM = 68;
constexpr u32 DESCRIPTOR_NAME_MAX = 31;
constexpr u8 OTHER_CLASS = 9;

// ---- the section --------------------------------------------------------------------------------
struct section_state {
  bool valid = false;
  u8* start = nullptr;  // the size word
  u8* pos = nullptr;    // where the next record goes
  u32 available = 0;
  u32 desc_count = 0;
  u8* desc_header = nullptr;
};
section_state sec;

void advance(u32 n) {
  sec.pos += n;
  sec.available -= n;
  zbytes::put_le32(sec.start, zbytes::le32(sec.start) + n);
}

void put_header(u8* r, u8 class_selector, u32 size, u32 type) {
  r[0] = 1;
  r[1] = class_selector == CLASS_FIRMWARE ? CLASS_FIRMWARE : OTHER_CLASS;
  zbytes::put_le16(r + 2, static_cast<u16>(size - 4));
  zbytes::put_le32(r + 4, type);
}

u8 controller_id() { return lnv_pci_slot(); }

// One descriptor: 64 bytes with the record it opens, 44 appended to it, 0 when it does not fit.
u32 send_descriptor(u32 first_code, const u8* d) {
  if (!sec.valid) return 0;
  if (sec.desc_count == 0) {
    if (sec.available <= FIRST_DESCRIPTOR) return 0;
    u8* r = sec.pos;
    put_header(r, d[1], FIRST_DESCRIPTOR, TYPE_DESCRIPTORS);
    zbytes::put_le32(r + 12, first_code);
    zbytes::put_le32(r + 16, DESCRIPTOR);
    std::memcpy(r + DESCRIPTOR_RECORD_HEAD, d, DESCRIPTOR);
    sec.desc_header = r;
    ++sec.desc_count;
    advance(FIRST_DESCRIPTOR);
    return FIRST_DESCRIPTOR;
  }
  if (sec.available <= DESCRIPTOR) return 0;
  std::memcpy(sec.pos, d, DESCRIPTOR);
  u8* h = sec.desc_header;
  zbytes::put_le16(h + 2, static_cast<u16>(zbytes::le16(h + 2) + DESCRIPTOR));
  zbytes::put_le32(h + 16, zbytes::le32(h + 16) + DESCRIPTOR);
  ++sec.desc_count;
  advance(DESCRIPTOR);
  return DESCRIPTOR;
}

// A data record: 68 bytes of head and the payload; 0 when it does not fit strictly.
u32 send_xlog(u32 source, u8 class_selector, u32 record_id, const u8* payload, u32 length) {
  if (!sec.valid || DATA_HEAD + length >= sec.available) return 0;
  u8* r = sec.pos;
  put_header(r, class_selector, DATA_HEAD + length, TYPE_DATA);
  zbytes::put_le32(r + 12, 8);
  zbytes::put_le32(r + 16, length);
  zbytes::put_le32(r + 20, source);
  zbytes::put_le32(r + 24, record_id);
  zbytes::put_le32(r + 48, controller_id());
  if (length) std::memcpy(r + DATA_HEAD, payload, length);
  advance(DATA_HEAD + length);
  return DATA_HEAD + length;
}

u32 sample_rate(u8 class_selector, u32 record_id) {
  if (!sec.valid || sec.available <= SAMPLE_RATE_RECORD) return 0;
  u8* r = sec.pos;
  put_header(r, class_selector, SAMPLE_RATE_RECORD, TYPE_SAMPLE_RATE);
  zbytes::put_le32(r + 12, 8);
  zbytes::put_le32(r + 16, class_selector);
  zbytes::put_le32(r + 20, record_id);
  advance(SAMPLE_RATE_RECORD);
  return SAMPLE_RATE_RECORD;
}

// ---- progress over commands ---------------------------------------------------------------------
struct tracker_state {
  u32 phase = 0;  // 0 code descriptors, 1 field descriptors, 2 static data, 3 ongoing
  u32 row = 0;    // the row (phases 0, 1) or the static step (phase 2)
  u32 entry = 0;  // the next entry of the row, or the next item of the step
};
tracker_state tracker;

// The descriptors of one row from the tracker's entry, while room lasts: false when the row is
// not finished.
bool send_row(const table_row& row) {
  while (tracker.entry < row.count) {
    if (sec.available <= DESCRIPTOR_ROOM) return false;
    const entry& e = row.entries[tracker.entry];
    if (e.kind != KIND_CODE && e.kind != KIND_FIELD) {
      ++tracker.entry;
      continue;
    }
    u8 d[DESCRIPTOR] = {};
    d[0] = e.kind;
    d[1] = row.class_selector;
    d[2] = e.record_id;
    d[3] = e.field;
    d[8] = e.value_type;
    d[9] = e.size;
    d[10] = e.count;
    d[11] = controller_id();
    std::memcpy(d + 12, e.name, std::min<size_t>(std::strlen(e.name), DESCRIPTOR_NAME_MAX));
    if (!send_descriptor(e.kind == KIND_CODE ? FIRST_CODE : FIRST_FIELD, d)) return false;
    ++tracker.entry;
  }
  return true;
}

// Phases 0 and 1: rows from the tracker's; the rows of one command share a class.
bool send_descriptor_rows(const table_row* rows, u32 count, u8* command_class) {
  while (tracker.row < count) {
    const table_row& row = rows[tracker.row];
    if (*command_class && row.class_selector != *command_class) return false;
    *command_class = row.class_selector;
    if (!send_row(row)) return false;
    ++tracker.row;
    tracker.entry = 0;
  }
  return true;
}

// ---- static records -----------------------------------------------------------------------------
// A record's payload laid out by its field descriptors: each field at the sum of the sizes
// before it (a size may be given instead of the table's).
struct payload {
  u8 bytes[256] = {};
  u32 at[40] = {};
  u32 size[40] = {};
  u32 length = 0;
  payload(u8 record_id, u32 last_field_size = 0) {
    for (const table_row& r : field_rows) {
      if (r.class_selector != CLASS_FIRMWARE || r.entries[0].record_id != record_id) continue;
      for (u32 i = 0; i < r.count && i < 40; ++i) {
        const u32 f = r.entries[i].field;
        if (f >= 40) continue;
        at[f] = length;
        size[f] = (i + 1 == r.count && last_field_size) ? last_field_size : r.entries[i].size;
        length += size[f];
      }
    }
    length = std::min<u32>(length, sizeof bytes);
  }
  void number(u32 f, u64 v) {
    for (u32 i = 0; i < size[f] && i < 8 && at[f] + i < sizeof bytes; ++i)
      bytes[at[f] + i] = static_cast<u8>(v >> (8 * i));
  }
  void text(u32 f, const void* s, u32 n) {
    const u32 k = std::min(n, size[f]);
    if (s && at[f] + k <= sizeof bytes) std::memcpy(bytes + at[f], s, k);
  }
  void text(u32 f, const char* s) { text(f, s, s ? static_cast<u32>(std::strlen(s)) : 0); }
};

u32 present_drives() {
  u32 n = 0;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) n += drive_params[d].drive_present != 0;
  return n;
}

u32 send_static(const payload& p, u8 record_id) {
  return send_xlog(SOURCE_STATIC, CLASS_FIRMWARE, record_id, p.bytes, p.length);
}

constexpr u8 REC_CONTROLLER = 1, REC_CACHE_MODULE = 2, REC_CACHE_CONFIG = 3, REC_LOGICAL = 5,
             REC_PHYSICAL = 6, REC_ENCLOSURE = 7, REC_CABLE = 8;

u32 boxes_in_use() {
  u32 n = 0;
  for (u32 b = 0; b < PAL_BOX_COUNT; ++b) n += sas_enclosure[b].present != 0;
  return n;
}
u32 expanders_in_use() {
  u32 n = 0;
  for (u32 b = 0; b < PAL_BOX_COUNT; ++b)
    if (sas_enclosure[b].present) n += sas_enclosure[b].num_expanders;
  return n;
}
constexpr u32 LOGICAL_ACTIVE_SPARE_BYTES = 32;  // the record's last field, wider than announced

bool controller_record() {
  payload p(REC_CONTROLLER);
  p.number(0, controller_id());
  p.text(1, fw_version_string);
  p.text(2, hal_bootblock_version());
  p.text(3, "1.0.0.0");
  p.text(4, board_product_id());
  p.text(6, get_board_serial_number(), 15);
  if (const mfg_data* m = get_board_wwid()) {
    char hex[2 * MFG_WWID_SIZE + 1] = {};
    for (u32 i = 0; i < MFG_WWID_SIZE; ++i)
      std::snprintf(hex + 2 * i, 3, "%02X", m->bytes[mfg::wwid + i]);
    p.text(7, hex);
  }
  hal_bridge_info bridge{};
  HAL_API_Bridge_GetInfo(&bridge);
  const u32 speed = bridge.link_status & 0xF;
  static constexpr const char* speeds[] = {"2.5 GT/s", "5.0 GT/s", "8.0 GT/s"};
  p.number(8, speed >= 1 && speed <= 3 ? bridge.revision : 0);
  p.number(9, (bridge.link_status >> 4) & 0x3F);
  p.text(10, speed >= 1 && speed <= 3 ? speeds[speed - 1] : "Unknown");
  p.number(11, cache_module_size_MiB());
  if (encl_backup.gb_is_cache_pic()) p.number(12, encl_backup.gb_get_major_fw_revision());
  p.number(13, cache_io.backup_unit_count());
  p.number(14, 10);
  p.number(15, 32);
  p.number(16, DRIVE_PARAMS_COUNT);
  p.number(17, present_drives());
  p.number(18, ris_loaded() ? ris_volume_count() : 0);
  p.number(19, boxes_in_use());
  p.number(20, expanders_in_use());
  if (const ris_record* r = ris_current())
    p.number(21, zbytes::le32(r->bytes + RIS_CONFIGURATION_SIGNATURE));
  p.number(22, bridge.subsystem_vendor_id | u32{bridge.subsystem_id} << 16);
  p.number(23, static_cast<u8>('A' + asic_version));
  p.number(24, bringup_runtime.cpld_revision());
  p.number(25, bridge.device_id);
  p.number(27, fw_build_num);
  p.number(26, bridge.vendor_id);
  p.number(28, lnv_get16(lnv::incarnation_number));
  p.number(29, lnv_nvram_flags());
  const u8* previous = lnv_at(lnv::old_host_serial_numbers);
  p.text(30, previous, 16);
  p.text(31, previous + 16, 16);
  p.text(32, get_board_part_number(), MFG_PART_SIZE);
  return send_static(p, REC_CONTROLLER) != 0;
}

bool cache_module_record() {
  payload p(REC_CACHE_MODULE);
  p.number(0, controller_id());
  p.text(1, get_cache_serial_number(), MFG_SERIAL_SIZE);
  const char* reason = decode_hal_bad_mem_reason(cache_module_transfer_rate_reason());
  p.text(2, reason, static_cast<u32>(strnlen(reason, 31)));
  p.number(3, cache_module_transfer_rate());
  p.number(4, cache_module_data_width());
  p.number(5, cache_module_dram_mfg());
  p.number(6, cache_module_dram_die_rev());
  p.number(7, cache_module_reg_buf_mfg());
  p.number(8, cache_module_reg_buf_rev());
  p.number(9, cache_module_nand_flash_mfg());
  p.number(10, cache_module_nand_flash_rev());
  p.number(11, static_cast<u8>(cache_module_grade() == 1 ? 'I' : 'C'));
  p.number(12, cache_module_pcb_vendor());
  p.text(13, get_cache_part_number(), MFG_PART_SIZE);
  return send_static(p, REC_CACHE_MODULE) != 0;
}

bool cache_config_record() {
  payload p(REC_CACHE_CONFIG);
  p.number(0, controller_id());
  if (const ris_record* r = ris_current()) {
    // The configured sizes in MiB: write at word 2 of the cache words, read at word 3.
    const u16 write = zbytes::le16(r->bytes + ris_ctlr::cache_cfg_words::offset + 4);
    const u16 read = zbytes::le16(r->bytes + ris_ctlr::cache_cfg_words::offset + 6);
    p.number(1, read);
    p.number(2, write);
    if (read + write) p.number(3, write * 100u / (read + write));
    p.number(4, (r->bytes[ris_ctlr::cache_flags::offset] & 1) ? 0 : 1);
  }
  return send_static(p, REC_CACHE_CONFIG) != 0;
}

bool logical_record(u32 unit) {
  const u8* ld = get_logical_data(unit);
  payload p(REC_LOGICAL, LOGICAL_ACTIVE_SPARE_BYTES);
  p.number(0, controller_id());
  p.number(1, unit);
  p.text(2, raid_level_ascii(ld[LD_FAULT_TOLERANCE_MODE], ld[LD_DATA_DISTRIBUTION_MODE]));
  p.number(3, u32{zbytes::le16(ld + LD_DISTRIBUTION_FACTOR)} * 512);
  p.text(4, volume_state_ascii(ld[LD_VOLUME_STATE]));
  const u32 members = ld[LD_PHYSICAL_DRIVE_COUNT];
  const u32 groups = std::max<u32>(ld[LD_NUM_PARITY_GROUPS], 1);
  const u32 data = ld[LD_PRIMARY_DRIVE_COUNT];
  p.number(5, members);
  p.number(6, groups * data);
  p.number(7, members > data ? members - data : 0);
  p.number(8, ld[LD_NUM_PARITY_GROUPS]);
  const u8* spares = ld + ris_ld::spare_map::offset;
  u32 spare_count = 0;
  for (u32 b = 0; b < 255; ++b) spare_count += (spares[b / 8] >> (b % 8)) & 1u;
  p.number(9, spare_count);
  const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME);
  p.number(10, blocks >> 11);
  // Posted writes for the unit: the write cache configured and not switched off for it.
  const ris_record* rec = ris_current();
  bool cached = false;
  if (rec && unit < 64 && (rec->bytes[ris_ctlr::cache_flags::offset] & CACHE_FLAG_POSTED_WRITES)) {
    const u8* off_map = rec->bytes + ris_ctlr::cache_disable_map::offset;
    cached = ((zbytes::le32(off_map + 4 * (unit / 32)) >> (unit % 32)) & 1u) == 0;
  }
  p.text(11, cached ? "Enabled " : "Disabled");
  u8 map[32] = {};
  for (u32 m = 0; m < members && m < 256; ++m) {
    const u8 d = ld[LD_DRIVE_MAP + m];
    map[d / 8] = static_cast<u8>(map[d / 8] | (1u << (d % 8)));
  }
  p.text(12, map, sizeof map);
  p.text(13, spares, 32);
  // A redundant unit's scan is complete once its redundancy is known consistent (the first pass,
  // or the initialisation, ended).
  const bool scanned = (ld[ris_ld::surface::offset + SRF_FLAGS_B] & SURFACE_FLAG_CONSISTENT) != 0;
  p.text(14, ld[LD_FAULT_TOLERANCE_MODE] == 0 ? "None      "
             : scanned                        ? "Complete  "
                                              : "Incomplete");
  // The scan's four conditions, one byte each: an inconsistency found in consistency-check
  // mode, the scan held until the next host write, unreadable blocks met while the unit was OK
  // and, of those, blocks met since the current pass started.
  const u8* surface = ld + ris_ld::surface::offset;
  const u8 flags = surface[SRF_FLAGS_B];
  p.number(15, (flags & SURFACE_FLAG_INCONSISTENCY_FOUND) != 0);
  p.number(16, surface[SRF_SCAN_HOLD] != 0);
  p.number(17, (flags & SURFACE_FLAG_UNRECOVERABLE) != 0);
  p.number(18, (flags & SURFACE_FLAG_NEW_UNRECOVERABLE) != 0);
  p.text(19, "plaintext");
  p.number(20, zbytes::le32(ld + ris_ld::configuration_signature::offset));
  p.number(21, 512u << ld[ris_ld::blk_size_shift_factor::offset]);
  p.number(22, blocks);
  p.number(24, cached);
  p.text(25, "disabled");
  p.text(26, ld + ris_ld::page_83_data::offset, 16);
  p.number(27, ld[ris_ld::spare_status::offset]);
  return send_static(p, REC_LOGICAL) != 0;
}

// Leading blanks dropped, at most n characters.
void trimmed(payload& p, u32 f, const char* s, u32 n) {
  u32 i = 0;
  while (i < n && s[i] == ' ') ++i;
  p.text(f, s + i, static_cast<u32>(strnlen(s + i, n - i)));
}

bool physical_record(u32 d) {
  const drive_parms& dp = drive_params[d];
  payload p(REC_PHYSICAL);
  p.number(0, controller_id());
  p.number(1, d);
  p.number(2, bb_port_id(d));
  p.number(3, bb_box_number(d));
  p.number(4, drive_reported_bay(d));
  p.number(5, bb_drive_wwid(d));
  p.text(6, "SATA");
  if (dp.inquiry_valid) p.text(7, dp.inquiry_data + 16, 16);
  p.text(8, dp.firmware_version, 4);
  trimmed(p, 9, dp.serial_number, 20);
  p.number(10, 0x80);
  p.number(11, dp.authentic_qx_dovetail_carrier);
  if (dp.authentic_qx_dovetail_carrier == 1) {
    p.number(12, dp.dt_fw_version);
    p.number(13, dp.dt_bootloader_fw_version);
  }
  p.number(14, drive_get_phy_rate(d));
  p.number(15, dp.blocks * 512);
  p.number(17, dp.rpm);
  p.number(18, dp.max_link_rate);
  p.number(19, dp.form_factor);
  return send_static(p, REC_PHYSICAL) != 0;
}

// A box: its connector and number; for an enclosure processor's box its identity, for an I2C
// cage its backplane's name.
bool enclosure_record(u32 box) {
  const SAS_ENCLOSURE_DATA& e = sas_enclosure[box];
  payload p(REC_ENCLOSURE);
  p.number(0, controller_id());
  p.number(1, box);
  // "P" and the connector's two characters; the record holds the second first.
  const char* name = e.connector_name[0] == 'P' ? e.connector_name + 1 : e.connector_name;
  const u8 first = static_cast<u8>(name[0]);
  p.number(2, first ? static_cast<u8>(name[1]) | first << 8 : 0);
  p.number(3, e.box_on_port);
  p.number(4, e.external);
  if (e.protocol == BOX_PROTOCOL_SES && e.drive < DRIVE_PARAMS_COUNT) {
    const drive_parms& sep = drive_params[e.drive];
    if (sep.inquiry_valid) {
      p.text(5, sep.inquiry_data + 16, 16);
      p.text(6, sep.inquiry_data + 32, 4);
    }
    trimmed(p, 7, sep.serial_number, 20);
    p.number(9, bb_drive_wwid(e.drive));
  } else if (e.protocol == BOX_PROTOCOL_I2C_CARRIERS || e.protocol == BOX_PROTOCOL_I2C_BACKPLANE) {
    char backplane[21] = {};
    if (encl_pal.get_i2c_backplane_name)
      encl_pal.get_i2c_backplane_name(box, backplane, sizeof backplane);
    p.text(5, backplane, static_cast<u32>(strnlen(backplane, sizeof backplane)));
  }
  p.number(8, e.bay_count);
  p.number(10, e.protocol);
  return send_static(p, REC_ENCLOSURE) != 0;
}

// The cable on an external connector, when its state word is non-zero: its state and the
// maker's part number, revision, serial and length as the cable's memory gives them. True when
// there is nothing to send or the record went; false when it did not fit.
bool cable_record(u32 connector) {
  if (!encl_pal.managed_cable_valid_connector || !encl_pal.managed_cable_description_of ||
      !encl_pal.managed_cable_valid_connector(connector))
    return true;
  managed_cable_description c{};
  if (!encl_pal.managed_cable_description_of(connector, &c) || c.status == 0) return true;
  payload p(REC_CABLE);
  p.number(0, controller_id());
  p.number(1, connector);
  p.number(2, c.status);
  p.text(3, c.part_number, sizeof c.part_number);
  p.text(4, c.revision, sizeof c.revision);
  p.text(5, c.serial_number, sizeof c.serial_number);
  p.number(6, c.length);
  return send_static(p, REC_CABLE) != 0;
}

// The last lockup, once per start when one was saved: its code, registers and call stack as
// texts (each with its terminating zero) in a record written in place.
constexpr u8 REC_LAST_LOCKUP = 17;
constexpr u32 LOCKUP_RECORD_WORD = 5;  // bytes 12-15 of this record
bool lockup_reported;

bool last_lockup_record() {
  const u8 code = get_last_lockup();
  if (code == 0) return false;
  u8* r = sec.pos;
  u32 n = DATA_HEAD;
  const u32 room = sec.available - 1;  // the record stays strictly inside the section
  // Each text with its terminating zero, cut where the section ends.
  auto add = [&](const char* text) {
    if (n >= room) return;
    const u32 k = std::min(static_cast<u32>(std::strlen(text)), room - n - 1);
    std::memcpy(r + n, text, k);
    r[n + k] = 0;
    n += k + 1;
  };
  const u8* ctx = lnv_last_lockup_context();
  char line[64];
  std::snprintf(line, sizeof line, "Last Lockup Code = 0x%02X\n", code);
  add(line);
  add(" Last lockup registers:\n");
  for (u32 i = 0; i < LAST_LOCKUP_REGISTERS; ++i) {
    std::snprintf(line, sizeof line, "  Register %u = 0x%08X\n", i,
                  zbytes::le32(ctx + lnv::LOCKUP_REGISTERS_AT + 4 * i));
    add(line);
  }
  add("\n");
  add(" Last lockup call stack:\n");
  for (u32 i = 0; i < LAST_LOCKUP_CALL_STACK; ++i) {
    std::snprintf(line, sizeof line, "  0x%08X",
                  zbytes::le32(ctx + lnv::LOCKUP_CALL_STACK_AT + 4 * i));
    add(line);
  }
  put_header(r, CLASS_FIRMWARE, n, TYPE_DATA);
  zbytes::put_le32(r + 12, LOCKUP_RECORD_WORD);
  zbytes::put_le32(r + 16, n - DATA_HEAD);
  zbytes::put_le32(r + 20, SOURCE_STATIC);
  zbytes::put_le32(r + 24, REC_LAST_LOCKUP);
  zbytes::put_le32(r + 48, controller_id());
  advance(n);
  return true;
}

// One static step per command, from a fresh section: true when the phase is over.
bool fill_static_data() {
  if (sec.available < STATIC_ROOM) {
    UART_Print(0, "Not enough bytes_available for bb_config_data_buffer\n");
    return false;
  }
  if (!lockup_reported) {
    lockup_reported = true;
    if (last_lockup_record()) return false;
  }
  for (;;) {
    switch (tracker.row) {
      case 0:
        if (!controller_record()) return false;
        break;
      case 1:
        if (!cache_module_record()) return false;
        break;
      case 2:
        if (!cache_config_record()) return false;
        break;
      case 4:
        for (; tracker.entry < RIS_UNITS; ++tracker.entry) {
          if (!ris_loaded() || !ld_unit_used(get_logical_data(tracker.entry))) continue;
          if (!logical_record(tracker.entry)) return false;
        }
        break;
      case 5:
        for (; tracker.entry < DRIVE_PARAMS_COUNT; ++tracker.entry) {
          if (!drive_params[tracker.entry].drive_present) continue;
          if (!physical_record(tracker.entry)) return false;
        }
        break;
      case 6:
        for (; tracker.entry < PAL_BOX_COUNT; ++tracker.entry) {
          if (!sas_enclosure[tracker.entry].present) continue;
          if (!enclosure_record(tracker.entry)) return false;
        }
        break;
      case 7:
        for (; tracker.entry < board_get_total_connector_count(); ++tracker.entry)
          if (!cable_record(tracker.entry)) return false;
        break;
      default:
        break;  // no encryption record
    }
    tracker.entry = 0;
    if (++tracker.row >= 10) return true;
  }
}

// ---- events -------------------------------------------------------------------------------------
constexpr u32 RING = 300;
constexpr u32 MESSAGE = 256;
constexpr u32 STAMP = 23;
constexpr u32 PENDING_MAX = 299;
constexpr u32 OVERFLOW_AT = 298;
constexpr u16 DESCRIPTOR_OVERFLOW = 1;
struct event_entry {
  u16 descriptor;
  u8 severity;
  u16 length;
  char stamp[STAMP + 1];
  char message[MESSAGE];
};
event_entry ring[RING];
u32 next_free, oldest, pending;
bool last_was_overflow;

void stamp_now(char* out) {
  std::snprintf(out, STAMP + 1, "%04u-%02u-%02u %02u:%02u:%02u    ", rtc_year(), rtc_month(),
                rtc_day(), rtc_hour(), rtc_minute(), rtc_second());
}

// Stores an event under the global lock; the text is taken as it is.
void queue_text(u16 descriptor, u8 severity, const char* text, u32 length) {
  if (length == 0) return;
  mrv_guard lock;
  if (pending > PENDING_MAX) return;
  event_entry& e = ring[next_free];
  e = {};
  stamp_now(e.stamp);
  if (pending > OVERFLOW_AT) {
    if (last_was_overflow && descriptor != DESCRIPTOR_OVERFLOW) return;
    if (!last_was_overflow) {
      last_was_overflow = true;
      descriptor = DESCRIPTOR_OVERFLOW;
      severity = SEVERITY_CRITICAL;
      text = "Event log overflow";
      length = static_cast<u32>(std::strlen(text));
    }
  } else if (descriptor != DESCRIPTOR_OVERFLOW) {
    last_was_overflow = false;
  }
  e.descriptor = descriptor;
  e.severity = severity;
  e.length = static_cast<u16>(std::min(length, MESSAGE));
  std::memcpy(e.message, text, e.length);
  next_free = (next_free + 1) % RING;
  ++pending;
}

// Phase 3's events, under the global lock: the records written.
u32 send_events() {
  u32 sent = 0;
  while (pending && sec.available > EVENT_ROOM) {
    event_entry& e = ring[oldest];
    if (e.length) {
      u8 p[1 + 2 + STAMP + MESSAGE + 1] = {};
      u32 n = 0;
      p[n++] = 0xFF;
      zbytes::put_le16(p + n, e.descriptor);
      n += 2;
      const u32 s = static_cast<u32>(strnlen(e.stamp, STAMP));
      std::memcpy(p + n, e.stamp, s);
      n += s;
      std::memcpy(p + n, e.message, e.length);
      n += e.length;
      p[n++] = 0;
      u8 severity = e.severity;
      if (severity < SEVERITY_CRITICAL || severity > SEVERITY_INFORMATIONAL) {
        UART_Print(0, "Invalid RVL Event Severity (%u). Defaulting to Informational\n", severity);
        severity = SEVERITY_INFORMATIONAL;
      }
      if (!send_xlog(SOURCE_POLLED, CLASS_FIRMWARE, severity, p, n)) break;
      ++sent;
    }
    e = {};
    oldest = (oldest + 1) % RING;
    --pending;
  }
  return sent;
}

// ---- the console's copy -------------------------------------------------------------------------
constexpr u32 CONSOLE_COPY = 8192;
constexpr u8 REC_CONSOLE = 19;
char console_copy[CONSOLE_COPY];
u32 console_head, console_used;  // a ring of text
os_spinlock console_lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_BLACK_BOX_CONSOLE);

void send_console_text() {
  os_spin_guard g(&console_lock);
  if (!console_used || sec.available <= CONSOLE_ROOM) return;
  const u32 room = std::min(console_used + 1, sec.available - (CONSOLE_ROOM + 1));
  if (room < 2) return;
  u8 out[SECTION_MAX];
  const u32 n = std::min(room - 1, console_used);
  const u32 from = (console_head + CONSOLE_COPY - console_used) % CONSOLE_COPY;
  for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(console_copy[(from + i) % CONSOLE_COPY]);
  out[n] = 0;
  if (send_xlog(SOURCE_POLLED, CLASS_FIRMWARE, REC_CONSOLE, out, n + 1)) console_used -= n;
}

}  // namespace

void bb_com_setup_buffer(u8* at, u32 space) {
  sec = {};
  if (!at || space < SIZE_WORD) return;
  // The section stays within the caller's space and within 4,096 bytes, its size word included.
  const u32 bytes = std::min(space, SECTION_MAX);
  std::memset(at, 0, bytes);
  zbytes::put_le32(at, SIZE_WORD);
  sec.start = at;
  sec.pos = at + SIZE_WORD;
  sec.available = bytes - SIZE_WORD;
  sec.valid = true;
}

void bb_com_clear_buffer() { sec = {}; }

u32 fill_bb_data() {
  if (!sec.valid) return 0;
  u8 command_class = 0;
  if (tracker.phase == 0) {
    if (!send_descriptor_rows(code_rows, CODE_ROWS, &command_class))
      return zbytes::le32(sec.start);
    tracker = {1, 0, 0};
  }
  if (tracker.phase == 1) {
    if (!send_descriptor_rows(field_rows, FIELD_ROWS, &command_class))
      return zbytes::le32(sec.start);
    tracker = {2, 0, 0};
    return zbytes::le32(sec.start);  // the static data starts in a section of its own
  }
  if (tracker.phase == 2) {
    if (fill_static_data()) tracker = {3, 0, 0};
    return zbytes::le32(sec.start);
  }
  mrv_guard lock;
  if (send_events() == 0 && fill_periodic_data(OS_time_get()) == 0) send_console_text();
  return zbytes::le32(sec.start);
}

u32 bb_com_bytes_available() { return sec.valid ? sec.available : 0; }

u32 bb_com_send_xlog(u32 source, u8 class_selector, u32 record_id, const u8* payload,
                     u32 length) {
  return send_xlog(source, class_selector, record_id, payload, length);
}

u32 bb_com_set_sample_rate(u8 class_selector, u32 record_id) {
  return sample_rate(class_selector, record_id);
}

u8 bb_controller_id() { return controller_id(); }

void log_rvl_event(u32 descriptor, u32 severity, const char* fmt, ...) {
  char text[MESSAGE];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const u32 length = n > 0 ? std::min<u32>(static_cast<u32>(n), MESSAGE - 1) : 0;
  const u32 kept = std::min<u32>(length, sizeof health_log_last_text - 1);
  std::memcpy(health_log_last_text, text, kept);
  health_log_last_text[kept] = 0;
  health_log_last_descriptor = descriptor;
  ++health_log_events_queued;
  // An empty message is not streamed.
  queue_text(static_cast<u16>(descriptor), static_cast<u8>(severity), text, length);
}

void init_bb_event_data() {
  mrv_guard lock;
  for (event_entry& e : ring) e = {};
  next_free = oldest = pending = 0;
  last_was_overflow = false;
  health_log_host_events = 0;
}

void log_bb_host_event(u16 event_class, u16 subclass, u16 detail, u32 a1, u32 a2, u32 a3, u32 a4,
                       u32 a5) {
  ++health_log_host_events;
  if (event_class == 0 && subclass == 0) return;
  for (u32 i = 0; i < HOST_EVENT_ROWS; ++i) {
    const host_event_row& r = host_event_map[i];
    if (r.event_class != event_class || r.subclass != subclass || r.detail != detail) continue;
    u8 record[512] = {};
    if (host_io.fill_event_record)
      host_io.fill_event_record(record, event_class, subclass, detail, a1, a2, a3, a4, a5);
    constexpr u32 TEXT_AT = 74;
    const char* text = reinterpret_cast<const char*>(record + TEXT_AT);
    // The message is queued as text: it is never a format.
    queue_text(static_cast<u16>(i + 1), r.severity, text,
               static_cast<u32>(strnlen(text, sizeof record - TEXT_AT)));
    return;
  }
}

void bb_sob_put_data(u32 length, const char* text) {
  if (!text) return;
  os_spin_guard g(&console_lock);
  for (u32 i = 0; i < length && text[i]; ++i) {
    console_copy[console_head] = text[i];
    console_head = (console_head + 1) % CONSOLE_COPY;
    console_used = std::min(console_used + 1, CONSOLE_COPY);
  }
}

void black_box_reset() {
  sec = {};
  tracker = {};
  lockup_reported = false;
  black_box_periodic_reset();
  init_bb_event_data();
  os_spin_guard g(&console_lock);
  console_head = console_used = 0;
}
