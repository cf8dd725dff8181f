// Small commands built on internal_command: TEST UNIT READY, INQUIRY, cache flush and set-up,
// unit-attention clearing, transport-layer retries, ATA pass-through log reads and the SMP link
// reset.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/device_info.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/hal/hal_pending.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/io_sense.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u8 configure_drive_cache_has_been_run[32];

namespace {

constexpr u32 DIAGS_CACHE_WHEN_OFF = 1u << 21;
constexpr u8 BAD_FW_NO_WRITE_CACHE = 1u << 1;
constexpr u32 CACHING_PAGE_BYTE = 14;  // byte 2 of the caching page behind the 12-byte header
constexpr u8 WCE = 0x04;
constexpr u8 RCD = 0x01;

bool illegal_request(const physical_request* p) {
  u8 key = 0;
  get_sense_info(p, &key, nullptr, nullptr, nullptr, nullptr);
  return p->iop_error == IC_IOP_CHECK && key == 5;
}

}  // namespace

u8 ic_wait_command(u32 device, logical_request* l, physical_request* p, u8 opcode, u8 parameter,
                   void* buffer, u32 length, u64 lba) {
  internal_command_block b{};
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
  if (!l) return IC_STATUS_FAILED;
  physical_request* p = get_physical_from_logical(l);
  const u8 s = ic_wait_command(device, l, p, 0x00, 0, nullptr, 0);
  finished_with_physical(l);
  return s;
}

u8 GetInquiryData(u32 device, logical_request* logical, u8 page, void* out, void* work,
                  u32 length) {
  logical_request* l = logical ? logical : get_thread_logical();
  if (!l) return IC_STATUS_FAILED;
  xr_buffer own;
  u8* buffer = static_cast<u8*>(work);
  if (!buffer) {
    if (length > 2 * XRRAM_SECTOR_SIZE) length = 2 * XRRAM_SECTOR_SIZE;
    buffer = own.take(2);
    if (!buffer) return IC_STATUS_FAILED;
  }
  physical_request* p = get_physical_from_logical(l);
  std::memset(buffer, 0, length);
  u8 s = ic_wait_command(device, l, p, 0x12, page, buffer, length);
  if (s >= 3 && !illegal_request(p)) {
    p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, 0x12, page, buffer, length);
  }
  if (out) std::memcpy(out, buffer, length);
  finished_with_physical(l);
  return s;
}

u8 synchronize_drive_cache(u32 device, u64 lba, u32 blocks) {
  const bool all = device == 32;
  if (!all && (!drive_index_valid(device) || !drive_params[device].write_cache_is_enabled)) {
    return 0;
  }
  logical_request* l = get_thread_logical();
  if (!l) return IC_STATUS_FAILED;
  u8 s = 0;
  for (u32 d = all ? 0 : device; d < (all ? 32u : device + 1); ++d) {
    if (!drive_params[d].drive_present || !drive_params[d].write_cache_is_enabled) continue;
    const u8 op = lba < (1ull << 32) ? 0x35 : 0x91;
    physical_request* p = get_physical_from_logical(l);
    s = ic_wait_command(d, l, p, op, 0, nullptr, blocks * 512, lba);
    if (s >= 3 && !illegal_request(p)) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(d, l, p, op, 0, nullptr, blocks * 512, lba);
    }
  }
  finished_with_physical(l);
  return s;
}

bool safe_to_enable_drive_cache(u32 device) {
  if (!drive_index_valid(device)) return false;
  if (IoPathVars.diags_options & DIAGS_CACHE_WHEN_OFF) {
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
  const bool all = device == 32;
  if (!all && !drive_index_valid(device)) return;
  logical_request* l = get_thread_logical();
  if (!l) return;
  xr_buffer own;
  u8* m = static_cast<u8*>(buffer);
  if (!m) m = own.take(1);
  if (!m) return;
  const bool reduced = lnv_expose_drives_bit() && ctrlr_all_connectors_hba();
  for (u32 d = all ? 0 : device; d < (all ? 32u : device + 1); ++d) {
    if (reduced) {
      if (configure_drive_cache_has_been_run[d]) continue;
      configure_drive_cache_has_been_run[d] = 1;
    }
    pdd[d].settings_reapply = 0;
    drive_parms& dp = drive_params[d];
    if (!dp.drive_present) continue;
    const bool raid = is_device_raid_mode(d) != 0;
    if (!ris_loaded() && raid) continue;
    physical_request* p = get_physical_from_logical(l);
    u8 s = ic_wait_command(d, l, p, 0x1A, 0x08, m, 66);
    if (s >= 3) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(d, l, p, 0x1A, 0x08, m, 66);
      if (s >= 3) continue;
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
    s = ic_wait_command(d, l, p, 0x15, 0, m, 66);
    if (s >= 3) {
      p = get_physical_from_logical(l);
      (void)ic_wait_command(d, l, p, 0x15, 0, m, 66);
    }
  }
  finished_with_physical(l);
}

void update_drive_cache_for_drives_in_unit(u32 unit) {
  const u8* cfg = get_logical_data(unit);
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
  if (!l || !buffer) return IC_STATUS_FAILED;
  u8 remembered_key = 0;
  u8 s = 0;
  for (u32 i = 0; i < 10; ++i) {
    physical_request* p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, 0x03, 0, buffer, 18);
    if (s != 0) {
      get_sense_info(p, &remembered_key, nullptr, nullptr, nullptr, nullptr);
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
  u8 s = ic_wait_command(device, l, p, 0x1A, 0x18, m, 66);
  if (s >= 3 && !illegal_request(p)) {
    p = get_physical_from_logical(l);
    s = ic_wait_command(device, l, p, 0x1A, 0x18, m, 66);
  }
  if (s < 3 && m[CACHING_PAGE_BYTE] != 0 && !(m[CACHING_PAGE_BYTE] & 0x10)) {
    bool done = false;
    if (drive_params[device].veltra_drive) {
      p = get_physical_from_logical(l);
      s = ic_wait_command(device, l, p, 0xC2, 1, nullptr, 0);
      if (s >= 3) {
        p = get_physical_from_logical(l);
        s = ic_wait_command(device, l, p, 0xC2, 1, nullptr, 0);
      }
      done = s < 3;
    }
    if (!done) {
      m[CACHING_PAGE_BYTE] |= 0x10;
      p = get_physical_from_logical(l);
      s = ic_wait_command(device, l, p, 0x15, 0, m, 66);
      if (s >= 3) {
        p = get_physical_from_logical(l);
        (void)ic_wait_command(device, l, p, 0x15, 0, m, 66);
      }
    }
  }
  free_logical_request(l);
}

// ---- ATA pass-through ------------------------------------------------------------------------

namespace {

void fill_from_3(physical_request* r, const u8* bytes, u32 n) { std::memcpy(r->cdb + 3, bytes, n); }

}  // namespace

void fill_ata_smart_read_attribute(physical_request* r) {
  static constexpr u8 b[13] = {0x00, 0xD1, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
  fill_from_3(r, b, sizeof b);
}

void fill_ata_smart_read_data(physical_request* r) {
  static constexpr u8 b[13] = {0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
  fill_from_3(r, b, sizeof b);
}

void fill_ata_read_workload_log(physical_request* r) {
  static constexpr u8 b[13] = {0x00, 0x00, 0x00, 0x01, 0x00, 0xB6, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x2F, 0x00};
  fill_from_3(r, b, sizeof b);
}

void fill_ata_smart_read_log_sct_command(physical_request* r) {
  static constexpr u8 b[9] = {0xD5, 0x01, 0xE0, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
  fill_from_3(r, b, sizeof b);
}

u8 internal_ata_passthru_pio_in(internal_command_block* b, logical_request* logical,
                                physical_request* physical, void* buffer, u32 device,
                                u32 cdb_size) {
  if (!b || !logical || !physical) return IC_STATUS_FAILED;
  if (cdb_size == 16) {
    physical->cdb[0] = b->opcode = 0x85;
  } else if (cdb_size == 12) {
    physical->cdb[0] = b->opcode = 0xA1;
  } else {
    UART_Print(0, "%s cdb_size=%u\n", __func__, cdb_size);
    // The block keeps whatever opcode its caller left; an unknown one stops the firmware.
  }
  physical->cdb[1] = 0x08;
  physical->cdb[2] = 0x0E;
  physical->request_type = IC_REQ_ATA_PASSTHRU;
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
  p->cdb[6] = 1;            // count
  p->cdb[8] = log_address;  // LBA low
  p->cdb[14] = 0x2F;        // READ LOG EXT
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
  if (!m || !logical) return IC_STATUS_FAILED;
  std::memset(m, 0, 3 * 512);
  physical_request* p = get_physical_from_logical(logical);
  p->request_type = IC_REQ_SMP;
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
  if (s > 2 || response[2] != 0) {
    UART_Print(0, "\n...Phy control fatal error: Expander D%03u, Phy=%u\n\n", x, phy);
  }
  finished_with_physical(logical);
  return s;
}
