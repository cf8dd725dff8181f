// The drive records themselves, and their clearing by device index (the PAL's topology moves and
// clears them; drive management fills them).
#include "firmware/pal/drive_params.h"

#include <cstring>

#include "firmware/pal/encl_services.h"
#include "firmware/runtime/mem_alloc.h"

namespace {
drive_parms drive_records[DRIVE_PARAMS_COUNT];
}  // namespace

drive_parms* const drive_params = drive_records;

namespace {

// A move copies a record, so two positions can name one extra-INQUIRY block for a moment: the
// block is freed only when no other record still holds it.
void release_addnl_inquiry(u32 index) {
  drive_parms& d = drive_params[index];
  u8* block = d.addnl_inq_data;
  d.addnl_inq_data = nullptr;
  d.addnl_inq_len = 0;
  if (!block) return;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive_params[i].addnl_inq_data == block) return;
  }
  __mem_free(MEM_POOL_LPRAM, block);
}

}  // namespace

u8 drive_reported_bay(u32 index) {
  if (!drive_index_valid(index)) return 0;
  const drive_parms& d = drive_params[index];
  const bool in_box = d.box_index < SAS_ENCLOSURE_RECORDS && sas_enclosure[d.box_index].present;
  return in_box ? d.phys_bay_in_box : static_cast<u8>(index + 1);
}

u32 drive_event_box_bay(u32 index) {
  if (!drive_index_valid(index)) return 0;
  return static_cast<u32>(drive_params[index].box_index) * 256 + drive_reported_bay(index);
}

void sanitize_drive_params_entry(u32 index, u32 full) {
  if (!drive_index_valid(index)) return;
  release_addnl_inquiry(index);
  drive_parms& d = drive_params[index];
  if (full) {
    void* monitor = d.monitor_data_ptr;
    const u8 multipath = d.i2c_multipath_bp;
    std::memset(&d, 0, sizeof d);
    d.monitor_data_ptr = monitor;
    d.i2c_multipath_bp = multipath;
    return;
  }
  std::memset(d.serial_number, 0, sizeof d.serial_number);
  std::memset(d.firmware_version, 0, sizeof d.firmware_version);
  std::memset(d.inquiry_data, 0, sizeof d.inquiry_data);
  __atomic_store_n(&d.non_disk_device_present, u8{0}, __ATOMIC_RELAXED);  // BKGND reads it
  d.init_failure_reason = 0;
  d.write_cache_was_enabled = 0;
  d.veltra_vendor_id = 0;
  d.veltra_drive = 0;
  d.inquiry_valid = 0;
  d.ssd_gas_gauge_flags = 0;
  d.supported_log_page_flags = 0;
  d.remembered_len_inf_excpt = 0;
  d.smart_supported = 0;
  d.predictive_failure_logged = 0;
  d.predictive_failure_detected = 0;
  d.predictive_failure_save_tray_data = 0;
  d.predictive_failure_ascq = 0;
  d.lun_cnt = 0;
  d.accel_io_path_enabled = 0;
  std::memset(d.bandwidth, 0, 9);
  d.qdepth_exceeded_printed = 0;
  d.hot_added = 0;
  d.inquiry_data[0] = INQUIRY_UNSET_PERIPHERAL;
  d.qdepth_limit = DRIVE_QDEPTH_UNSET;
}
