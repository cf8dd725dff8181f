// The device reports: device numbers, paths, path chains, link rates and the discovered-devices
// report that discovery and every re-scan print.
#include <cstring>
#include <iterator>

#include "firmware/board/board.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 WWN_HASH_POLY = 0x1DB2777;
constexpr u32 CHAIN_DEPTH_MAX = 29;  // no chain is longer than the device table

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

void print_wwn(const u8* w) {
  UART_Print(0, "0x");
  for (u32 i = 0; i < 8; ++i) UART_Print(0, "%02X", w[i]);
}

const char* peripheral_name(u8 type, const drive_parms& d) {
  static constexpr const char* names[] = {"HDD",  "Tape", "Prnt", "Proc", "WORM", "CDVD", "Scan",
                                          "OptM", "MChg", "Comm", "ObsA", "ObsB", "RAID", "SEP",
                                          "RBC",  "OCRW", "BCC",  "OSD",  "ADI",  "SEC"};
  if (type == 0) return d.rpm == 1 ? "SSD" : "HDD";
  if (type < std::size(names)) return names[type];
  if (type == 30) return "WLUN";
  if (type == 31) return "Unkn";
  if (type >= 32 && type <= 63) return "NCon";
  if (type >= 96 && type <= 127) return "NCap";
  return "????";
}

const char* form_factor_name(u8 f) {
  switch (f) {
    case 2:
      return "LFF";
    case 3:
      return "SFF";
    case 4:
      return "1.8in";
    case 5:
      return "<1.8in";
    case 7:
      return "M2";
    default:
      return "Unknown FF";
  }
}

const char* device_type_tag(u8 t) {
  switch (t) {
    case 0:
      return "PSCSI";
    case PAL_DEV_SATA:
      return "SATA";
    case PAL_DEV_SAS:
      return "SAS";
    case PAL_DEV_SEP:
      return "SES";
    case PAL_DEV_TYPE7:
      return "CNTRL";
    default:
      return nullptr;
  }
}

void detailed_chain(u32 index, u8 path, u32 depth) {
  if (index > 28 || path > 3 || depth > CHAIN_DEPTH_MAX) return;
  const pal_device_info* e = pal_entry(index);
  if (!e) return;
  const u16 parent = e->Path[path].ParentDevIndex;
  const bool onboard_parent = board_get_onboard_expander_count() && parent == PALMGR.OECfg.DevIndex;
  if (parent >= 30 || onboard_parent) {
    const char* name = get_connector_name_for_device(index, path);
    UART_Print(0, "%.*s -> ", 8, name ? name : "        ");
  } else {
    detailed_chain(parent, 0, depth + 1);
  }
  if (e->DeviceType == PAL_DEV_EXPANDER) {
    UART_Print(0, " ??? , D%03u -> ", index);
    return;
  }
  const char* tag = device_type_tag(e->DeviceType);
  if (tag) UART_Print(0, "D%03u %s \n", index, tag);
}

}  // namespace

u32 wwn_hash(const u8* wwn) {
  u32 r = 0;
  for (u32 i = 0; i < 64; ++i) {
    const u32 bit = (wwn[i / 8] >> (7 - i % 8)) & 1;
    r = (r << 1) | (bit << 24);
    r &= 0x1FFFFFF;
    if (r & (1u << 24)) r ^= WWN_HASH_POLY;
  }
  return r & 0xFFFFFF;
}

void print_device_number(u32 index) {
  const pal_device_info* e = pal_entry(index);
  const u8 path = e ? e->ActivePath : 0;
  UART_Print(0, "D%03u ", index);
  UART_Print(0, "p%1u|0x%X ", path, e ? e->PathPresentMap : 0);
  const u8 box = index < DRIVE_PARAMS_COUNT ? drive_params[index].box_index : DRIVE_BOX_NONE;
  const u8 bay = index < DRIVE_PARAMS_COUNT ? drive_params[index].phys_bay_in_box : 0;
  if (box == DRIVE_BOX_NONE)
    UART_Print(0, "[??]");
  else
    UART_Print(0, "[%02u]", box);
  const char* name = index < 32 ? get_connector_name_for_device(index, path) : nullptr;
  if (name)
    UART_Print(0, "%.*s", 8, name);
  else
    UART_Print(0, "   ");
  if (box > 15)
    UART_Print(0, ":00:%02u,", bay);
  else
    UART_Print(0, ":%02u:%02u,", encl_drive.get_box_number_for_device(index, path), bay);
}

void show_pal_device_paths() {
  UART_Print(0, "DEV TYPE PathsPresent|PathsFailed STATE EXT_STATE\n");
  for (u32 i = 0; i <= PAL_LAST_DEVICE_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || e->DevPresStatus != 1) continue;
    const char* fmt = nullptr;
    switch (e->DeviceType) {
      case 0:
        fmt = "D%03u PSCSI ";
        break;
      case PAL_DEV_SATA:
        fmt = "D%03u SATA  ";
        break;
      case PAL_DEV_SAS:
        fmt = "D%03u SAS   ";
        break;
      case PAL_DEV_EXPANDER:
        fmt = "D%03u EXP   ";
        break;
      case PAL_DEV_SEP:
        fmt = "D%03u SES   ";
        break;
      case PAL_DEV_TYPE7:
        fmt = "D%03u CNTRL ";
        break;
      default:
        break;
    }
    if (!fmt) continue;
    UART_Print(0, fmt, i);
    UART_Print(0, "%02X|%02X 0x%08X 0x%08X\n", e->PathPresentMap, e->PathFailureMap, e->DevState,
               e->ExtdDevState);
    for (u32 p = 0; p < 4; ++p) {
      const pal_dev_path_info& path = e->Path[p];
      const char* mark = p == e->ActivePath               ? " * "
                         : ((e->PathFailureMap >> p) & 1) ? " x "
                                                          : "   ";
      UART_Print(0, "%s", mark);
      UART_Print(0, "p%u hops=%02u, handle=0x%08llx, ", p, path.NumHops,
                 static_cast<unsigned long long>(path.Handle));
      if (path.ParentDevIndex == PAL_PARENT_CTLR)
        UART_Print(0, "parent=Cntl");
      else if (path.ParentDevIndex == 0xFFFF)
        UART_Print(0, "parent=None");
      else
        UART_Print(0, "parent=D%03u", path.ParentDevIndex);
      UART_Print(0, ", parent_handle=0x%08llx", static_cast<unsigned long long>(path.ParentHandle));
      UART_Print(0, ", WWN=0x");
      for (u32 k = 0; k < 8; ++k) UART_Print(0, "%02X", path.WWN[k]);
      UART_Print(0, "\n");
    }
  }
}

void show_pal_detailed_device_path_info(u32 index, u8 path) { detailed_chain(index, path, 0); }

void display_link_rates() {
  UART_Print(0, "\n***** Controller and Expander Physical Link Rates *****\n");
  UART_Print(0,
             "                          0         1         2         3         4         5      "
             "   6         7\n");
  UART_Print(0,
             "Device                   :0123456789012345678901234567890123456789012345678901234567"
             "8901234567890\n");
  u32 counts[16] = {};
  u32 vacant = 0, other = 0;
  for (u32 i = PALMGR.MgmtDevEndIndex; i <= PAL_MGMT_TOP_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || e->DevPresStatus != 1 || e->DeviceType != PAL_DEV_EXPANDER) continue;
    const pal_exp_info* x = pal_exp(i);
    print_device_number(i);
    for (u32 p = 0; p < e->NumPhys && p < PAL_MAX_EXP_PHYS; ++p) {
      if (x && x->routing[p] == 0xFE) {
        UART_Print(0, "V");
        ++vacant;
        continue;
      }
      const u8 r = e->NegLinkRate[p];
      UART_Print(0, "%1X", r & 0x0F);
      if (r < 16 && (r <= 1 || r >= 8))
        ++counts[r];
      else
        ++other;
    }
    UART_Print(0, "\n              Link Errors,\n");
  }
  UART_Print(0, "D%03u (Controller)        ,", 31u);
  const bool count_ctlr = board_get_onboard_expander_count() == 0;
  for (u32 p = 0; p < PAL_PHY_TABLE_SIZE; ++p) {
    const u8 r = PALMGR.PhyNegLinkRate[p];
    UART_Print(0, "%1X", r & 0x0F);
    if (!count_ctlr) continue;
    if (r <= 1 || (r >= 8 && r <= 11))
      ++counts[r];
    else
      ++other;
  }
  UART_Print(0, "\n              Link Errors,");
  for (u32 b = 0; b < 32; ++b) {
    if ((PALRoot[0].ErrorEventGeneratedMap >> b) & 1) UART_Print(0, "*");
  }
  UART_Print(0, "\n");
  UART_Print(0, "Adapter supported link rates: Min=0x%X, Max=0x%X\n",
             PALRoot[0].MinSupportedLinkRate, PALRoot[0].MaxSupportedLinkRate);
  UART_Print(0, "Total        Future     phys = %4u\n",
             counts[12] + counts[13] + counts[14] + counts[15]);
  UART_Print(0, "Total       12 Gbps (B) phys = %4u\n", counts[11]);
  UART_Print(0, "Total        6 Gbps (A) phys = %4u\n", counts[10]);
  UART_Print(0, "Total        3 Gbps (9) phys = %4u\n", counts[9]);
  UART_Print(0, "Total      1.5 Gbps (8) phys = %4u\n", counts[8]);
  UART_Print(0, "Total      Disabled (1) phys = %4u\n", counts[1]);
  UART_Print(0, "Total       Unknown (0) phys = %4u\n", counts[0]);
  UART_Print(0, "Total        Vacant (V) phys = %4u\n", vacant);
  UART_Print(0, "Total         Other     phys = %4u\n", other);
}

void display_discovered_device_info() {
  UART_Print(0, "\n***** Discovered Devices *****\n");
  UART_Print(0, "Device      [BoxIndex]Port:BoxOnPort:Bay\n");
  UART_Print(
      0,
      "   Path|Paths            ,Type Vendor  ,Product         ,Rev     ,SerialNumber        "
      ",Mode [,misc]\n");
  u32 sata_hdd = 0, sata_ssd = 0, sata_other = 0, sas_hdd = 0, sas_ssd = 0, sas_other = 0;
  u32 expanders = 0, seps = 0, others = 0, need_fw = 0;
  bool listed[DRIVE_PARAMS_COUNT] = {};
  const bool pass_through = drive_pass_through_mode();
  const bool interrupts = OS_interrupt_status_get() != 0;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    const drive_parms& d = drive_params[i];
    if (!d.drive_present && !d.non_disk_device_present && !bkgnd_drive.is_drive_sanitizing(i))
      continue;
    const pal_device_info* e = pal_entry(i);
    const u8 t = e ? e->DeviceType : 0;
    listed[i] = true;
    const bool nondisk = d.non_disk_device_present != 0;
    if (t == PAL_DEV_SATA)
      ++(nondisk ? sata_other : d.rpm == 1 ? sata_ssd : sata_hdd);
    else if (t == PAL_DEV_SAS)
      ++(nondisk ? sas_other : d.rpm == 1 ? sas_ssd : sas_hdd);
    else if (t == PAL_DEV_EXPANDER)
      ++expanders;
    else if (t == PAL_DEV_SEP)
      ++seps;
    else
      ++others;
    print_device_number(i);
    const char* inq = reinterpret_cast<const char*>(d.inquiry_data);
    const bool fw_update = d.bad_drive_fw_flags & DRIVE_FW_UPDATE_NEEDED;
    if (t == PAL_DEV_SGPIO) {
      if (pass_through) {
        UART_Print(0, "SGPIO\n");
        continue;
      }
      UART_Print(0, "SGPIO                         ,        ");
    } else if (t == PAL_DEV_EXPANDER) {
      UART_Print(0, "Exp  %.8s,%.16s,%s%.4s    ", inq + 8, inq + 16, fw_update ? "**" : "",
                 inq + 32);
    } else {
      if (t == PAL_DEV_SEP) {
        UART_Print(0, "SEP  ");
      } else if (pass_through && t != PAL_DEV_TYPE7) {
        UART_Print(0, "%s", t == PAL_DEV_SAS ? "SAS\n" : t == PAL_DEV_SATA ? "SATA\n" : "Other\n");
        continue;
      } else {
        UART_Print(0, "%-5s", peripheral_name(d.inquiry_data[0], d));
      }
      char rev[9] = {};
      get_device_revision(i, rev, 8);
      UART_Print(0, "%.8s,%.16s,%s%.8s", inq + 8, inq + 16, fw_update ? "**" : "", rev);
    }
    if (fw_update) ++need_fw;
    UART_Print(0, ",");
    u32 k = 0;
    while (k < DRIVE_SERIAL_LENGTH && d.serial_number[k] == ' ') ++k;
    u32 shown = 0;
    for (; shown < 20 && k < DRIVE_SERIAL_LENGTH && d.serial_number[k]; ++shown, ++k) {
      UART_Print(0, "%c", d.serial_number[k]);
    }
    for (; shown < 20; ++shown) UART_Print(0, " ");
    if (i < PALMGR.MaxDrivesOnCtlr) {
      const u8 mode = get_connector_mode_for_device(i);
      const bool hba = ctrlr_is_all_hba() || mode == 1 || (mode == 2 && !d.disk_has_RIS_present);
      if (hba)
        UART_Print(0, ",HBA%c ", d.disk_has_RIS_present ? '*' : ' ');
      else
        UART_Print(0, ",RAID ");
    } else {
      const u8 mode = ctrlr_is_all_hba() ? 1 : ctrlr_is_all_raid() ? 0 : get_ctrlr_mode();
      UART_Print(0, ",%-5s", ctrlr_mode_ascii(mode));
    }
    if (t == PAL_DEV_SATA || t == PAL_DEV_SAS)
      UART_Print(0, ",%s", form_factor_name(d.form_factor));
    if (t == PAL_DEV_SATA && e && (e->Flags & (1u << 10))) UART_Print(0, ",NCQ");
    if (bkgnd_drive.is_drive_sanitizing(i))
      UART_Print(0, ",SANITIZING");
    else if (d.sanitize_capabilities != 0x80)
      UART_Print(0, ",SNTZ=0x%02X", d.sanitize_capabilities);
    if (t == PAL_DEV_SATA || t == PAL_DEV_SAS) {
      if (d.rpm > 1) UART_Print(0, ",%02uK", d.rpm / 995);
      if (d.authentic_qx_dovetail_carrier == 1)
        UART_Print(0, ",DTFW=%02u,DTTYPE=%u", d.dt_fw_version, d.carrier_type);
      if (d.block_size != 512) UART_Print(0, ",LBS=%u", d.block_size);
      if (d.physical_block_size_shift_factor)
        UART_Print(0, ",PBS=%uKiB", (d.block_size << d.physical_block_size_shift_factor) / 1024);
      (void)interrupts;  // accelerated access is never offered on these controllers
    }
    if (t == PAL_DEV_SEP) {
      if (d.inquiry_data[54] & 0x01) UART_Print(0, ",MIO_SUPPORT");
      if (d.inquiry_data[54] & 0x04) UART_Print(0, ",DT_SUPPORT");
      UART_Print(0, "\n");
      for (const sub_component_info_message* m = sub_component_info_message_list[i]; m;
           m = m->next) {
        UART_Print(0, "                          %-5s                         %s\n", m->name,
                   m->text);
      }
      continue;
    }
    if (t == PAL_DEV_EXPANDER && e && (e->Flags & DEVFLAG_SWITCH_EXP))
      UART_Print(0, ",SWITCH_EXPANDER");
    UART_Print(0, "\n");
  }
  const pal_device_info* ctlr = pal_entry(PAL_CTLR_INDEX);
  const u8* wwid = get_board_wwid()->bytes + mfg::wwid;
  if (ctlr && ctlr->DeviceType == PAL_DEV_CONTROLLER) {
    UART_Print(0, "D%03u (Controller)        ,Protocol Adapter                       ,", 31u);
    for (u32 k = 0; k < 8; ++k) UART_Print(0, "%02X", wwid[k]);
    UART_Print(0, "    ,%-5s\n", ctrlr_mode_ascii(get_ctrlr_mode()));
  }

  UART_Print(0, "\n***** Discovered Devices - Additional Information *****\n");
  UART_Print(0, "Device                   ,WWN               ,WWN hash,Handle\n");
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (!listed[i]) continue;
    const pal_device_info* e = pal_entry(i);
    if (!e) continue;
    print_device_number(i);
    const pal_dev_path_info& cur = e->Path[e->ActivePath & 3];
    if (all_zero(cur.WWN, 8))
      UART_Print(0, "0..0");
    else
      print_wwn(cur.WWN);
    UART_Print(0, ",0x%06X", wwn_hash(cur.WWN));
    UART_Print(0, ",0x%08X\n", static_cast<u32>(cur.Handle));
    for (u32 p = 0; p < 4; ++p) {
      if (p == e->ActivePath || !((e->PathPresentMap >> p) & 1)) continue;
      UART_Print(0, "     p%u                   ", p);
      print_wwn(e->Path[p].WWN);
      UART_Print(0, ",0x%06X", wwn_hash(e->Path[p].WWN));
      UART_Print(0, ",0x%08X\n", static_cast<u32>(e->Path[p].Handle));
    }
  }
  if (ctlr && ctlr->DeviceType == PAL_DEV_CONTROLLER) {
    UART_Print(0, "D%03u (Controller)        ,", 31u);
  }
  print_wwn(PALRoot[0].WWN);
  UART_Print(0, ",");
  UART_Print(0, "0x%06X\n", wwn_hash(wwid));

  display_link_rates();
  encl_drive.display_da_backplane_info();
  encl_drive.display_managed_cable_info();

  UART_Print(0, "\n***** Discovered Devices Summary *****\n");
  UART_Print(0, "Total Discovered   SAS Devices = %4u\n", sas_hdd + sas_ssd + sas_other);
  UART_Print(0, "Total Discovered  SATA Devices = %4u\n", sata_hdd + sata_ssd + sata_other);
  UART_Print(0, "Total Discovered SAS Expanders = %4u\n", expanders);
  UART_Print(0, "Total Discovered   SEP Devices = %4u\n", seps);
  UART_Print(0, "Total Discovered Other Devices = %4u\n", others);
  if (need_fw) UART_Print(0, "** %u DEVICE(S) NEED THEIR FIRMWARE TO BE UPDATED!\n", need_fw);
  UART_Print(0, "*** SAS HDDs=%3u \\ SAS SSDs=%3u \\ SATA HDDs=%3u \\ SATA SSDs=%3u ***\n\n",
             sas_hdd, sas_ssd, sata_hdd, sata_ssd);
  UART_Print(0, "\n");
}

void device_info_init() { display_discovered_device_info(); }
