// REPORT PHYSICAL LUNS: the basic, extended and topology lists, the addressing mode of a device
// and the "report_physical_luns" console command.
#include "firmware/host/report_phys_luns.h"

#include <algorithm>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_transport.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/utils.h"

using namespace hw;

u32 report_physical_luns_debug_output_verbosity = 0;

namespace {

constexpr u32 HEADER = 8;
constexpr u32 BASIC_ENTRY = 8;
constexpr u32 EXTENDED_ENTRY = 24;
constexpr u8 FLAGS_REFUSED = 0x04;
constexpr u8 FORMAT_MASK = 0x07;
constexpr u8 MODE_DIRECT = 0;
constexpr u8 MODE_MASKED = 3;
constexpr u8 PATH_BYTE = 0x80;
constexpr u8 DEV_STATE_REMOVED = 0x08;
constexpr u8 NVRAM_HBA_REPORTING = 0x40;
constexpr u32 PAL_FLAG_NO_PHY_WALK = 1u << 30;
constexpr u32 LAST_MANAGEMENT_INDEX = 28;
constexpr u8 NO_I2C_DEVICE = 0xFF;

// Set only while nothing reports (start-up, tests); read by every report.
const rpl_provider* provider = &rpl_firmware_provider;

bool get(u32 i, rpl_device* d) {
  *d = {};
  return i < RPL_DEVICE_INDEXES && provider->device(i, d);
}

bool hba_reporting() {
  return (provider->settings().more_nvram_flags & NVRAM_HBA_REPORTING) &&
         load_relaxed(CtrlrModeVars.all_connectors_hba);
}

const rpl_path& active(const rpl_device& d) { return d.path[d.active_path % RPL_PATHS]; }

bool reportable(u32 i, const rpl_device& d) {
  if (!(provider->settings().disable_hot_plug_events & 1) &&
      !(d.pal_present == 1 && !(d.dev_state & DEV_STATE_REMOVED)))
    return false;
  if (!hba_reporting() && (d.inquiry_byte0 & SCSI_PERIPHERAL_TYPE_MASK) == SCSI_PERIPHERAL_UNKNOWN)
    return false;
  if (!d.non_disk_device_present) return d.drive_present || d.sanitizing;
  if (d.device_type == PAL_DEVICE_EXPANDER || d.inquiry_byte0 == SCSI_PERIPHERAL_RAID) return false;
  if (d.device_type == PAL_DEVICE_SEP && (i == RPL_TOPOLOGY_ROOT || active(d).num_hops == 1))
    return false;
  return true;
}

u8 addressing_mode(const rpl_device& d) {
  if (d.inquiry_byte0 == 0 || (!d.non_disk_device_present && hba_reporting()))
    return d.exposed_to_host ? MODE_DIRECT : MODE_MASKED;
  if (d.inquiry_byte0 == SCSI_PERIPHERAL_TAPE || d.inquiry_byte0 == SCSI_PERIPHERAL_CDROM)
    return MODE_DIRECT;
  if (d.device_type != PAL_DEVICE_SEP) return MODE_MASKED;
  const u8 hops = active(d).num_hops;
  if (hops == 1) return unmask_on_chip_sep == 1 ? MODE_DIRECT : MODE_MASKED;
  if (hops == 0) return MODE_MASKED;
  if (d.box_index != RPL_NO_BOX && provider->enclosure_sep_mode(d.box_index) == 1)
    return MODE_DIRECT;
  return hba_reporting() ? MODE_DIRECT : MODE_MASKED;
}

u8 dev_bits(u32 i, const rpl_device& d, u8 mode) {
  u8 bits = 0x02;
  if (d.non_disk_device_present) bits |= 0x01;
  if (!configured(i)) bits |= 0x04;
  if (!d.raid_mode && mode == MODE_DIRECT && d.accel_io_path_enabled) bits |= 0x08;
  return bits;
}

void put_wwid(u8* p, u64 wwn) { zbytes::put_be64(p, wwn); }

// Appends entries to the reply; never past the buffer.
struct rpl_list {
  u8* buffer;
  u32 size;
  u32 entry_size;
  u32 count = 0;

  u8* add() {
    const u64 end = HEADER + static_cast<u64>(count + 1) * entry_size;
    if (end > size) return nullptr;
    u8* e = buffer + HEADER + count * entry_size;
    std::memset(e, 0, entry_size);
    ++count;
    return e;
  }
  u8* add_copy(const u8* from) {
    u8* e = add();
    if (e && from) std::memcpy(e, from, entry_size);
    return e;
  }
  u8* last() { return count ? buffer + HEADER + (count - 1) * entry_size : nullptr; }
  u32 length() const { return count * entry_size; }
};

void address(u8* e, u32 i, u8 mode) {
  e[3] = static_cast<u8>(mode << 6);
  set_lun_address(e + 6, i);
}

void debug_device(u32 i, const rpl_device& d, u8 mode, u32 path) {
  if (!report_physical_luns_debug_output_verbosity) return;
  const char c = mode == MODE_MASKED ? 'M' : 'U';
  const u32 handle = static_cast<u32>(d.path[path % RPL_PATHS].handle);
  if (d.device_type == PAL_DEVICE_SATA || d.device_type == PAL_DEVICE_SAS)
    UART_Print(0, "[%c]    bay %02u: D%03u %.16s (H=0x%08X)\n", c, d.phys_bay_in_box, i, d.product,
               handle);
  else if (d.device_type == PAL_DEVICE_SEP)
    UART_Print(0, "[%c]  D%03u, SES: %.16s     (H=0x%08X)\n", c, i, d.product, handle);
  else
    UART_Print(0, "[%c]  D%03u, %.16s (H=0x%08X)\n", c, i, d.product, handle);
}

void debug_lun(u32 lun) {
  if (report_physical_luns_debug_output_verbosity) UART_Print(0, "          LUN %u\n", lun);
}

void debug_entry(const u8* e, bool format2, bool format1, u8 type) {
  if (!e || !report_physical_luns_debug_output_verbosity) return;
  if (report_physical_luns_debug_output_verbosity >= 2) {
    UART_Print(0, "            L1: Bus/Target/Mode: %X/%X/%X\n", e[3] & 0x3F, e[0], e[3] >> 6);
    UART_Print(0, "            L2: Dev/Bus/Mode:    %X/%X/%X\n", e[6], e[7] & 0x3F, e[7] >> 6);
    if (format1) {
      UART_Print(0, "            NodeID: ");
      for (u32 k = 8; k < 16; ++k) UART_Print(0, "%02X", e[k]);
      UART_Print(0, "\n            WWID: ");
      for (u32 k = 16; k < 24; ++k) UART_Print(0, "%02X", e[k]);
      UART_Print(0, "\n");
    }
    if (format2) {
      if (type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS)
        UART_Print(0, "            L3: Dev/Bus/Mode:    %X/%X/%X\n", e[4], e[5] & 0x3F, e[5] >> 6);
      else
        UART_Print(0, "            L3: [0]=0x%X, [1]=0x%X\n", e[5], e[4]);
    }
  }
  if (format2) {
    UART_Print(0, "            WWID: ");
    for (u32 k = 8; k < 16; ++k) UART_Print(0, "%02X", e[k]);
    UART_Print(0, "\n            DevType : 0x%X\n", e[16]);
    UART_Print(0, "            DevBits : 0x%X\n", e[17]);
    UART_Print(0, "            MultiLUN: 0x%X\n", e[18]);
    UART_Print(0, "            PathMap : 0x%X\n", e[19]);
    UART_Print(0, "            Handle  : 0x%X\n", zbytes::le32(e + 20));
  }
}

// ---- basic list ------------------------------------------------------------------------------

void basic_list(rpl_list& list) {
  std::memset(list.buffer, 0, std::min(list.size, RPL_BASIC_ZERO));
  for (u32 i = 0; i < RPL_DEVICE_INDEXES; ++i) {
    rpl_device d;
    if (!get(i, &d) || !reportable(i, d)) continue;
    const u8 mode = addressing_mode(d);
    debug_device(i, d, mode, d.active_path);
    u8* e = list.add();
    if (!e) return;
    address(e, i, mode);
    if (!load_relaxed(CtrlrModeVars.all_connectors_raid) && !configured(i)) {
      bool first = true;
      for (u32 k = 0; k < RPL_PATHS; ++k) {
        if (!(d.path_present_map & (1u << k))) continue;
        u8* p = first ? list.last() : list.add_copy(list.last());
        if (!p) return;
        p[5] = static_cast<u8>(PATH_BYTE + k);
        first = false;
      }
    }
    for (u32 lun = 1; lun < d.lun_cnt; ++lun) {
      u8* l = list.add();
      if (!l) return;
      address(l, i, mode);
      l[4] = static_cast<u8>(lun);
      debug_lun(lun);
    }
  }
}

// ---- extended list ---------------------------------------------------------------------------

void extended_fields(u8* e, bool format2, const rpl_device& d, const rpl_path& p, u8 bits,
                     u8 multi_lun, u8 path_map) {
  if (!format2) {
    put_wwid(e + 16, p.wwn);
    return;
  }
  put_wwid(e + 8, p.wwn);
  e[16] = d.device_type;
  e[17] = bits;
  e[18] = multi_lun;
  e[19] = path_map;
  zbytes::put_le32(e + 20, static_cast<u32>(p.handle));
}

void extended_list(rpl_list& list, u8 flags) {
  const bool format2 = flags != 1;
  for (u32 i = 0; i < RPL_DEVICE_INDEXES; ++i) {
    rpl_device d;
    if (!get(i, &d) || !reportable(i, d)) continue;
    const u8 mode = addressing_mode(d);
    const u8 bits = dev_bits(i, d, mode);
    debug_device(i, d, mode, d.active_path);
    u8* primary = list.add();
    if (!primary) return;
    address(primary, i, mode);
    extended_fields(primary, format2, d, active(d), bits, d.lun_cnt, d.path_present_map);
    const u32 primary_at = list.count - 1;
    debug_entry(primary, format2, !format2, d.device_type);
    if (!load_relaxed(CtrlrModeVars.all_connectors_raid) && !configured(i)) {
      if (d.path_present_map & (1u << d.active_path))
        primary[5] = static_cast<u8>(PATH_BYTE + d.active_path);
      for (u32 k = 0; k < RPL_PATHS; ++k) {
        if (!(d.path_present_map & (1u << k)) || k == d.active_path) continue;
        u8* e = list.add_copy(list.buffer + HEADER + primary_at * list.entry_size);
        if (!e) return;
        e[5] = static_cast<u8>(PATH_BYTE + k);
        put_wwid(e + (format2 ? 8 : 16), d.path[k].wwn);
        if (format2) zbytes::put_le32(e + 20, static_cast<u32>(d.path[k].handle));
        debug_entry(e, format2, !format2, d.device_type);
      }
    }
    for (u32 lun = 1; lun < d.lun_cnt; ++lun) {
      u8* e = list.add();
      if (!e) return;
      address(e, i, mode);
      e[4] = static_cast<u8>(lun);
      extended_fields(e, format2, d, active(d), bits, d.lun_cnt, d.path_present_map);
      debug_lun(lun);
    }
  }
  for (u32 i = provider->settings().mgmt_dev_end_index; i <= LAST_MANAGEMENT_INDEX; ++i) {
    rpl_device d;
    if (!get(i, &d) || !d.non_disk_device_present) continue;
    if (d.device_type != PAL_DEVICE_EXPANDER && d.device_type != PAL_DEVICE_SGPIO) continue;
    const u8 mode = addressing_mode(d);
    debug_device(i, d, mode, d.active_path);
    u8* e = list.add();
    if (!e) return;
    address(e, i, mode);
    if (format2) {
      put_wwid(e + 8, active(d).wwn);
      e[16] = d.device_type;
      e[17] = 0x03;
    } else {
      put_wwid(e + 16, active(d).wwn);
    }
  }
}

// ---- topology list ---------------------------------------------------------------------------

struct topology {
  rpl_list& list;
  bool format2;
  u8 last_box_multi_lun = 0;  // MultiLUN of the nearest earlier expander or enclosure entry

  u8 phys_with_drives(const rpl_device& d) const {
    u8 n = 0;
    const u32 phys = std::min<u32>(d.num_phys, RPL_MAX_PHYS);
    for (u32 j = 0; j < phys; ++j) {
      rpl_device a;
      const u16 idx = d.phy_to_index[j];
      if (idx < provider->settings().max_drives_on_ctlr && get(idx, &a) && a.drive_present) ++n;
    }
    return n;
  }

  u8 multi_lun(u32 i, const rpl_device& d) {
    if (i == RPL_TOPOLOGY_ROOT) {
      u8 n = 1;
      for (u32 k = 0; k < provider->settings().max_direct_attach_devices && k < RPL_DEVICE_INDEXES;
           ++k) {
        rpl_device a;
        if (get(k, &a) && a.drive_present && a.i2c_device_id != NO_I2C_DEVICE) ++n;
      }
      return n;
    }
    if (d.device_type == PAL_DEVICE_EXPANDER) return static_cast<u8>(1 + phys_with_drives(d));
    if (d.drive_present) return last_box_multi_lun;
    return d.lun_cnt;
  }

  bool add(u32 i, const rpl_device& d, u32 p) {
    const u8 mode = addressing_mode(d);
    debug_device(i, d, mode, p);
    u8* e = list.add();
    if (!e) return false;
    address(e, i, mode);
    const bool drive_type = d.device_type == PAL_DEVICE_SATA || d.device_type == PAL_DEVICE_SAS;
    const rpl_path& path = d.path[p % RPL_PATHS];
    const u8 bits = dev_bits(i, d, mode);
    if (format2) {
      if (!drive_type) e[5] = static_cast<u8>(PATH_BYTE + p);
      const u8 ml = multi_lun(i, d);
      extended_fields(e, true, d, path, bits, ml, static_cast<u8>(1u << p));
      if (d.device_type == PAL_DEVICE_EXPANDER || d.device_type == PAL_DEVICE_SEP)
        last_box_multi_lun = ml;
      debug_entry(e, true, false, d.device_type);
    } else if (d.drive_present) {
      e[4] = static_cast<u8>(
          i < provider->settings().max_direct_attach_devices ? i : d.phys_bay_in_box);
    }
    if (!d.non_disk_device_present) return true;
    for (u32 lun = 1; lun < d.lun_cnt; ++lun) {
      u8* l = list.add();
      if (!l) return false;
      set_lun_address(l + 6, i);
      l[4] = static_cast<u8>(lun);
      if (format2) extended_fields(l, true, d, path, bits, d.lun_cnt, d.path_present_map);
      debug_lun(lun);
    }
    return true;
  }

  bool reportable_non_disk(u32 i, const rpl_device& d) {
    return i < RPL_DEVICE_INDEXES && d.non_disk_device_present && reportable(i, d);
  }

  void walk(u8 flags) {
    rpl_device d;
    const u32 direct = std::min(provider->settings().max_direct_attach_devices, RPL_DEVICE_INDEXES);
    const u32 mgmt = provider->settings().mgmt_dev_end_index;
    if (get(RPL_TOPOLOGY_ROOT, &d) && (d.pal_present || d.non_disk_device_present))
      if (!add(RPL_TOPOLOGY_ROOT, d, d.active_path)) return;
    for (u32 i = 0; i < direct; ++i) {
      if (!get(i, &d) || !d.drive_present) continue;
      for (u32 k = 0; k < RPL_PATHS; ++k)
        if ((d.path_present_map & (1u << k)) && !add(i, d, k)) return;
    }
    for (u32 i = 26; i + 1 > mgmt && i < RPL_DEVICE_INDEXES; --i) {
      if (!get(i, &d) || !d.pal_present || d.device_type != PAL_DEVICE_EXPANDER) continue;
      if (!add(i, d, d.active_path)) return;
      if (d.pal_flags & PAL_FLAG_NO_PHY_WALK) continue;
      const u32 phys = std::min<u32>(d.num_phys, RPL_MAX_PHYS);
      for (u32 j = 0; j < phys; ++j) {
        rpl_device a;
        const u16 idx = d.phy_to_index[j];
        if (idx >= provider->settings().max_drives_on_ctlr || !get(idx, &a) || !a.drive_present)
          continue;
        for (u32 k = 0; k < RPL_PATHS; ++k)
          if ((a.path_present_map & (1u << k)) && a.path[k].parent_dev_index == i &&
              !add(idx, a, k))
            return;
      }
      for (u32 j = 0; j < phys; ++j) {
        rpl_device a;
        const u16 idx = d.phy_to_index[j];
        if (get(idx, &a) && reportable_non_disk(idx, a) && !add(idx, a, a.active_path)) return;
      }
      if (i == 0) break;
    }
    for (u32 i = 0; i < direct; ++i)
      if (get(i, &d) && reportable_non_disk(i, d) && !add(i, d, d.active_path)) return;
    for (u32 i = 26; i + 1 > mgmt && i < RPL_DEVICE_INDEXES; --i) {
      if (get(i, &d) && d.non_disk_device_present == 1 && d.device_type == PAL_DEVICE_SEP &&
          !add(i, d, d.active_path))
        return;
      if (i == 0) break;
    }
    if (flags != 3) return;
    for (u32 i = mgmt; i <= LAST_MANAGEMENT_INDEX; ++i)
      if (get(i, &d) && d.non_disk_device_present && d.device_type == PAL_DEVICE_SGPIO &&
          !add(i, d, d.active_path))
        return;
  }
};

void hex_dump(const u8* p, u32 n) {
  for (u32 i = 0; i < n; i += 16) {
    UART_Print(0, "%04X:", i);
    for (u32 k = i; k < n && k < i + 16; ++k) UART_Print(0, " %02X", p[k]);
    UART_Print(0, "\n");
  }
}

}  // namespace

void rpl_set_provider(const rpl_provider* p) { provider = p ? p : &rpl_firmware_provider; }

u8 get_device_addressing_mode(u32 index) {
  rpl_device d;
  if (!get(index, &d)) return MODE_MASKED;
  return addressing_mode(d);
}

u32 fillout_report_physical_luns(u8* buffer, u32 size, u8 flags) {
  if (!buffer || size < HEADER) return 0;
  const u8 format = flags & FORMAT_MASK;
  if (format >= 4) return 0;
  if (report_physical_luns_debug_output_verbosity)
    UART_Print(0, "CISS RPL DATA (ExtFlags=0x%X):\n", flags);
  rpl_list list{buffer, size,
                format == 0 || (format == 3 && flags != 3) ? BASIC_ENTRY : EXTENDED_ENTRY};
  if (format == 0) {
    basic_list(list);
  } else {
    std::memset(buffer, 0, size);
    buffer[4] = flags;
    if (format == 3) {
      mrv_guard g;  // the device tree stays still while it is walked
      topology t{list, flags == 3};
      t.walk(flags);
    } else {
      extended_list(list, flags);
    }
  }
  zbytes::put_be32(buffer, list.length());
  const u32 used = HEADER + list.length();
  if (report_physical_luns_debug_output_verbosity >= 2) {
    UART_Print(0, "list_length=0x%X, buffer_length=0x%X\n", zbytes::le32(buffer), used);
    hex_dump(buffer, used);
  } else if (report_physical_luns_debug_output_verbosity == 1) {
    UART_Print(0, "\n");
  }
  return used;
}

u32 ciss_report_physical_luns(logical_request* L) {
  const u8 flags = L->cdb[1];
  if (report_physical_luns_debug_output_verbosity)
    UART_Print(0, "CISS RPL DATA (ExtFlags=0x%X):\n", flags);
  if (flags & FLAGS_REFUSED) {
    scsi_set_cmd_status(L, CISS_CMD_INVALID, 0);
    if (host_transport_ops_active())
      build_internal_scsi_response_data(
          host_transport_set_scsi_resp_data(&L->host, SCSI_STATUS_CHECK_CONDITION,
                                            SENSE_FIXED_LENGTH),
          SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    return 1;
  }
  auto* buffer = static_cast<u8*>(mem_alloc_aligned(MEM_POOL_LPRAM, 1, RPL_BUFFER_SIZE, 8));
  if (!buffer) {
    scsi_check_condition(L, SK_HARDWARE_ERROR, 0x44, 0);  // internal target failure
    return 1;
  }
  const u32 total = fillout_report_physical_luns(buffer, RPL_BUFFER_SIZE, flags);
  const u32 allocation = zbytes::be32(L->cdb + 6);
  if (allocation > total) {
    (void)scsi_copy_to_host(L, buffer, total);
    scsi_set_cmd_status(L, CISS_CMD_DATA_UNDERRUN, allocation - total);
  } else {
    (void)scsi_copy_to_host(L, buffer, allocation);
  }
  mem_free_aligned(MEM_POOL_LPRAM, buffer);
  return 1;
}

int cli_show_report_physical_luns(int argc, char** argv) {
  if (argc < 2) {
    UART_Print(0, "  Usage: binding run_report <ExtFlag>\n");
    return 0;
  }
  const u32 flag = static_cast<u32>(cli_runtime.aton(argv[1]));
  if (flag > 3) {
    UART_Print(0, "  ExtFlag %u must be <= 3\n", flag);
    return 0;
  }
  auto* buffer = static_cast<u8*>(mem_alloc_aligned(MEM_POOL_LPRAM, 1, RPL_BUFFER_SIZE, 8));
  if (!buffer) return 0;
  report_physical_luns_debug_output_verbosity = 2;
  const u32 used = fillout_report_physical_luns(buffer, RPL_BUFFER_SIZE, static_cast<u8>(flag));
  report_physical_luns_debug_output_verbosity = 0;
  UART_Print(0, "buflen:%u\n", used);
  mem_free_aligned(MEM_POOL_LPRAM, buffer);
  return 0;
}
