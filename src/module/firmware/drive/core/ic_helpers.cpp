// Small commands built on internal_command: TEST UNIT READY, INQUIRY, cache flush and set-up,
// unit-attention clearing, transport-layer retries, ATA pass-through log reads and the SMP link
// reset.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/pal/io_sense.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "hw/ata.h"
#include "hw/scsi.h"

u8 configure_drive_cache_has_been_run[32];

namespace {

constexpr u32 DIAGS_CACHE_WHEN_OFF = 1u << 21;
constexpr u8 BAD_FW_NO_WRITE_CACHE = 1u << 1;
constexpr u32 CACHING_PAGE_BYTE = 14;  // byte 2 of the caching page behind the 12-byte header
constexpr u8 WCE = 0x04;
constexpr u8 RCD = 0x01;

bool illegal_request(const physical_request* p) {
  u8 key = 0;
  io_drive.get_sense_info(p, &key, nullptr, nullptr, nullptr, nullptr);
  return p->iop_error == IOP_ERR_CHECK && key == hw::SK_ILLEGAL_REQUEST;
}

}  // namespace

u8 ic_wait_command(u32 device, logical_request* l, physical_request* p, u8 opcode, u8 parameter,
                   void* buffer, u32 length, u64 lba) {
  internal_command_block b;
  return ic_wait_command_in(b, device, l, p, opcode, parameter, buffer, length, lba);
}

u8 ic_wait_command_in(internal_command_block& b, u32 device, logical_request* l,
                      physical_request* p, u8 opcode, u8 parameter, void* buffer, u32 length,
                      u64 lba) {
  b = {};
  b.opcode = opcode;
  b.device = static_cast<u16>(device);
  b.parameter = parameter;
  b.wait = 1;
  b.buffer = buffer;
  b.length = length;
  b.lba = lba;
  b.logical = l;
  b.physical = p;
  l->physical_count = 1;
  return internal_command(&b);
}

// ---- reserved-request commands ---------------------------------------------------------------

u8 test_unit_ready(u32 device, logical_request* logical) {
  logical_request* l = logical ? logical : get_thread_logical();
  if (!l) return DRIVER_STATUS_FAILED;
  physical_request* p = get_physical_from_logical(l);
  const u8 s = ic_wait_command(device, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0);
  finished_with_physical(l);
  return s;
}

u8 GetInquiryData(u32 device, logical_request* logical, u8 page, void* out, void* work,
                  u32 length) {
  logical_request* l = logical ? logical : get_thread_logical();
  if (!l) return DRIVER_STATUS_FAILED;
  xr_buffer own;
  u8* buffer = static_cast<u8*>(work);
  if (!buffer) {
    if (length > 2 * XRRAM_SECTOR_SIZE) length = 2 * XRRAM_SECTOR_SIZE;
    buffer = own.take(2);
    if (!buffer) return DRIVER_STATUS_FAILED;
  }
  physical_request* p = get_physical_from_logical(l);
  std::memset(buffer, 0, length);
  u8 s = ic_wait_command(device, l, p, hw::SCSI_INQUIRY, page, buffer, length);
  if (!ic_ok(s) && !illegal_request(p)) {
    p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, hw::SCSI_INQUIRY, page, buffer, length);
  }
  if (out) std::memcpy(out, buffer, length);
  finished_with_physical(l);
  return s;
}

u8 synchronize_drive_cache(u32 device, u64 lba, u32 blocks) {
  const bool all = device == IC_ALL_DRIVES;
  if (!all && (!drive_index_valid(device) || !drive_params[device].write_cache_is_enabled)) {
    return 0;
  }
  // The request is taken only for a drive that has a cache to write: with none there is nothing
  // to fail, whoever asks.
  logical_request* l = nullptr;
  u8 s = 0;
  for (u32 d = all ? 0 : device; d < (all ? IC_ALL_DRIVES : device + 1); ++d) {
    if (!drive_params[d].drive_present || !drive_params[d].write_cache_is_enabled) continue;
    if (!l && !(l = get_thread_logical())) return DRIVER_STATUS_FAILED;
    const u8 op = lba < (1ull << 32) ? 0x35 : 0x91;
    physical_request* p = get_physical_from_logical(l);
    s = ic_wait_command(d, l, p, op, 0, nullptr, blocks * 512, lba);
    if (!ic_ok(s) && !illegal_request(p)) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(d, l, p, op, 0, nullptr, blocks * 512, lba);
    }
  }
  if (l) finished_with_physical(l);
  return s;
}

bool safe_to_enable_drive_cache(u32 device) {
  if (!drive_index_valid(device)) return false;
  if (diags_options() & DIAGS_CACHE_WHEN_OFF) {
    return drive_params[device].write_cache_is_enabled == 0;
  }
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (ris_expand_pending(u) && (drive_in_unit(device, u) || drive_in_old_unit(device, u))) {
      return false;
    }
  }
  const u8 dcf = ris_drive_cfg_flags();
  if (dcf & 0x01) return true;
  if (dcf & 0x20) return false;
  // No erase runs and no rebuild is under way until those layers land.
  return false;
}

void configure_drive_cache(u32 device, void* buffer) {
  const bool all = device == IC_ALL_DRIVES;
  if (!all && !drive_index_valid(device)) return;
  logical_request* l = get_thread_logical();
  if (!l) return;
  xr_buffer own;
  u8* m = static_cast<u8*>(buffer);
  if (!m) m = own.take(1);
  if (!m) return;
  const bool reduced = lnv_expose_drives_bit() && ctrlr_all_connectors_hba();
  for (u32 d = all ? 0 : device; d < (all ? IC_ALL_DRIVES : device + 1); ++d) {
    if (reduced) {
      if (configure_drive_cache_has_been_run[d]) continue;
      configure_drive_cache_has_been_run[d] = 1;
    }
    pal_drive_io[d].settings_reapply.store(0, std::memory_order_relaxed);
    drive_parms& dp = drive_params[d];
    // Hot plug changes the byte under the global lock, which the callers need not hold.
    bool present = false;
    {
      mrv_guard lock;
      present = dp.drive_present != 0;
    }
    if (!present) continue;
    const bool raid = is_device_raid_mode(d) != 0;
    if (!ris_loaded() && raid) continue;
    physical_request* p = get_physical_from_logical(l);
    u8 s = ic_wait_command(d, l, p, hw::SCSI_MODE_SENSE_6, 0x08, m, 66);
    if (!ic_ok(s)) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(d, l, p, hw::SCSI_MODE_SENSE_6, 0x08, m, 66);
      if (!ic_ok(s)) continue;
    }
    const u8 before = m[CACHING_PAGE_BYTE];
    if (!raid) {
      dp.write_cache_is_enabled = (before & WCE) ? 1 : 0;
      continue;
    }
    u8 after = before;
    if (dp.write_cache_changeable && !(dp.bad_drive_fw_flags & BAD_FW_NO_WRITE_CACHE) &&
        safe_to_enable_drive_cache(d)) {
      after |= WCE;
      dp.write_cache_is_enabled = 1;
    } else {
      after &= static_cast<u8>(~WCE);
      dp.write_cache_is_enabled = 0;
    }
    configure_queue_depth(d);
    after = static_cast<u8>((after & ~RCD) | (dp.disable_read_ahead ? RCD : 0));
    if (after == before) continue;
    m[CACHING_PAGE_BYTE] = after;
    p = get_physical_from_logical(l);
    s = ic_wait_command(d, l, p, hw::SCSI_MODE_SELECT_6, 0, m, 66);
    if (!ic_ok(s)) {
      p = get_physical_from_logical(l);
      (void)ic_wait_command(d, l, p, hw::SCSI_MODE_SELECT_6, 0, m, 66);
    }
  }
  finished_with_physical(l);
}

void update_drive_cache_for_drives_in_unit(u32 unit) {
  const u8* cfg = get_current_logical_data(unit);
  if (!cfg) return;
  const u32 count = cfg[LD_PHYSICAL_DRIVE_COUNT];
  for (u32 i = 0; i < count && i < LD_DRIVE_MAP_SIZE; ++i) {
    const u32 drive = cfg[LD_DRIVE_MAP + i];
    if (!drive_index_valid(drive)) continue;
    (void)synchronize_drive_cache(drive, 0, 0);
    configure_drive_cache(drive, nullptr);
  }
}

u8 clear_ua_condition(u32 device, void* buffer) {
  logical_request* l = get_thread_logical();
  if (!l || !buffer) return DRIVER_STATUS_FAILED;
  u8 remembered_key = 0;
  u8 s = 0;
  for (u32 i = 0; i < 10; ++i) {
    physical_request* p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, hw::SCSI_REQUEST_SENSE, 0, buffer, 18);
    if (s != 0) {
      io_drive.get_sense_info(p, &remembered_key, nullptr, nullptr, nullptr, nullptr);
    } else if (remembered_key == 0) {
      s = 0;
      break;
    }
  }
  finished_with_physical(l);
  return s;
}

void enable_TLR(u32 device) {
  if (!drive_index_valid(device)) return;
  logical_request* l = alloc_logical_request();
  if (!l) return;
  xr_buffer own;
  u8* m = own.take(1);
  if (!m) {
    free_logical_request(l);
    return;
  }
  (void)clear_ua_condition(device, m);
  physical_request* p = get_physical_from_logical(l);
  u8 s = ic_wait_command(device, l, p, hw::SCSI_MODE_SENSE_6, 0x18, m, 66);
  if (!ic_ok(s) && !illegal_request(p)) {
    p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, hw::SCSI_MODE_SENSE_6, 0x18, m, 66);
  }
  if (ic_ok(s) && m[CACHING_PAGE_BYTE] != 0 && !(m[CACHING_PAGE_BYTE] & 0x10)) {
    bool done = false;
    if (drive_params[device].veltra_drive) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(device, l, p, IC_OP_VENDOR_TLR, 1, nullptr, 0);
      if (!ic_ok(s)) {
        p = get_physical_from_logical(l);
        s = ic_wait_command(device, l, p, IC_OP_VENDOR_TLR, 1, nullptr, 0);
      }
      done = ic_ok(s);
    }
    if (!done) {
      m[CACHING_PAGE_BYTE] |= 0x10;
      p = get_physical_from_logical(l);
      s = ic_wait_command(device, l, p, hw::SCSI_MODE_SELECT_6, 0, m, 66);
      if (!ic_ok(s)) {
        p = get_physical_from_logical(l);
        (void)ic_wait_command(device, l, p, hw::SCSI_MODE_SELECT_6, 0, m, 66);
      }
    }
  }
  free_logical_request(l);
}

// ---- ATA pass-through ------------------------------------------------------------------------

void ata_pt16_set_taskfile(u8* c, const ata_taskfile& tf) {
  c[3] = static_cast<u8>(tf.features >> 8);
  c[4] = static_cast<u8>(tf.features);
  c[5] = static_cast<u8>(tf.count >> 8);
  c[6] = static_cast<u8>(tf.count);
  c[7] = static_cast<u8>(tf.lba >> 24);
  c[8] = static_cast<u8>(tf.lba);
  c[9] = static_cast<u8>(tf.lba >> 32);
  c[10] = static_cast<u8>(tf.lba >> 8);
  c[11] = static_cast<u8>(tf.lba >> 40);
  c[12] = static_cast<u8>(tf.lba >> 16);
  c[13] = tf.device;
  c[14] = tf.command;
}

void ata_pt12_set_taskfile(u8* c, const ata_taskfile& tf) {
  c[3] = static_cast<u8>(tf.features);
  c[4] = static_cast<u8>(tf.count);
  c[5] = static_cast<u8>(tf.lba);
  c[6] = static_cast<u8>(tf.lba >> 8);
  c[7] = static_cast<u8>(tf.lba >> 16);
  c[8] = tf.device;
  c[9] = tf.command;
}

void ata_pt16_read_log(u8* c, u8 log_address, u8 page, u16 count) {
  // LBA 7:0 the log address, 15:8 the page.
  ata_pt16_set_taskfile(
      c, {0, count, static_cast<u64>(page) << 8 | log_address, 0, hw::ATA_CMD_READ_LOG_EXT});
}

namespace {

// SMART commands carry C24Fh in LBA 23:8.
constexpr u64 SMART_LBA =
    static_cast<u64>(hw::ATA_SMART_LBA_HIGH) << 16 | static_cast<u64>(hw::ATA_SMART_LBA_MID) << 8;

}  // namespace

void fill_ata_smart_read_attribute(physical_request* r) {
  ata_pt16_set_taskfile(r->cdb,
                        {hw::ATA_SMART_READ_THRESHOLDS, 0, SMART_LBA, 0, hw::ATA_CMD_SMART});
  r->cdb[15] = 0;
}

void fill_ata_smart_read_data(physical_request* r) {
  ata_pt16_set_taskfile(r->cdb, {hw::ATA_SMART_READ_DATA, 0, SMART_LBA, 0, hw::ATA_CMD_SMART});
  r->cdb[15] = 0;
}

void fill_ata_read_workload_log(physical_request* r) {
  ata_pt16_read_log(r->cdb, hw::ATA_LOG_WORKLOAD, 0);
  r->cdb[15] = 0;
}

void fill_ata_smart_read_log_sct_command(physical_request* r) {
  ata_pt12_set_taskfile(r->cdb, {hw::ATA_SMART_READ_LOG, 1, SMART_LBA | hw::ATA_LOG_SCT_STATUS, 0,
                                 hw::ATA_CMD_SMART});
  r->cdb[10] = r->cdb[11] = 0;
}

u8 internal_ata_passthru_pio_in(internal_command_block* b, logical_request* logical,
                                physical_request* physical, void* buffer, u32 device,
                                u32 cdb_size) {
  if (!b || !logical || !physical) return DRIVER_STATUS_FAILED;
  if (cdb_size == 16) {
    physical->cdb[0] = b->opcode = hw::SCSI_ATA_PASS_THROUGH_16;
  } else if (cdb_size == 12) {
    physical->cdb[0] = b->opcode = hw::SCSI_ATA_PASS_THROUGH_12;
  } else {
    UART_Print(0, "%s cdb_size=%u\n", __func__, cdb_size);
    // The block keeps whatever opcode its caller left; an unknown one stops the firmware.
  }
  physical->cdb[1] = 0x08;
  physical->cdb[2] = 0x0E;
  physical->request_type = PREQ_TYPE_ATA_PASSTHRU;
  b->buffer = buffer;
  b->logical = logical;
  b->physical = physical;
  b->device = static_cast<u16>(device);
  b->wait = 1;
  b->parameter = 0;
  b->length = 512;
  logical->physical_count = 1;
  return internal_command(b);
}

int _sata_read_log_page(u32 device, u8 log_address, void* buffer) {
  const pal_device_info* e = pal_entry(device);
  const u8 type = e ? e->DeviceType : 0;
  if (type != PAL_DEV_SATA) {
    sob_error("Attempting to read SATA log page but device type is %x\n", type);
    return -1;
  }
  logical_request* l = get_thread_logical();
  if (!l) return -1;
  physical_request* p = get_physical_from_logical(l);
  std::memset(p->cdb, 0, sizeof p->cdb);
  ata_pt16_read_log(p->cdb, log_address, 0);
  internal_command_block b{};
  const u8 s = internal_ata_passthru_pio_in(&b, l, p, buffer, device, 16);
  finished_with_physical(l);
  return s < 4 ? 0 : -1;
}

int sata_read_log_page(u32 device, u8 log_address, void* buffer, u32 size) {
  if (size < 512) {
    sob_error("Attempting to read SATA log page with insufficent buffer size (%u < %u)\n", size,
              512u);
    return -1;
  }
  if (!buffer) return -1;
  if (_sata_read_log_page(device, 0, buffer) != 0) return -1;
  const u8* dir = static_cast<const u8*>(buffer);
  const u32 entry = dir[2u * log_address] | static_cast<u32>(dir[2u * log_address + 1]) << 8;
  if (entry == 0) return -1;
  std::memset(buffer, 0, size);
  return _sata_read_log_page(device, log_address, buffer);
}

int drive_read_vpd_page(logical_request* logical, u32 device, u8 page, void* buffer, u32 size) {
  const pal_device_info* e = pal_entry(device);
  if (!e) return -1;
  if (e->DeviceType == PAL_DEV_SATA) return sata_read_log_page(device, page, buffer, size);
  if (e->DeviceType == PAL_DEV_SAS) {
    return GetInquiryData(device, logical, page, nullptr, buffer, size) <= 3 ? 0 : -1;
  }
  return -1;
}

void get_vpd_header_size(u8 page, u8* length_offset, u8* length_width) {
  if (length_offset) *length_offset = page == 0x80 ? 3 : 2;
  if (length_width) *length_width = page == 0x80 ? 1 : 2;
}

// ---- SMP -------------------------------------------------------------------------------------

u8 ic_parent_phy_of(u32 device, u16* expander) {
  const pal_device_info* e = pal_entry(device);
  if (!e) return 0;
  const pal_dev_path_info& path = e->Path[e->ActivePath & 3];
  const u16 x = path.ParentDevIndex;
  if (expander) *expander = x;
  const pal_device_info* xe = pal_entry(x);
  const u16 phys = xe ? xe->NumPhys : 0;
  if (phys == 0 || (path.ParentPhyMap[0] & 1)) return 0;
  for (u32 bit = 1; bit < phys && bit < PAL_MAX_EXP_PHYS; ++bit) {
    if (pal_map_test(path.ParentPhyMap, bit)) return static_cast<u8>(bit);
  }
  return static_cast<u8>(phys);
}

u8 SendSmpPhyControlLinkReset(u32 device, logical_request* logical, void* buffer) {
  u16 x = 0;
  const u8 phy = ic_parent_phy_of(device, &x);
  xr_buffer own;
  u8* m = static_cast<u8*>(buffer);
  if (!m) m = own.take(3);
  if (!m || !logical) return DRIVER_STATUS_FAILED;
  std::memset(m, 0, 3 * 512);
  physical_request* p = get_physical_from_logical(logical);
  p->request_type = PREQ_TYPE_SMP;
  p->cdb_length = 40;
  internal_command_block b{};
  b.opcode = SMP_FRAME_OPCODE;
  b.device = x;
  b.length = 4;
  b.wait = 1;
  b.buffer = m;
  b.logical = logical;
  b.physical = p;
  const pal_device_info* xe = pal_entry(x);
  const u8* response = m;
  if (xe && (xe->Flags & DEVFLAG_EXPANDER)) {
    b.parameter = ICB_SMP_FRAME_IN_BUFFER;
    m[0] = 0x40;
    m[1] = 0x91;
    m[9] = phy;
    m[10] = 1;
    response = m + SMP_RESPONSE_OFFSET;
  }
  logical->physical_count = 1;
  const u8 s = internal_command(&b);
  if (!ic_ok(s) || response[2] != 0) {
    UART_Print(0, "\n...Phy control fatal error: Expander D%03u, Phy=%u\n\n", x, phy);
  }
  finished_with_physical(logical);
  return s;
}
