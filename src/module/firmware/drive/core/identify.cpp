// Identification of a device before and after spin-up: INQUIRY and VPD pages first, then capacity,
// block size, mode pages, rotation rate, vendor, log-page support, SATA logs and the key name.
//
// Every value read from a device is bounded by the bytes that were asked for: page lengths and
// counts index only the caller's buffer.
#include "firmware/drive/core/identify.h"

#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/io_sense.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {
u8 hot_plug_storage[HOT_PLUG_BUFFER_SIZE];
}  // namespace
u8* hot_plug_buffer = hot_plug_storage;

namespace {

constexpr u32 INQUIRY_ATTEMPTS = 8;
constexpr u32 INQUIRY_RETRY_PAUSE_TICKS = 500;
constexpr u32 SERIAL_PAGE_LENGTH = 44;
constexpr u32 MODE_LENGTH = 66;
constexpr u32 MODE_PAGE_AT = 12;  // the page behind the mode header and one block descriptor
constexpr u32 LOG_PAGES_LENGTH = 260;
constexpr u32 METADATA_BLOCKS = 65536;

bool good(u8 s) { return ic_ok(s); }

struct probe {
  u32 device;
  logical_request* l;
  u8* buffer;
  drive_parms& d;
  pal_device_info* e;

  u8 run(u8 opcode, u8 parameter, u32 length, u8 sub = 0, void* into = nullptr) {
    physical_request* p = get_physical_from_logical(l);
    internal_command_block b{};
    b.opcode = opcode;
    b.device = static_cast<u16>(device);
    b.parameter = parameter;
    b.sub_parameter = sub;
    b.wait = 1;
    b.buffer = into ? into : buffer;
    b.length = length;
    b.logical = l;
    b.physical = p;
    l->physical_count = 1;
    std::memset(b.buffer, 0, length);
    return internal_command(&b);
  }
  physical_request* last() const { return l->physical; }
  bool illegal() const {
    u8 key = 0;
    io_drive.get_sense_info(last(), &key, nullptr, nullptr, nullptr, nullptr);
    return last()->iop_error == IOP_ERR_CHECK && key == hw::SK_ILLEGAL_REQUEST;
  }
  // Once more when the first attempt was not good (optionally not after ILLEGAL REQUEST).
  u8 twice(u8 opcode, u8 parameter, u32 length, bool unless_illegal = false, u8 sub = 0) {
    u8 s = run(opcode, parameter, length, sub);
    if (!good(s) && !(unless_illegal && illegal())) s = run(opcode, parameter, length, sub);
    return s;
  }
  u16 word(u32 n) const {
    const u32 at = ATA_IDENTIFY_AT + 2 * n;
    return zbytes::le16(buffer + at);
  }
  u8 type() const { return e ? e->DeviceType : 0; }
};

void set_serial_text(drive_parms& d, const char* text) {
  std::memset(d.serial_number, 0, sizeof d.serial_number);
  std::strncpy(d.serial_number, text, sizeof d.serial_number);
}

void copy_serial(drive_parms& d, const u8* page) {
  std::memset(d.serial_number, 0, sizeof d.serial_number);
  u32 n = page[3];
  if (n > DRIVE_SERIAL_LENGTH) n = DRIVE_SERIAL_LENGTH;
  if (n > SERIAL_PAGE_LENGTH - 4) n = SERIAL_PAGE_LENGTH - 4;
  std::memcpy(d.serial_number, page + 4, n);
}

bool pass_through_mode() { return drive_pass_through_mode(); }

void sata_ata_info(probe& pr) {
  drive_parms& d = pr.d;
  d.veltra_vendor_id = d.veltra_drive = 1;
  d.wce_queue_depth_limit = d.wcd_queue_depth_limit = 2;
  const u8 s = pr.twice(hw::SCSI_INQUIRY, 0x89, ATA_INFO_PAGE_LENGTH);
  const u32 page_length = zbytes::be16(pr.buffer + 2);
  if (!ic_ok(s) || page_length == 0) {
    UART_Print(0, "Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", pr.device);
    d.init_failure_reason = DRIVE_FAIL_VPD;
    return;
  }
  pal_device_info* e = pr.e;
  const u16 w76 = pr.word(76);
  if (w76 & (1u << 8)) e->Flags |= (1u << 10);
  if (e->Flags & (1u << 10)) {
    const u16 w75 = pr.word(75);
    const u16 depth = (w75 >= 4 && w75 <= 32) ? w75 : 32;
    d.wce_queue_depth_limit = d.wcd_queue_depth_limit = depth;
  }
  if (pr.word(206) & 1) {
    d.support_flags |= DRIVE_SUPPORT_SCT;
  } else {
    d.support_flags &= ~DRIVE_SUPPORT_SCT;
    d.current_temp = DRIVE_TEMP_NOT_AVAILABLE;
    d.max_temp = 0;
    d.threshold_temp = 65;
  }
  static_assert(sizeof(e->SATA_Signature) == 20);
  std::memcpy(&e->SATA_Signature, pr.buffer + 36, 20);
  for (u32 i = 0; i < 4; ++i) {
    const u16 w = pr.word(23 + i);
    d.firmware_version[2 * i] = static_cast<char>(w >> 8);
    d.firmware_version[2 * i + 1] = static_cast<char>(w);
  }
  if ((pr.word(83) & (1u << 10)) && (pr.word(86) & (1u << 10))) {
    e->Flags |= (1u << 5);
  } else {
    UART_Print(0, "SATA drive D%03u in 28-bit addressing mode\n", pr.device);
  }
  if (pr.word(82) & 1) {
    d.smart_supported = SMART_SUPPORTED;
    if (pr.word(85) & 1) d.smart_supported |= SMART_ENABLED;
  }
  if (pr.word(82) & (1u << 5)) d.write_cache_changeable = 1;
  const u16 rpm = pr.word(217);
  d.rpm = (rpm == 1 || (rpm >= 0x401 && rpm <= 0xFFFE)) ? rpm : 0;
  d.max_link_rate = (w76 & (1u << 3)) ? 10 : (w76 & (1u << 2)) ? 9 : (w76 & (1u << 1)) ? 8 : 0;
  d.form_factor = static_cast<u8>(pr.word(168) & 0x0F);
}

bool sep_in_external_box(u32 device, const pal_device_info* e) {
  if (!e || e->DeviceType != PAL_DEV_SEP) return false;
  const pal_dev_path_info& path = e->Path[e->ActivePath & 3];
  if (path.NumHops < 2) return false;
  const pal_device_info* x = pal_entry(path.ParentDevIndex);
  if (!x || x->DeviceType != PAL_DEV_EXPANDER) return false;
  if (x->Flags & (DEVFLAG_ONBOARD_EXP | DEVFLAG_SWITCH_EXP)) return false;
  const u8 box = drive_params[device].box_index;
  return box >= PALReservedIntBoxIndices && box <= 15;
}

}  // namespace

void get_drive_params_pre_spinup(u32 device, logical_request* logical, void* buffer) {
  drive_parms* dp = drive_record(device);
  pal_device_info* e = pal_entry(device);
  if (!dp || !e || !logical || !buffer) return;
  if (pass_through_mode() && e->DeviceType != PAL_DEV_SEP && e->DeviceType != PAL_DEV_TYPE7) {
    if (logical == hot_logical) dp->drive_present = 1;
    return;
  }
  sanitize_drive_params_entry(device, 0);
  sanitize_physical(logical->physical);
  probe pr{device, logical, static_cast<u8*>(buffer), *dp, e};
  drive_parms& d = *dp;
  const u32 inquiry_length = sep_in_external_box(device, e) ? 100 : 60;

  u8 s = DRIVER_STATUS_FAILED;
  for (u32 attempt = 0; attempt < INQUIRY_ATTEMPTS; ++attempt) {
    s = pr.run(hw::SCSI_INQUIRY, 0, inquiry_length);
    if (good(s)) break;
    if (pr.last()->iop_error == IOP_ERR_SELECTION_TIMEOUT && attempt + 1 < INQUIRY_ATTEMPTS) {
      OS_sleep(INQUIRY_RETRY_PAUSE_TICKS);
    }
  }
  if (!good(s)) {
    d.drive_present = 0;
    d.init_failure_reason = DRIVE_FAIL_INQUIRY;
    set_serial_text(d, "INQUIRY FAILED");
    finished_with_physical(logical);
    return;
  }
  const u8* inq = pr.buffer;
  const u8 peripheral = inq[0];
  if (inq[4] > 2) {
    d.veltra_vendor_id =
        (std::memcmp(inq + 8, "VELTRA  ", 8) == 0 || std::memcmp(inq + 8, "QX", 2) == 0);
    std::memcpy(d.inquiry_data, inq, DRIVE_INQUIRY_LENGTH);
    if (inquiry_length == 100 && inq[4] > 55) {
      u32 extra = static_cast<u32>(inq[4]) - 55;
      if (extra > DRIVE_ADDNL_INQUIRY_MAX) extra = DRIVE_ADDNL_INQUIRY_MAX;
      auto* block = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, extra));
      if (block) {
        std::memcpy(block, inq + 60, extra);
        d.addnl_inq_data = block;
        d.addnl_inq_len = static_cast<u8>(extra);
      }
    }
    d.inquiry_valid = 1;
  }
  d.veltra_drive = d.veltra_vendor_id;
  d.inquiry_data[0] = peripheral;

  if (e->PathPresentMap && PALRoot[0].CallIn.get_device_info) {
    const u64 handle = e->Path[e->ActivePath & 3].Handle;
    if (handle != PAL_HANDLE_NONE) {
      mrv_drop_scope unlocked;
      (void)PALRoot[0].CallIn.get_device_info(0, handle, buffer, 60);
    }
  }

  bool continue_to_end = true;
  if ((peripheral & 0x1F) != 0) {
    d.drive_present = 0;
    set_non_disk_present(d, 1);
    d.lun_cnt = 1;
    const u8 kind = peripheral & 0x1F;
    if (kind == 0x03 || kind == 0x0D) {
      d.qdepth_limit = d.wce_queue_depth_limit = d.wcd_queue_depth_limit = 1;
      check_sep_sob_support(device, d.inquiry_data);
      if (PALMGR.OECfg.DevIndex != 0 &&
          e->Path[e->ActivePath & 3].ParentDevIndex == PALMGR.OECfg.DevIndex && device == 27) {
        d.box_index = DRIVE_BOX_NONE;
        d.phys_bay_in_box = 0;
      }
      s = pr.twice(hw::SCSI_INQUIRY, 0x80, SERIAL_PAGE_LENGTH);
      const u8 page_length = pr.buffer[3];
      if (!good(s) || page_length == 0) {
        UART_Print(0, "D%03u - Inquiry to SEP for VPD page to get serial # failed.\n", device);
        d.init_failure_reason = DRIVE_FAIL_VPD;
        if (page_length != 0) return;
      } else {
        copy_serial(d, pr.buffer);
      }
    } else if (kind == 0x01 || kind == 0x05) {
      enable_TLR(device);
      host_drive.get_tape_drive_params(device, logical, buffer);
      d.box_index = DRIVE_BOX_NONE;
      d.phys_bay_in_box = 0;
      if (e->Flags & DEVFLAG_DIRECT_END_DEVICE) {
        UART_Print(0, "Direct attached SEQUENTIAL_DEVICE drive = %X\n", device);
        if (e->Path[e->ActivePath & 3].CtlrPhyMap == 0) {
          UART_Print(0, "PALMGR.PALDeviceInfo[drive].Path[p].CtlrPhyMap == 0\n");
        }
      }
      s = pr.twice(hw::SCSI_REPORT_LUNS, 0, 1032);
      if (!good(s)) {
        UART_Print(0, "Report LUNs to device, D%03u failed\n", device);
        return;
      }
      const u32 list = zbytes::be16(pr.buffer + 2);
      d.lun_cnt = static_cast<u8>(list / 8);
    }
  } else {
    s = pr.twice(hw::SCSI_INQUIRY, 0x80, SERIAL_PAGE_LENGTH);
    if (!ic_ok(s) || pr.buffer[3] == 0) {
      d.drive_present = 0;
      d.init_failure_reason = DRIVE_FAIL_VPD;
      return;
    }
    copy_serial(d, pr.buffer);
    if (e->DeviceType == PAL_DEV_SATA) {
      sata_ata_info(pr);
      if (d.init_failure_reason == DRIVE_FAIL_VPD) {
        d.drive_present = 0;
        return;
      }
    } else if (e->DeviceType == PAL_DEV_SAS) {
      s = pr.twice(hw::SCSI_INQUIRY, 0x86, 64);
      d.ext_inq_support_flags = good(s) ? (pr.buffer[6] & 0x0C) : 0;
    }
    bkgnd_drive.check_drive_sanitizing(device);
  }
  if (!continue_to_end) return;
  d.rebuild_queue_depth = 0;
  check_device_fw_update_needed(device);
  if (ctrlr_is_all_hba())
    configure_drive_cache(device, buffer);
  else
    configure_queue_depth(device);
}

namespace {

using zbytes::be32;
using zbytes::be64;

bool capacity_failed(drive_parms& d, logical_request* l, const char* text, u8 reason,
                     bool non_disk) {
  d.drive_present = 0;
  if (non_disk) set_non_disk_present(d, 1);
  d.init_failure_reason = reason;
  set_serial_text(d, text);
  finished_with_physical(l);
  return false;
}

// READ CAPACITY (10) and (16): blocks, block size, physical block exponent.
bool read_capacity(probe& pr) {
  drive_parms& d = pr.d;
  u8 rc10[8];
  u8 s = pr.twice(hw::SCSI_READ_CAPACITY_10, 1, 8);
  if (!good(s))
    return capacity_failed(d, pr.l, "READ_CAPACITY FAILED", DRIVE_FAIL_READ_CAPACITY, false);
  std::memcpy(rc10, pr.buffer, 8);
  const u32 last10 = be32(rc10);
  bool use16 = false;
  s = pr.run(hw::SCSI_SERVICE_ACTION_IN_16, 0x10, 32);
  if (!ic_ok(s)) {
    if (!pr.illegal()) {
      s = pr.run(hw::SCSI_SERVICE_ACTION_IN_16, 0x10, 32);
      if (!ic_ok(s) && !pr.illegal() && last10 == 0xFFFFFFFF) {
        return capacity_failed(d, pr.l, "READ_CAPACITY_16 FAILED", DRIVE_FAIL_READ_CAPACITY, false);
      }
      use16 = ic_ok(s);
    }
  } else {
    use16 = true;
  }
  if (use16) {
    const u8* r = pr.buffer;
    d.blocks = be64(r) + 1;
    d.block_size = be32(r + 8);
    d.physical_block_size_shift_factor = r[13] & 0x0F;
    if ((r[14] & 0x3F) || r[15]) {
      sob_error("READ_CAPACITY_16: D%03u physical block alignment 0x%08X != 0\n", pr.device,
                static_cast<u32>(r[15]) << 24);
      return capacity_failed(d, pr.l, "INVALID PBLOCK ALIGNMENT", DRIVE_FAIL_BLOCK_SIZE, true);
    }
  } else {
    d.blocks = static_cast<u64>(last10) + 1;
    d.block_size = be32(rc10 + 4);
    d.physical_block_size_shift_factor = 0;
  }
  d.metadata_start = d.blocks >= METADATA_BLOCKS ? d.blocks - METADATA_BLOCKS : 0;
  if (d.block_size != 512) {
    return capacity_failed(d, pr.l, "INVALID BLOCK SIZE", DRIVE_FAIL_BLOCK_SIZE, true);
  }
  return true;
}

void mode_select(probe& pr, u8 parameter, u32 attempts) {
  for (u32 a = 0; a < attempts; ++a) {
    physical_request* p = get_physical_from_logical(pr.l);
    if (good(ic_wait_command(pr.device, pr.l, p, hw::SCSI_MODE_SELECT_6, parameter, pr.buffer,
                             MODE_LENGTH)))
      return;
  }
}

// Step 5 for SCSI and SAS drives: informational exceptions (SMART) and MRIE.
bool informational_exceptions(probe& pr, bool raid) {
  drive_parms& d = pr.d;
  u8 s = pr.twice(hw::SCSI_MODE_SENSE_6, 0x5C, MODE_LENGTH, true);
  if (!ic_ok(s) && pr.last()->iop_error != IOP_ERR_CHECK) {
    d.drive_present = 0;
    d.init_failure_reason = DRIVE_FAIL_IE_PAGE;
    return false;
  }
  if (!good(s) || !(pr.buffer[MODE_PAGE_AT + 2] & 0x08)) return true;
  d.smart_supported = SMART_SUPPORTED;
  s = pr.twice(hw::SCSI_MODE_SENSE_6, 0xDC, MODE_LENGTH);
  if (!good(s) || (pr.buffer[MODE_PAGE_AT + 2] & 0x08)) return true;
  d.smart_supported |= SMART_ENABLED;
  if ((pr.buffer[MODE_PAGE_AT + 3] & 0x0F) != 4 && raid) {
    pr.buffer[MODE_PAGE_AT + 3] = static_cast<u8>((pr.buffer[MODE_PAGE_AT + 3] & 0xF0) | 4);
    mode_select(pr, 1, 2);
  }
  return true;
}

void supported_log_pages(probe& pr) {
  drive_parms& d = pr.d;
  const u8 s = pr.twice(hw::SCSI_LOG_SENSE, 0x40, LOG_PAGES_LENGTH);
  const u8* b = pr.buffer;
  if (!ic_ok(s) || (b[0] & 0x3F) != 0) return;
  // The count is bounded by the page fetched (256 codes after the 4-byte header).
  u32 count = zbytes::be16(b + 2);
  if (count > LOG_PAGES_LENGTH - 4) count = LOG_PAGES_LENGTH - 4;
  static constexpr u16 no_18[] = {0x0BE1, 0x0BF5, 0x0BFA, 0x0BFB, 0x0BFC, 0x0BFD,
                                  0x0C00, 0x0C07, 0x0C0F, 0x0C11, 0x0C12};
  const u16 version = zbytes::be16(d.inquiry_data + 58);
  bool skip_18 = false;
  for (u16 v : no_18) skip_18 |= v == version;
  for (u32 i = 0; i < count; ++i) {
    switch (b[4 + i]) {
      case 0x0F:
        d.supported_log_page_flags |= LOG_PAGE_0F;
        break;
      case 0x10:
        d.supported_log_page_flags |= LOG_PAGE_10;
        break;
      case 0x15:
        d.supported_log_page_flags |= LOG_PAGE_15;
        break;
      case 0x2F:
        d.supported_log_page_flags |= LOG_PAGE_2F;
        break;
      case 0x36:
        d.supported_log_page_flags |= LOG_PAGE_36;
        if (pr.type() == PAL_DEV_SAS && d.rpm == 1) d.ssd_gas_gauge_flags = 1;
        break;
      case 0x18:
        if (!skip_18) d.supported_log_page_flags |= LOG_PAGE_18;
        break;
      default:
        break;
    }
  }
}

u8 sata_read_log_ext(probe& pr, u8 log) {
  physical_request* p = get_physical_from_logical(pr.l);
  std::memset(p->cdb, 0, sizeof p->cdb);
  ata_pt16_read_log(p->cdb, log, 0);
  std::memset(pr.buffer, 0, 512);
  internal_command_block b{};
  return internal_ata_passthru_pio_in(&b, pr.l, p, pr.buffer, pr.device, 16);
}

}  // namespace

void get_drive_params_post_spinup(u32 device, logical_request* logical, void* buffer) {
  drive_parms* dp = drive_record(device);
  pal_device_info* e = pal_entry(device);
  if (!dp || !e || !logical) return;
  if (pass_through_mode()) return;
  if (lnv_expose_drives_bit() && ctrlr_is_all_hba() && current_task_id() == TASK_BKGND) {
    configure_queue_depth(device);
    return;
  }
  xr_buffer own;
  u8* m = static_cast<u8*>(buffer);
  if (!m) m = own.take(2);
  if (!m) return;
  probe pr{device, logical, m, *dp, e};
  drive_parms& d = *dp;
  const u8 type = e->DeviceType;
  const bool sas = type == PAL_DEV_SAS;
  const bool scsi = type == 0 || sas;

  if (!read_capacity(pr)) return;
  const bool raid = is_device_raid_mode(device) != 0;
  if (scsi && !informational_exceptions(pr, raid)) return;

  // Caching page.
  u8 s = pr.twice(hw::SCSI_MODE_SENSE_6, sas ? 0xC8 : 0x08, MODE_LENGTH);
  if (good(s) && (m[MODE_PAGE_AT + 2] & 0x04)) {
    d.write_cache_was_enabled = 1;
    if (raid) {
      m[MODE_PAGE_AT + 2] &= static_cast<u8>(~0x04);
      mode_select(pr, sas ? 1 : 0, 2);
    }
  }
  if (scsi) {
    if (d.veltra_vendor_id) {
      s = pr.twice(hw::SCSI_MODE_SENSE_6, 0x88, MODE_LENGTH);
      if (good(s) && (m[MODE_PAGE_AT + 2] & 0x04)) d.write_cache_changeable = 1;
    }
    s = pr.twice(hw::SCSI_MODE_SENSE_6, 0xC1, MODE_LENGTH);
    if (good(s) && !(m[MODE_PAGE_AT + 2] & 0x04) && raid) {
      m[MODE_PAGE_AT + 2] |= 0x04;
      mode_select(pr, 1, 2);
    }
  }
  if (raid && d.blocks > 0xFFFFFFFFull) {
    s = pr.twice(hw::SCSI_MODE_SENSE_6, 0x0A, MODE_LENGTH, true);
    if (!good(s)) {
      sob_error("Mode Sense - Control mode page.\n");
    } else if (!(m[MODE_PAGE_AT + 2] & 0x04)) {
      m[MODE_PAGE_AT + 2] |= 0x04;
      mode_select(pr, sas ? 1 : 0, 2);
      if (pr.illegal()) sob_error("Mode select: Control mode page - Setting D_SENSE bit. \n");
    }
  }

  // Rotation rate and form factor (SATA drives gave theirs before spin-up).
  if (sas) {
    d.form_factor = 0;
    s = pr.run(hw::SCSI_INQUIRY, 0xB1, 64);
    if (good(s)) {
      d.rpm = zbytes::be16(m + 4);
      d.form_factor = m[7];
    } else {
      s = pr.twice(hw::SCSI_MODE_SENSE_6, 0x04, MODE_LENGTH, true);
      if (good(s))
        d.rpm = static_cast<u32>(m[MODE_PAGE_AT + 20]) << 8 | m[MODE_PAGE_AT + 21];
      else
        UART_Print(0, "Can't get RPM for SAS drive D%03u\n", device);
    }
  }

  d.vendor_code = 0;
  s = pr.run(hw::SCSI_INQUIRY, 0x83, 32);
  if (s == 0) {
    const u32 len = m[7] < 32 - 8 ? m[7] : 32 - 8;
    d.vendor_code = get_device_vendor(m + 8, len);
  }
  bkgnd_drive.RPI_check_drive_capability(device);

  if (sas) {
    d.wcd_queue_depth_limit = 64;
    d.wce_queue_depth_limit = 32;
    s = pr.twice(hw::SCSI_MODE_SENSE_6, 0x19, 68, false, 1);
    d.max_link_rate = 0;
    if (good(s) && m[19] != 0) {
      e->NumPhys = m[19];
      d.max_link_rate = m[53] & 0x0F;
    }
    s = pr.twice(hw::SCSI_INQUIRY, 0xD0, 60);
    const u32 qd_wcd = zbytes::be16(m + 20);
    const u32 qd_wce = zbytes::be16(m + 22);
    if (!good(s) || m[3] <= 27 || qd_wcd == 0) {
      d.wcd_queue_depth_limit = d.wce_queue_depth_limit = 0;
    } else {
      d.wcd_queue_depth_limit = static_cast<u16>(qd_wcd);
      d.wce_queue_depth_limit = static_cast<u16>(qd_wce);
      if (raid && (qd_wce == 0 || qd_wce > 64)) {
        d.wce_queue_depth_limit = static_cast<u16>(d.wcd_queue_depth_limit / 2);
      }
    }
  }

  // Feature bits from page 0xD0 of the drive.
  u8* page = current_task_id() == TASK_PAL_EVENT && hot_plug_buffer ? hot_plug_buffer : m;
  if (drive_read_vpd_page(logical, device, 0xD0, page, 512) == 0) {
    const u8 f = page[53];
    if (f & 0x80) d.support_flags |= 0x20;
    if (f & 0x40) d.support_flags |= 0x40;
    if (f & 0x10) d.support_flags |= 0x400;
    if (f & 0x08) d.support_flags |= 0x200;
    if (f & 0x04) d.support_flags |= 0x80;
    if (f & 0x02) d.support_flags |= 0x100;
    if (f & 0x06) d.support_flags |= 0x20;
  }

  supported_log_pages(pr);

  if (type == PAL_DEV_SATA) {
    d.support_flags &= ~DRIVE_SUPPORT_DEVICE_STATS;
    if (sata_read_log_ext(pr, 4) <= 3) {
      if (verbose_link_monitor) {
        UART_Print(0, "ATA Read Log EXT. log address = %d, page = %d, drive = %d\n", 4, 0,
                   static_cast<int>(device));
        dump_hex(m, 128, 0);
      }
      const u32 entries = m[8];  // at most 255 entries after the header: all inside the page
      for (u32 i = 0; i < entries; ++i) {
        if (m[9 + i] == 6) d.support_flags |= DRIVE_SUPPORT_DEVICE_STATS;
      }
    }
    if (d.rpm == DRIVE_RPM_SSD && sata_read_log_ext(pr, 0xB6) <= 3) d.ssd_gas_gauge_flags = 1;
  }

  if (d.ssd_gas_gauge_flags & 1) bkgnd_drive.check_drive_workload_page(device);
  bkgnd_drive.check_initial_drive_power_on_hours(device);
  configure_queue_depth(device);
  build_drive_key_name(device);
  d.disk_has_RIS_present = ris_drive.drive_has_lumarc_metadata(device, logical, m, 512) ? 1 : 0;
  finished_with_physical(logical);
  bkgnd_drive.update_sanitize_support(device);
}
