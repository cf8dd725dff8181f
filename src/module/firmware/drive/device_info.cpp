// Questions about discovered devices and the SEPs' sub-component firmware messages.
#include "firmware/drive/device_info.h"
#include "firmware/drive/bkgnd_drive_ops.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "firmware/board/board.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

sub_component_info_message* sub_component_info_message_list[32];

bool ctrlr_is_all_hba() { return ctrlr_all_connectors_hba() != 0; }
bool ctrlr_is_all_raid() { return load_relaxed(CtrlrModeVars.all_connectors_raid) != 0; }
bool drive_pass_through_mode() { return lnv_initiator_pass_through() && ctrlr_is_all_hba(); }

namespace {

constexpr u8 CONNECTOR_MODE_RAID = 0;
constexpr u8 CONNECTOR_MODE_HBA = 1;
constexpr u8 CONNECTOR_MODE_MIXED = 2;
constexpr u8 CONNECTOR_MODE_UNKNOWN = 3;
constexpr u8 CONN_ID_NONE = 255;

const pal_device_info* present_entry(u32 index) {
  const pal_device_info* e = pal_entry(index);
  return e && e->DevPresStatus == 1 ? e : nullptr;
}

}  // namespace

u32 device_path_count(u32 index) {
  const pal_device_info* e = pal_entry(index);
  return e ? static_cast<u32>(__builtin_popcount(e->PathPresentMap)) : 0;
}

u8 check_expander_present() {
  for (u32 i = PALMGR.MgmtDevEndIndex; i <= PAL_MGMT_TOP_INDEX; ++i) {
    const pal_device_info* e = present_entry(i);
    if (e && e->DeviceType == PAL_DEV_EXPANDER) return 1;
  }
  return 0;
}

u32 check_total_drives_present() {
  u32 n = 0;
  for (u32 i = 0; i < PALMGR.MaxDrivesOnCtlr && i < DRIVE_PARAMS_COUNT; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || (e->DeviceType != PAL_DEV_SATA && e->DeviceType != PAL_DEV_SAS)) continue;
    if (drive_params[i].drive_present || bkgnd_drive.is_drive_sanitizing(i)) ++n;
  }
  return n;
}

u8 check_ssd_drive_present() {
  for (u32 i = 0; i < PALMGR.MaxDrivesOnCtlr && i < DRIVE_PARAMS_COUNT; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || (e->DeviceType != PAL_DEV_SATA && e->DeviceType != PAL_DEV_SAS)) continue;
    if ((drive_params[i].drive_present || bkgnd_drive.is_drive_sanitizing(i)) &&
        drive_params[i].rpm == 1) {
      return 1;
    }
  }
  return 0;
}

u8 get_device_vendor(const u8* d, u32 length) {
  if (!d || length < 4) return 0;
  return (d[0] & 0x0F) == 0 && d[1] == 0 && d[2] == 0xC5 && d[3] < 0x10 ? 1 : 0;
}

void get_device_revision(u32 index, char* buffer, u32 length) {
  if (!buffer || index > 31) return;
  if (length == 0) {
    sob_alert("%s: provided buffer size is 0\n", __func__);
    return;
  }
  std::memset(buffer, 0, length < 9 ? length : 9);
  const drive_parms& d = drive_params[index];
  const pal_device_info* e = pal_entry(index);
  const u32 n = length < 4 ? length : 4;
  if (e && e->DeviceType == PAL_DEV_SATA) {
    const char* fw = d.firmware_version;
    if (length > 7) {
      std::memcpy(buffer, fw, 8);
      return;
    }
    const bool blank_tail =
        (fw[4] == 0 || fw[4] == ' ') && fw[4] == fw[5] && fw[5] == fw[6] && fw[6] == fw[7];
    std::memcpy(buffer, blank_tail ? fw : fw + 4, n);
    return;
  }
  if (length > 7) std::memset(buffer, ' ', 8);
  std::memcpy(buffer, d.inquiry_data + 32, n);
}

u8 get_connector_mode_for_device(u32 index) {
  if (ctrlr_is_all_hba()) return CONNECTOR_MODE_HBA;
  if (ctrlr_is_all_raid()) return CONNECTOR_MODE_RAID;
  if (index > 31) return CONNECTOR_MODE_UNKNOWN;
  const pal_device_info* e = present_entry(index);
  if (!e) {
    sob_debug("%s: D%03u is not present\n", __func__, index);
    return CONNECTOR_MODE_UNKNOWN;
  }
  const u8 path = e->ActivePath;
  if (path > 3) {
    sob_error("Path %u for D%03u is out of bounds\n", path, index);
    return CONNECTOR_MODE_UNKNOWN;
  }
  if (!(e->PathPresentMap & (1u << path))) return CONNECTOR_MODE_UNKNOWN;
  return get_connector_mode(e->Path[path].connector_number);
}

u8 is_device_raid_mode(u32 index) {
  if (ctrlr_is_all_hba()) return 0;
  if (ctrlr_is_all_raid()) return 1;
  const u8 mode = get_connector_mode_for_device(index);
  if (mode == CONNECTOR_MODE_HBA) return 0;
  if (mode == CONNECTOR_MODE_MIXED && index < PALMGR.MaxDrivesOnCtlr && drive_index_valid(index)) {
    return drive_params[index].disk_has_RIS_present;
  }
  return 1;
}

u8 is_enclosure_behind_hba_connector(u32 box) {
  if (ctrlr_is_all_hba()) return 1;
  if (ctrlr_is_all_raid()) return 0;
  if (box >= SAS_ENCLOSURE_RECORDS) return 0;
  // The box's first expander slot that holds a drive-range index: slot 0, else the other slots
  // of a box with two expanders or more.
  u32 device = PAL_MAX_DEVICES;
  {
    mrv_guard lock;  // the enclosure layer fills the record under the lock
    const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (!b.present) return 0;
    const u32 count = std::min<u32>(b.num_expanders, std::size(b.exp_dev_index));
    if (b.exp_dev_index[0] <= 31) {
      device = b.exp_dev_index[0];
    } else if (count >= 2) {
      for (u32 slot = 1; slot < count && device == PAL_MAX_DEVICES; ++slot)
        if (b.exp_dev_index[slot] <= 31) device = b.exp_dev_index[slot];
    }
  }
  if (device == PAL_MAX_DEVICES) {
    sob_error("box_device_index not found\n");
    return 0;
  }
  return get_connector_mode_for_device(device) == CONNECTOR_MODE_HBA ? 1 : 0;
}

void set_device_connector_info(u32 index, u8* out) {
  if (!out) return;
  const pal_device_info* e = index <= 31 ? present_entry(index) : nullptr;
  if (!e) {
    out[0] = CONNECTOR_MODE_UNKNOWN;
    for (u32 p = 0; p < 4; ++p) out[1 + p] = CONN_ID_NONE;
    return;
  }
  out[0] = get_connector_mode_for_device(index);
  for (u32 p = 0; p < 4; ++p) {
    out[1 + p] = (e->PathPresentMap & (1u << p))
                     ? connector_number_to_id(e->Path[p].connector_number, e->External)
                     : CONN_ID_NONE;
  }
}

const char* get_connector_name_for_device(u32 index, u8 path) {
  if (index >= 32) return nullptr;
  const pal_device_info* e = pal_entry(index);
  if (!e) return nullptr;
  const u8 p = path > 3 ? (e->ActivePath & 3) : path;
  const u8 connector = e->Path[p].connector_number;
  // Behind expanders on a board that names switch connectors, the switch's name.
  const board_connector* c = e->Path[p].ParentDevIndex != PAL_PARENT_CTLR &&
                                     board_reports_switch_connector_instead_of_board_connector()
                                 ? encl_pal.get_switch_connector_name(index, connector)
                                 : board_get_connector_name(connector, e->External);
  return c ? c->name : nullptr;
}

// ---- sub-component messages ------------------------------------------------------------------

void device_info_add_sub_comp_message_to_list(u32 index, const char* name, const char* text,
                                              sub_component_info_message** head) {
  if (!name || !name[0] || !head) return;
  auto* m = static_cast<sub_component_info_message*>(
      __mem_alloc(MEM_POOL_LPRAM, 0, sizeof(sub_component_info_message)));
  if (!m) {
    sob_error("Insufficient memory to allocate for sub_component_info_message for device:%u\n",
              index);
    return;
  }
  std::memset(m, 0, sizeof *m);
  std::strncpy(m->name, name, sizeof m->name - 1);
  if (text) std::strncpy(m->text, text, sizeof m->text - 1);
  sub_component_info_message** at = head;
  while (*at) at = &(*at)->next;
  *at = m;
}

void device_info_remove_sub_component_info_message(u32 index) {
  if (index >= 32) return;
  sub_component_info_message* m = sub_component_info_message_list[index];
  sub_component_info_message_list[index] = nullptr;
  while (m) {
    sub_component_info_message* next = m->next;
    __mem_free(MEM_POOL_LPRAM, m);
    m = next;
  }
}

namespace {

const char* sub_component_name(u8 code) {
  static constexpr const char* names[] = {nullptr, "BPM", "FCM", "HMM", "7SEG",
                                          "ISMIC", "PWR", "PSM", "IOM", "FAN"};
  if (code < std::size(names)) return names[code];
  return "Unkn";
}

// Enclosure products whose sub-component versions are read with READ BUFFER (method 0) or through
// the enclosure layer's SES pages (method 1).
constexpr const char* psoc_products[] = {"ZSEP1", "ZSEP2", "ZBP12", "ZBP24", "ZXBOX", "ZJBOD8"};
constexpr const char* ses_products[] = {"ZSES", "ZSESX", "ZSAS12", "ZSAS24"};

bool product_matches(const u8* inquiry, const char* const* list, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    const size_t n = std::strlen(list[i]);
    if (std::memcmp(inquiry + 16, list[i], n) == 0) return true;
  }
  return false;
}

}  // namespace

void get_psoc_firmware_versions(u32 index, sub_component_info_message** head, u32) {
  logical_request* l = alloc_logical_request();
  if (!l) return;
  xr_buffer sector;
  u8* m = sector.take(1);
  if (!m) {
    free_logical_request(l);
    return;
  }
  physical_request* p = get_physical_from_logical(l);
  internal_command_block b{};
  b.opcode = hw::SCSI_READ_BUFFER;
  b.parameter = 1;
  b.device = static_cast<u16>(index);
  b.lba = 0xD0000000u;
  b.buffer = m;
  b.length = 512;
  b.wait = 1;
  b.logical = l;
  b.physical = p;
  l->physical_count = 1;
  if (internal_command(&b) <= 3) {
    // The descriptors follow the 4-byte header; the walk stays inside the sector.
    u32 bytes = zbytes::be16(m + 2);
    bytes = bytes >= 4 ? bytes - 4 : 0;
    const u32 end = 4 + (bytes < 508 ? bytes : 508);
    for (u32 at = 4; at + 8 <= end;) {
      const u8 type = m[at], len = m[at + 1], code = m[at + 2], flags = m[at + 3];
      if (type == 16 && code != 0) {
        char text[27] = {};
        if (flags & 0x02) {
          std::memcpy(text, " FW ver could not be read!", sizeof text - 1);
        } else {
          text[0] = static_cast<char>(m[at + 4]);
          text[1] = static_cast<char>(m[at + 5]);
          text[2] = static_cast<char>(m[at + 6]);
          text[3] = static_cast<char>(m[at + 7]);
          if (flags & 0x01) std::strncat(text, ",FW not current ", sizeof text - 5);
        }
        device_info_add_sub_comp_message_to_list(index, sub_component_name(code), text, head);
      }
      at += static_cast<u32>(len) + 1;
    }
  }
  free_logical_request(l);
}

void device_info_get_sub_component_info_message(u32 index) {
  if (index >= 32) return;
  const pal_device_info* e = pal_entry(index);
  if (!drive_params[index].non_disk_device_present || !e || e->DeviceType != PAL_DEV_SEP) return;
  if (OS_interrupt_status_get() == 0 || (e->DevState & DEVSTATE_IO_FROZEN)) return;
  const u8* inquiry = drive_params[index].inquiry_data;
  if (product_matches(inquiry, psoc_products, std::size(psoc_products))) {
    get_psoc_firmware_versions(index, &sub_component_info_message_list[index], 0);
  } else if (product_matches(inquiry, ses_products, std::size(ses_products))) {
    encl_drive.ses_get_psoc_firmware_versions(index, &sub_component_info_message_list[index], 1);
  }
}
