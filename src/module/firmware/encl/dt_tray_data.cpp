// Carrier tray data: the EEPROM window, the failure and identity records, and when a stored
// record may be replaced.
#include <algorithm>
#include <cstring>

#include "firmware/board/board_config.h"
#include "firmware/board/board_neighbours.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_init.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"

namespace {

constexpr u8 RECORD_VERSION = 1;
constexpr u8 ENCL_BLOCK_CAGE = 2;
constexpr u32 AT_VERSION = 0, AT_FW = 1, AT_INFO = 2, AT_REASON_TYPE = 3, AT_EXPANDERS = 44,
              AT_TOTAL = 32, AT_FAILURE = 45, AT_ENCL = 121, AT_TARGET = 153, AT_MODEL = 154,
              AT_REV = 166, AT_SERIAL = 170, AT_BOX = 208, AT_BAY = 209, AT_WCE = 220,
              AT_POH = 221, AT_TIME = 225, AT_TEMP = 230, AT_SUM = 249, AT_CTRL_ID = 4,
              AT_CTRL_FW = 8, AT_CONNECTION_RATE = 46, AT_PORT = 206, AT_HOPS = 211,
              AT_PHY_RATE = 235;
constexpr u32 CTRL_FW_TEXT = 4;
constexpr u32 AT_UNITS = 28, AT_CTRL_BITS = 30, AT_FAULT_TOLERANCE = 34, AT_LARGEST_UNIT = 36,
              AT_LARGEST_STRIP = 40;
constexpr u32 AT_SERVER_SERIAL = 12, SERVER_SERIAL = 16, AT_LINK_EVENTS = 31, AT_HOT_PLUGS = 47,
              AT_SMART_ASCQ = 231;
constexpr u8 FAILURE_PREDICTION_ASC = 0x5D;

// The drive's monitor-and-performance counters the controller block carries, in its order from
// byte 49: the counter and its width in the block (big-endian there).
struct mp_field {
  u32 at;
  u32 item;
  u32 width;
};
constexpr u32 MP_HOT_PLUGS = 22;
constexpr mp_field mp_fields[] = {
    {49, MP_ITEM_SERVICE_MINUTES, 4},  // reference time: the minutes of service
    {53, MP_ITEM_SECTORS_READ, 8},
    {61, 7, 4},                        // reads recovered by retries
    {65, 8, 8},                        // reads recovered with ECC
    {73, 6, 4},                        // hard read errors
    {77, MP_ITEM_SECTORS_WRITTEN, 8},  // what was written
    {85, 10, 4},                       // recovered writes
    {89, 9, 4},                        // hard write errors
    {93, 14, 2},                       // timeouts
    {97, 16, 2},                       // reads that failed during a rebuild
    {99, 17, 2},                       // writes that failed during a rebuild
    {101, 20, 4},                      // not-ready failures
    {105, 25, 2},                      // hardware errors
    {107, 27, 2},                      // aborted commands
};

bool carrier_handle(u32 h) { return h >= I2C_BP_CARRIER_FIRST && h < I2C_BP_PIC_FIRST; }

bool authentic(u32 drive) {
  return drive < 32 && drive_params[drive].authentic_qx_dovetail_carrier == DT_AUTHENTIC;
}

// One EEPROM access: the page register, then the window at 128 + offset mod 128. A transfer
// never crosses the window's end.
bool window(u32 handle, u32 offset, u32 length, u8* in, const u8* out) {
  if (offset >= 256 || length > 256 - offset || length == 0) return false;
  u32 done = 0;
  while (done < length) {
    const u32 o = offset + done;
    const u8 page = o >= 128 ? 1 : 0;
    if (i2c_backplane_write_device(handle, DT_REG_PAGE, 1, &page) != 1) return false;
    const u32 chunk = std::min(length - done, 128 - o % 128);
    const u32 reg = DT_TRAY_WINDOW + o % 128;
    const u32 moved = in ? i2c_backplane_read_device(handle, reg, chunk, in + done)
                         : i2c_backplane_write_device(handle, reg, chunk, out + done);
    if (moved != chunk) return false;
    done += chunk;
  }
  return true;
}

const u8 overwritable[] = {0x00, 0x01, 0x12, 0x21, 0x25, 0x26, 0x27,
                           0x39, 0x43, 0x80, 0x81, 0x82, 0x83};

void put_text(u8* record, u32 at, const void* text, u32 size) { std::memcpy(record + at, text, size); }

void set_time_of_failure(u8* record) {
  const u32 year = rtc_year();
  record[AT_TIME] = static_cast<u8>(year >= 2000 ? year - 2000 : year % 100);
  record[AT_TIME + 1] = static_cast<u8>(rtc_month());
  record[AT_TIME + 2] = static_cast<u8>(rtc_day());
  record[AT_TIME + 3] = static_cast<u8>(rtc_hour());
  record[AT_TIME + 4] = static_cast<u8>(rtc_minute());
}

// The two link-rate codes of the drive's device entry, the first in the low nibble.
u8 rate_nibbles(u32 drive) {
  const pal_device_info* e = pal_entry(drive);
  if (!e) return 0;
  return static_cast<u8>((e->NegLinkRate[0] & 0x0F) | (e->NegLinkRate[1] & 0x0F) << 4);
}

void put_be(u8* record, u32 at, u32 width, u64 v) {
  for (u32 i = 0; i < width; ++i) record[at + i] = static_cast<u8>(v >> (8 * (width - 1 - i)));
}

void monitor_counters(u32 drive, u8* record) {
  if (!diag_drive.mp_get || !diag_drive.mp_get64) return;
  put_be(record, AT_HOT_PLUGS, 2, diag_drive.mp_get(drive, MP_HOT_PLUGS, 1));
  for (const mp_field& f : mp_fields) {
    const u64 v =
        f.width == 8 ? diag_drive.mp_get64(drive, f.item, 1) : diag_drive.mp_get(drive, f.item, 1);
    put_be(record, f.at, f.width, v);
  }
}

// Behind expanders: per port of the drive, the negotiated rate of the controller phy that
// carries it, one nibble each, the later port in the low nibble.
u8 expander_rate_nibbles(u32 drive) {
  const pal_device_info* e = pal_entry(drive);
  if (!e) return 0;
  u8 rates = 0;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!((e->PathPresentMap >> p) & 1u)) continue;
    const u32 map = e->Path[p].CtlrPhyMap;
    if (map == 0) continue;
    const u32 phy = static_cast<u32>(__builtin_ctz(map)) % PAL_PHY_TABLE_SIZE;
    rates = static_cast<u8>(rates << 4 | (PALMGR.PhyNegLinkRate[phy] & 0x0F));
  }
  return rates;
}

// Bit 0: an expander reports link errors on a phy that leads to the drive.
u8 link_events(u32 drive) {
  const pal_device_info* e = pal_entry(drive);
  if (!e) return 0;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!(((e->PathPresentMap | e->PathFailureMap) >> p) & 1u)) continue;
    const pal_exp_info* x = pal_exp(e->Path[p].ParentDevIndex);
    if (!x) continue;
    for (u32 w = 0; w < 4; ++w)
      if (x->phy_error_event_map[w] & e->Path[p].ParentPhyMap[w]) return 1;
  }
  return 0;
}

// The qualifier of the oldest failure-prediction sense event still in the drive's ring.
u8 smart_trip_ascq(u32 drive) {
  const drive_error_log& log = drive_params[drive].error_log;
  const u32 kept = std::min<u32>(log.errors_logged, DRIVE_ERROR_LOG_ENTRIES);
  u8 ascq = 0;
  for (u32 k = 0; k < kept; ++k) {
    const drive_error_log_entry& entry =
        log.entries[(log.errors_logged - 1 - k) % DRIVE_ERROR_LOG_ENTRIES];
    if (entry.sense_code == FAILURE_PREDICTION_ASC) ascq = entry.qualifier;
  }
  return ascq;
}

// The two characters a record gives a unit's RAID level, by the unit's data distribution mode
// (1 direct, 2 striped, 7 striped over parity groups) and its fault-tolerance mode within it.
struct fault_tolerance_text {
  u8 distribution;
  u8 fault_tolerance;
  char text[3];
};
constexpr fault_tolerance_text fault_tolerance_texts[] = {
    {1, 0, "0D"}, {1, 2, "1D"},
    {2, 0, "00"}, {2, 1, "04"}, {2, 2, "01"}, {2, 3, "05"}, {2, 4, "51"}, {2, 5, "06"},
    {7, 1, "40"}, {7, 3, "50"}, {7, 5, "60"},
};

const char* fault_tolerance_characters(u8 distribution, u8 fault_tolerance) {
  for (const fault_tolerance_text& t : fault_tolerance_texts)
    if (t.distribution == distribution && t.fault_tolerance == fault_tolerance) return t.text;
  return "??";
}

// With every connector in HBA mode the controller writes no carrier records while its drives are
// exposed for certification or passed through to an initiator.
bool tray_saves_held() {
  if (!ctrlr_is_all_hba()) return false;
  return (nvram_board.lnv_expose_drives && nvram_board.lnv_expose_drives()) ||
         (nvram_board.lnv_initiator_pass_through && nvram_board.lnv_initiator_pass_through());
}

void controller_data(u32 drive, u32 reason, u32 type, u8* record) {
  const bool all_hba = ctrlr_is_all_hba();
  if (type == TRAY_SAVE_IDENTITY)
    record[AT_INFO] = TRAY_IDENTITY;
  else
    record[AT_INFO] = all_hba && reason != TRAY_REASON_NO_LINK ? TRAY_EVENT_HBA : TRAY_EVENT;
  record[AT_REASON_TYPE] = static_cast<u8>(type);
  hal_bridge_info bridge{};
  HAL_API_Bridge_GetInfo(&bridge);
  const u32 id = static_cast<u32>(bridge.subsystem_id) << 16 | bridge.subsystem_vendor_id;
  for (u32 i = 0; i < 4; ++i) record[AT_CTRL_ID + i] = static_cast<u8>(id >> (24 - 8 * i));
  bounded_reader fw(reinterpret_cast<const u8*>(fw_version_string), sizeof fw_version_string);
  fw.copy(0, CTRL_FW_TEXT, record + AT_CTRL_FW);
  if (nvram_board.lnv_host_serial) {
    u8 serial[SERVER_SERIAL] = {};
    nvram_board.lnv_host_serial(serial);
    put_text(record, AT_SERVER_SERIAL, serial, SERVER_SERIAL);
  }
  if (type == TRAY_SAVE_IDENTITY) return;
  u32 expanders = 0, present = 0;
  for (u32 d = 0; d < 32; ++d) {
    const pal_device_info* e = pal_entry(d);
    if (pal_present(e) && e->DeviceType == 5) ++expanders;
    if (drive_params[d].drive_present) ++present;
  }
  record[AT_EXPANDERS] = static_cast<u8>(expanders);
  record[AT_TOTAL] = static_cast<u8>(present >> 8);
  record[AT_TOTAL + 1] = static_cast<u8>(present);
  record[AT_FAILURE] = static_cast<u8>(reason);
  if (reason == TRAY_REASON_NO_LINK) return;
  // Outside all-HBA mode the record also names the drive's units and its counters.
  if (!all_hba && ris_drive.tray_unit_summary) {
    drive_units_summary units{};
    ris_drive.tray_unit_summary(drive, &units);
    record[AT_UNITS] = units.units;
    if (units.units) {
      record[AT_UNITS + 1] = units.largest_members;
      record[AT_CTRL_BITS] = units.in_boot_unit;
      put_be(record, AT_LARGEST_UNIT, 2, units.largest_unit);
      put_be(record, AT_LARGEST_STRIP, 4, units.largest_strip_bytes);
      const char* ft = fault_tolerance_characters(units.largest_distribution,
                                                   units.largest_fault_tolerance);
      put_text(record, AT_FAULT_TOLERANCE, ft, 2);
    }
  }
  if (!all_hba) monitor_counters(drive, record);
  mrv_guard lock;
  if (drive < PALMGR.MaxDirectAttachDevices) {
    record[AT_CTRL_BITS] |= 0x0C;  // direct-attached
    record[AT_CONNECTION_RATE] = rate_nibbles(drive);
  } else {
    record[AT_CONNECTION_RATE] = expander_rate_nibbles(drive);
  }
  record[AT_LINK_EVENTS] = link_events(drive);
}

void target_data(u32 drive, u32 reason, u8* record) {
  const drive_parms& dp = drive_params[drive];
  const u8 box = dp.box_index < SAS_ENCLOSURE_RECORDS ? sas_enclosure[dp.box_index].box_on_port : 0;
  if (reason == TRAY_REASON_NO_LINK) {
    record[AT_TARGET] = 3;
  } else {
    record[AT_TARGET] = 4;
    bounded_reader inq(dp.inquiry_data, sizeof dp.inquiry_data);
    inq.copy(16, 12, record + AT_MODEL);
    inq.copy(32, 4, record + AT_REV);
    put_text(record, AT_SERIAL, dp.serial_number, 20);
    record[AT_WCE] = dp.write_cache_is_enabled ? 1 : 0;
    const u32 minutes = static_cast<u32>(dp.power_on_hours) * 60;
    for (u32 i = 0; i < 4; ++i) record[AT_POH + i] = static_cast<u8>(minutes >> (8 * i));
    record[AT_TEMP] = dp.current_temp;
    if (dp.box_index < SAS_ENCLOSURE_RECORDS && sas_enclosure[dp.box_index].connector_name[0]) {
      char two[2] = {};
      board_connector_name_to_qx_format(two, sas_enclosure[dp.box_index].connector_name);
      put_text(record, AT_PORT, two, sizeof two);
    }
    if (const pal_device_info* e = pal_entry(drive)) {
      const u16 hops = e->ActivePath < PAL_MAX_PATHS ? e->Path[e->ActivePath].NumHops : 0;
      record[AT_HOPS] = static_cast<u8>(hops ? hops - 1 : 0);
    }
    record[AT_PHY_RATE] = rate_nibbles(drive);
  }
  record[AT_BOX] = box;
  record[AT_BAY] = dp.phys_bay_in_box;
  set_time_of_failure(record);
}

void seal(u8* record) {
  u8 sum = 0;
  for (u32 i = 0; i < AT_SUM; ++i) sum = static_cast<u8>(sum + record[i]);
  record[AT_SUM] = static_cast<u8>(-sum);
}

// The replacement rule over a stored record: true when the new one may be written.
bool may_replace(u32 drive, u32 reason, u32 type, bool read_ok, const u8* stored, u8 protect) {
  if (!read_ok) {
    if (reason != FAILURE_REASON_SUPPRESSED)
      sob_alert("save_dovetail_carrier_tray_data: Could not read tray data, D%03u\n", drive);
    return false;
  }
  if (type == TRAY_SAVE_FAILURE && protect) {
    bounded_reader r(stored, DT_TRAY_DATA_SIZE);
    if (r.u8_at(AT_REASON_TYPE) == TRAY_SAVE_FAILURE) {
      const u8 old = r.u8_at(AT_FAILURE);
      if (old == reason || !can_failure_data_be_overwritten(old)) return false;
    }
    if (!dovetail_carrier_write_protect(drive, 0)) return false;
  }
  return true;
}

constexpr u8 ENCL_BLOCK_SES = 1, ENCL_BLOCK_UNREAD = 0xFF;
constexpr u32 ENCL_BLOCK = 32;
constexpr u32 INQ_PRODUCT_AT = 16, INQ_PRODUCT_BYTES = 16, INQ_REVISION_AT = 32, INQ_REVISION_BYTES = 4;

// The enclosure block of an SES box as the controller describes it: the product identification
// of the active enclosure processor, then the revision of the processor of each present module.
void ses_enclosure_block(u32 box, u8 (&block)[ENCL_BLOCK]) {
  std::memset(block, 0, sizeof block);
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  block[0] = ENCL_BLOCK_SES;
  if (b.drive < DRIVE_PARAMS_COUNT) {
    bounded_reader inq(drive_params[b.drive].inquiry_data, sizeof drive_params[b.drive].inquiry_data);
    inq.copy(INQ_PRODUCT_AT, INQ_PRODUCT_BYTES, block + 1);
  }
  for (u32 m = 0; m < 2; ++m) {
    const u16 sep = b.io_module[m].sep_index;
    if (!(b.io_module_present_map & (1u << m)) || sep >= DRIVE_PARAMS_COUNT) continue;
    bounded_reader inq(drive_params[sep].inquiry_data, sizeof drive_params[sep].inquiry_data);
    inq.copy(INQ_REVISION_AT, INQ_REVISION_BYTES,
             block + 1 + INQ_PRODUCT_BYTES + INQ_REVISION_BYTES * m);
  }
}

// The enclosure block of an SES box's bay and the processor's log record it came from. The
// processor's own record goes in as it was read, unless its type is below 3 (a processor that
// keeps none of its own): then the controller's type-1 description. A record that cannot be read
// leaves type 0xFF and zeros.
struct ses_enclosure {
  bool log_read;
  u8 log[DT_ENCL_LOG_RECORD];
  u8 block[ENCL_BLOCK];
};
static_assert(DT_ENCL_LOG_RECORD == ENCL_BLOCK);

void ses_enclosure_data(u32 box, u32 bay, ses_enclosure* out) {
  *out = {};
  out->log_read = get_logging_data_exp(out->log, bay, dt_carrier_sep(box)) == 1;
  if (!out->log_read) {
    out->block[0] = ENCL_BLOCK_UNREAD;
  } else if (out->log[0] <= ENCL_BLOCK_CAGE) {
    ses_enclosure_block(box, out->block);
  } else {
    std::memcpy(out->block, out->log, sizeof out->block);
  }
}

// A stored SES enclosure block is current when the processor's record could be read now and the
// stored block equals what it stands for: a block of type 0 to 2 the controller's description
// built now, any other the record just read.
bool ses_enclosure_current(u32 box, const ses_enclosure& now, const u8* stored_block) {
  if (!now.log_read) return false;
  if (stored_block[0] <= ENCL_BLOCK_CAGE) {
    u8 described[ENCL_BLOCK];
    ses_enclosure_block(box, described);
    return std::memcmp(stored_block, described, sizeof described) == 0;
  }
  return std::memcmp(stored_block, now.log, sizeof now.log) == 0;
}

}  // namespace

u32 can_failure_data_be_overwritten(u8 reason) {
  for (u8 r : overwritable)
    if (r == reason) return 1;
  return 0;
}

u32 get_tray_data_i2c(u32 handle, u8* buffer, u32 offset, u32 length) {
  if (!carrier_handle(handle) || !buffer) {
    sob_error("get_tray_data_i2c: bad handle.. handle = %u\n", handle);
    return 0;
  }
  return window(handle, offset, length, buffer, nullptr) ? 1 : 0;
}

u32 put_tray_data_i2c(u32 handle, const u8* buffer, u32 offset, u32 length) {
  if (!carrier_handle(handle) || !buffer) {
    sob_error("put_tray_data: bad handle.. handle = %u\n", handle);
    return 0;
  }
  return window(handle, offset, length, nullptr, buffer) ? 1 : 0;
}

u32 get_tray_data(u32 drive, u8* buffer, u32 offset, u32 length) {
  if (!authentic(drive)) return 0;
  const drive_parms& dp = drive_params[drive];
  if (drive >= PALMGR.MaxDirectAttachDevices)
    return get_tray_data_exp(dt_carrier_sep(dp.box_index), dp.phys_bay_in_box, buffer, offset,
                             length);
  return get_tray_data_i2c(dp.i2c_device_id, buffer, offset, length);
}

u32 put_tray_data(u32 drive, const u8* buffer, u32 offset, u32 length) {
  if (!authentic(drive)) return 0;
  const drive_parms& dp = drive_params[drive];
  if (drive >= PALMGR.MaxDirectAttachDevices)
    return put_tray_data_exp(dt_carrier_sep(dp.box_index), dp.phys_bay_in_box, buffer, offset,
                             length);
  return put_tray_data_i2c(dp.i2c_device_id, buffer, offset, length);
}

void save_dovetail_carrier_tray_data(u32 drive, u32 reason, u32 type) {
  if (tray_saves_held() || !authentic(drive)) return;
  u8 regs[DT_REGISTERS] = {};
  if (!get_dovetail_carrier_registers(drive, regs)) {
    if (reason != FAILURE_REASON_SUPPRESSED)
      sob_info(
          "save_dovetail_carrier_tray_data: could not get eeprom_wr_protect value for D%03u "
          "(FR=%u)\n",
          drive, reason);
    return;
  }
  const u8 protect = regs[DT_REG_WRITE_PROTECT];
  if ((type == TRAY_SAVE_PREDICTIVE || type == TRAY_SAVE_IDENTITY) && protect) return;
  u8 stored[DT_TRAY_DATA_SIZE] = {};
  const bool read_ok = get_tray_data(drive, stored, 0, DT_TRAY_DATA_SIZE) == 1;
  if (!may_replace(drive, reason, type, read_ok, stored, protect)) return;
  const drive_parms& dp = drive_params[drive];
  const u32 box = dp.box_index;
  u8 record[DT_TRAY_DATA_SIZE] = {};
  record[AT_VERSION] = RECORD_VERSION;
  record[AT_FW] = regs[DT_REG_FW];
  controller_data(drive, reason, type, record);
  // A drive behind an enclosure processor has its box's SES block; a direct-attached one its
  // cage's backplane ID.
  const bool in_ses_box = drive >= PALMGR.MaxDirectAttachDevices;
  ses_enclosure ses{};
  if (in_ses_box) {
    ses_enclosure_data(box, dp.phys_bay_in_box, &ses);
    std::memcpy(record + AT_ENCL, ses.block, sizeof ses.block);
  } else {
    record[AT_ENCL] = ENCL_BLOCK_CAGE;
    if (box < BP_SIGNAL_GROUPS) {
      const u16 id = get_i2c_backplane_id(box);
      record[AT_ENCL + 1] = static_cast<u8>(id >> 8);
      record[AT_ENCL + 2] = static_cast<u8>(id);
    }
  }
  if (type == TRAY_SAVE_IDENTITY) {
    bounded_reader r(stored, sizeof stored);
    const bool enclosure_current =
        in_ses_box ? ses_enclosure_current(box, ses, stored + AT_ENCL)
                   : std::memcmp(stored + AT_ENCL, record + AT_ENCL, ENCL_BLOCK) == 0;
    if (r.sum8(0, DT_TRAY_DATA_SIZE) == 0 && r.u8_at(AT_VERSION) == RECORD_VERSION &&
        r.u8_at(AT_FW) == regs[DT_REG_FW] && r.u8_at(AT_INFO) == TRAY_IDENTITY &&
        r.u8_at(AT_REASON_TYPE) == TRAY_SAVE_IDENTITY &&
        std::memcmp(stored + 4, record + 4, 24) == 0 && enclosure_current)
      return;
  }
  if (type == TRAY_SAVE_FAILURE || type == TRAY_SAVE_PREDICTIVE) target_data(drive, reason, record);
  if (type == TRAY_SAVE_PREDICTIVE) {
    mrv_guard lock;
    record[AT_SMART_ASCQ] = smart_trip_ascq(drive);
  }
  seal(record);
  if (put_tray_data(drive, record, 0, DT_TRAY_DATA_SIZE) != 1) {
    sob_alert("save_dovetail_carrier_tray_data: could not save tray data\n");
    return;
  }
  if ((type == TRAY_SAVE_FAILURE || type == TRAY_SAVE_PREDICTIVE) &&
      !dovetail_carrier_write_protect(drive, 1))
    sob_alert("save_dovetail_carrier_tray_data: could not write protect tray data\n");
}

void save_dt_tray_data_inst_not_found(u32 box, u32 bay) {
  if (tray_saves_held() || box >= SAS_ENCLOSURE_RECORDS - 1) return;
  u8 regs[DT_REGISTERS] = {};
  if (!get_dovetail_carrier_registers_exp(box, bay, regs)) {
    sob_info(
        "save_dt_tray_data_inst_not_found: could not get eeprom_wr_protect value for box_index = "
        "D%03u bay = D%03u\n",
        box, bay);
    return;
  }
  u8 stored[DT_TRAY_DATA_SIZE] = {};
  if (get_tray_data_box_bay(box, bay, stored, DT_TRAY_DATA_SIZE) != 1) {
    sob_alert("save_dovetail_carrier_tray_data: Could not read tray data box_index = %d bay = %d\n",
              static_cast<int>(box), static_cast<int>(bay));
    return;
  }
  if (regs[DT_REG_WRITE_PROTECT]) {
    bounded_reader r(stored, sizeof stored);
    if (r.u8_at(AT_REASON_TYPE) == TRAY_SAVE_FAILURE &&
        !can_failure_data_be_overwritten(r.u8_at(AT_FAILURE)))
      return;
    if (!dovetail_carrier_write_protect_box_bay(box, bay, 0)) return;
  }
  u8 record[DT_TRAY_DATA_SIZE] = {};
  record[AT_VERSION] = RECORD_VERSION;
  record[AT_FW] = regs[DT_REG_FW];
  // Without a drive record only the controller's own fields go in: the reason stops the block
  // before anything of a drive.
  controller_data(0, TRAY_REASON_NO_LINK, TRAY_SAVE_FAILURE, record);
  ses_enclosure ses{};
  ses_enclosure_data(box, bay, &ses);
  std::memcpy(record + AT_ENCL, ses.block, sizeof ses.block);
  record[AT_TARGET] = 3;
  record[AT_BOX] = sas_enclosure[box].box_on_port;
  record[AT_BAY] = static_cast<u8>(bay);
  set_time_of_failure(record);
  seal(record);
  if (put_tray_data_box_bay(box, bay, record, DT_TRAY_DATA_SIZE) != 1) {
    sob_alert("save_dt_tray_data_inst_not_found: could not save tray data\n");
    return;
  }
  if (!dovetail_carrier_write_protect_box_bay(box, bay, 1))
    sob_alert("save_dt_tray_data_inst_not_found: could not write protect tray data\n");
}

void save_dttd_all_drives() {
  for (u32 d = 0; d < PALMGR.MaxDrivesOnCtlr && d < 32; ++d)
    save_dovetail_carrier_tray_data(d, 0, TRAY_SAVE_IDENTITY);
}

namespace {

// A big-endian number of `width` bytes of the record (at most 8).
u64 be_at(const u8* record, u32 at, u32 width) {
  u64 v = 0;
  for (u32 i = 0; i < width && at + i < DT_TRAY_DATA_SIZE; ++i) v = v << 8 | record[at + i];
  return v;
}

// How a numeric field of the display is printed.
enum class shown : u8 { hex, hex2, hex64, text2 };
struct shown_field {
  const char* name;
  u32 at;
  u32 width;
  shown form;
};

void print_fields(const char* prefix, const u8* record, const shown_field* fields, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    const shown_field& f = fields[i];
    const u64 v = be_at(record, f.at, f.width);
    switch (f.form) {
      case shown::hex:
        UART_Print(0, "%s%s = 0x%X\n", prefix, f.name, static_cast<u32>(v));
        break;
      case shown::hex2:
        UART_Print(0, "%s%s = 0x%02X\n", prefix, f.name, static_cast<u32>(v));
        break;
      case shown::hex64:
        UART_Print(0, "%s%s = 0x%llX\n", prefix, f.name, static_cast<unsigned long long>(v));
        break;
      case shown::text2:
        UART_Print(0, "%s%s = %.2s\n", prefix, f.name,
                   reinterpret_cast<const char*>(record + f.at));
        break;
    }
  }
}

constexpr shown_field controller_fields[] = {
    {"logical_drive_counter", 28, 1, shown::hex},
    {"physical_drives_in_array", 29, 1, shown::hex},
    {"ctrl_bit_field", 30, 1, shown::hex2},
    {"link_event_bit_field", 31, 1, shown::hex2},
    {"total_drives_present", 32, 2, shown::hex},
    {"fault_tolerance", 34, 2, shown::text2},
    {"unit_number_of_largest_ld", 36, 2, shown::hex},
    {"strip_size_of_largest_ld", 40, 4, shown::hex},
    {"num_expanders", 44, 1, shown::hex},
    {"drive_failure_reason_code", 45, 1, shown::hex2},
    {"connection_rate", 46, 1, shown::hex2},
    {"hot_plug_count", 47, 2, shown::hex},
    {"mp_reference_time", 49, 4, shown::hex},
    {"mp_sectors_read", 53, 8, shown::hex64},
    {"mp_recovered_read_errors", 61, 4, shown::hex},
    {"mp_recovered_read_errors_with_ecc", 65, 8, shown::hex64},
    {"mp_hard_read_errors", 73, 4, shown::hex},
    {"mp_number_of_writes", 77, 8, shown::hex64},
    {"mp_number_recoverd_writes", 85, 4, shown::hex},
    {"mp_number_write_hard_errors", 89, 4, shown::hex},
    {"mp_timeouts", 93, 2, shown::hex},
    {"mp_recovers_failed_reads", 97, 2, shown::hex},
    {"mp_recovers_failed_writes", 99, 2, shown::hex},
    {"mp_not_ready_failures", 101, 4, shown::hex},
    {"mp_hardware_errors", 105, 2, shown::hex},
    {"mp_aborted_command_failures", 107, 2, shown::hex},
};

// The bits of the enclosure processor's log record: byte, bit, name.
struct shown_bit {
  u32 at;
  u32 bit;
  const char* name;
};
constexpr shown_bit enclosure_bits[] = {
    {146, 0, "valid_power_check"},
    {146, 1, "valid_cooling_check"},
    {146, 2, "valid_temp_check"},
    {146, 3, "valid_ses_check"},
    {150, 0, "ut_warning"},
    {150, 1, "ut_failure"},
    {150, 2, "ot_warning"},
    {150, 3, "ot_failure"},
    {150, 4, "overtemp_fail"},
    {150, 5, "temp_warn"},
    {151, 0, "power_off"},
    {151, 1, "dc_overvoltage"},
    {151, 2, "dc_undervoltage"},
    {151, 3, "dc_overcurrent"},
    {151, 4, "fail"},
    {151, 5, "rqsted_on"},
    {151, 6, "ac_fail"},
    {151, 7, "dc_fail"},
};

void print_enclosure_block(const u8* record) {
  const u8 type = record[AT_ENCL];
  if (type == ENCL_BLOCK_CAGE) {
    UART_Print(0, "direct_encl_info.info_type = %u\n", type);
    UART_Print(0, "direct_encl_info.backplane_id = 0x%X\n",
               static_cast<u32>(be_at(record, AT_ENCL + 1, 2)));
    return;
  }
  if (type == 0 || type == ENCL_BLOCK_UNREAD) {
    UART_Print(0, "no enclosure data: encl_info info_type = %u\n", type);
    return;
  }
  const char* b = reinterpret_cast<const char*>(record);
  UART_Print(0, "exp_encl_info.info_type = %u\n", type);
  UART_Print(0, "exp_encl_info.pid = %.16s\n", b + 122);
  UART_Print(0, "exp_encl_info.sep_a_fw = %.4s\n", b + 138);
  UART_Print(0, "exp_encl_info.sep_b_fw = %.4s\n", b + 142);
  for (const shown_bit& f : enclosure_bits)
    UART_Print(0, "exp_encl_info.%s =  %u\n", f.name, (record[f.at] >> f.bit) & 1u);
  UART_Print(0, "exp_encl_info.highest_fan_speed = 0x%X\n",
             static_cast<u32>(be_at(record, 147, 2)));
  UART_Print(0, "exp_encl_info.highest_temperature = 0x%X\n", record[149]);
  UART_Print(0, "exp_encl_info.segment_display =  0x%X\n", record[152]);
}

constexpr shown_field target_numbers[] = {
    {"box_number", AT_BOX, 1, shown::hex},
    {"bay_number", AT_BAY, 1, shown::hex},
    {"num_hops_to_target", AT_HOPS, 1, shown::hex},
    {"target_bit_field", AT_WCE, 1, shown::hex2},
};

void print_target_block(const u8* record) {
  const char* b = reinterpret_cast<const char*>(record);
  UART_Print(0, "target_info.info_type = 0x%X\n", record[AT_TARGET]);
  UART_Print(0, "target_info.drive_model_number = %.12s\n", b + AT_MODEL);
  UART_Print(0, "target_info.firmware_version = %.4s\n", b + AT_REV);
  UART_Print(0, "target_info.serial_number = %.20s\n", b + AT_SERIAL);
  UART_Print(0, "target_info.controller_port_number = %.2s\n", b + AT_PORT);
  print_fields("target_info.", record, target_numbers, std::size(target_numbers));
  // Power-on minutes are kept little-endian.
  u32 minutes = 0;
  for (u32 i = 0; i < 4; ++i) minutes |= static_cast<u32>(record[AT_POH + i]) << (8 * i);
  UART_Print(0, "target_info.power_on_minutes = 0x%X\n", minutes);
  UART_Print(0, "target_info.time_of_failure/exception (YR-MM-DD-HH-MM) = ");
  for (u32 i = 0; i < 4; ++i) UART_Print(0, "%02u-", record[AT_TIME + i]);
  UART_Print(0, "%02u\n", record[AT_TIME + 4]);
  UART_Print(0, "target_info.last_temperature_read = 0x%X\n", record[AT_TEMP]);
  UART_Print(0, "target_info.smart_trip_ascq = 0x%X\n", record[AT_SMART_ASCQ]);
  UART_Print(0, "target_info.phy_link_rate = 0x%02X\n", record[AT_PHY_RATE]);
}

}  // namespace

void display_tray_data(u32 drive) {
  u8 record[DT_TRAY_DATA_SIZE] = {};
  if (get_tray_data(drive, record, 0, DT_TRAY_DATA_SIZE) != 1) {
    UART_Print(0, "display_tray_data: error getting tray data!\n");
    return;
  }
  const char* b = reinterpret_cast<const char*>(record);
  UART_Print(0, "record_version = %u\n", record[AT_VERSION]);
  UART_Print(0, "dt_firmware_version = %u\n", record[AT_FW]);
  UART_Print(0, "ctrl_info.info_type = 0x%X\n", record[AT_INFO]);
  UART_Print(0, "ctrl_info.save_reason = 0x%X\n", record[AT_REASON_TYPE]);
  UART_Print(0, "ctrl_info.ctrl_id = 0x%X\n", static_cast<u32>(be_at(record, AT_CTRL_ID, 4)));
  UART_Print(0, "ctrl_info.ctrl_firmware_version = %.4s\n", b + AT_CTRL_FW);
  UART_Print(0, "ctrl_info.server_serial_number = %.16s\n", b + AT_SERVER_SERIAL);
  print_fields("ctrl_info.", record, controller_fields, std::size(controller_fields));
  UART_Print(0, "\n");
  print_enclosure_block(record);
  UART_Print(0, "\n");
  print_target_block(record);
  UART_Print(0, "check_sum = 0x%02X\n", record[AT_SUM]);
  UART_Print(0, "Size of DT_TRAY_DATA = %u\n", DT_TRAY_DATA_SIZE);
  UART_Print(0, "Size of controller_info = %u and starts at %u\n", 119u, AT_INFO);
  UART_Print(0, "Size of encl_info = %u and starts at %u\n", 32u, AT_ENCL);
  UART_Print(0, "Size of drive_info = %u and starts at %u\n", 96u, AT_TARGET);
}
