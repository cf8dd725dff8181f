// ID_CTLR (0x11) and ID_PHYS_DRIVE (0x15): what the controller is and holds, and one drive's
// identity, capacity, place and condition, built from the records of the subsystems that own them.
#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/io_path.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/pal/drive_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

using zbytes::put_le16;
using zbytes::put_le32;
using zbytes::put_le64;

namespace {

constexpr u32 DRIVES_PER_GROUP = 16;

// Reply offsets of ID_CTLR.
constexpr u32 IDC_LOGICAL_COUNT = 0;
constexpr u32 IDC_SIGNATURE = 1;
constexpr u32 IDC_FW_VERSION = 5;
constexpr u32 IDC_PCI_REVISION = 13;
constexpr u32 IDC_PCI_SUBSYSTEM = 26;
constexpr u32 IDC_HW_REVISION = 40;
constexpr u32 IDC_CTLR_FLAGS = 41;
constexpr u32 IDC_PCI_PARITY = 42;
constexpr u32 IDC_EXPANSION = 43;
constexpr u32 IDC_PAL_ROOTS = 44;
constexpr u32 IDC_DRIVE_LIMIT = 45;
constexpr u32 IDC_TICKS = 49;
constexpr u32 IDC_PRESENT_MAP = 54;
constexpr u32 IDC_EXTERNAL_MAP = 70;
constexpr u32 IDC_NON_DISK_MAP = 86;
constexpr u32 IDC_ACTIVITY = 102;
constexpr u32 IDC_CPLD_REVISION = 111;
constexpr u32 IDC_FEATURE_BYTES = 117;
constexpr u32 IDC_RUNNING_IMAGE = 133;
constexpr u32 IDC_MORE_CTLR_FLAGS = 145;
constexpr u32 IDC_COMPAT_TEXT = 148;
constexpr u32 IDC_ENCLOSURES = 160;
constexpr u32 IDC_EXPANDERS = 161;
constexpr u32 IDC_EXT_MAP_OFFSETS = 162;
constexpr u32 IDC_YET_MORE_CTLR_FLAGS = 184;
constexpr u32 IDC_LAST_LOCKUP = 188;
constexpr u32 IDC_PCI_SLOT = 189;
constexpr u32 IDC_BUILD = 190;
constexpr u32 IDC_PARITY_STRIPE_LIMIT = 192;
constexpr u32 PARITY_STRIPE_LIMIT_SHIFT = 11;  // reported in units of 2,048 blocks
constexpr u32 IDC_REPLY_SIZE = 196;
constexpr u32 IDC_VENDOR = 200;
constexpr u32 IDC_PRODUCT = 208;
constexpr u32 IDC_COMPILE_DATE = 244;
constexpr u32 IDC_COMPILE_TIME = 256;
constexpr u32 IDC_CAPABILITIES = 268;
constexpr u32 IDC_MORE_CAPABILITIES = 286;
constexpr u32 IDC_LINK_SPEED = 290;
constexpr u32 IDC_CONTROLLER_MODE = 292;
constexpr u32 IDC_PART_NUMBER = 293;
constexpr u32 IDC_EXT_PRESENT_MAP = 325;
constexpr u32 IDC_EXT_EXTERNAL_MAP = 329;
constexpr u32 IDC_EXT_NON_DISK_MAP = 333;
static_assert(IDC_EXT_NON_DISK_MAP + 4 <= BMIC_ID_CTLR_SIZE);

constexpr u8 CTLR_FLAGS_ALWAYS = 0x80 | 0x08 | 0x04;
constexpr u32 YET_MORE_ALWAYS = 0x200 | 0x004;
constexpr u32 YET_MORE_LOCKUP = 0x008;
constexpr u32 YET_MORE_MULTIPATH = 0x40;
constexpr u32 YET_MORE_ALL_MULTIPATH = 0x80;
constexpr u32 YET_MORE_COMMON_PATHS = 0x100;
constexpr u32 YET_MORE_DUAL_DOMAIN = 0x20000;
constexpr u32 YET_MORE_EXTERNAL = 0x40000;
constexpr u32 YET_MORE_BASE = 0x1E51A000;
constexpr u32 YET_MORE_HBA = 0x1;
constexpr u32 CAPABILITIES_BASE = 0x42005200;
constexpr u32 CAPABILITIES_RAID = 0x20000000 | 0x44A430;
constexpr u32 MORE_CAPABILITIES = 8 | 0x60 | 0xC700;
constexpr u32 MORE_CAPABILITIES_RIGHT_PHYS = 0x10;
constexpr u16 ACTIVITY_REBUILD_NEEDED = 1u << 0;
constexpr u16 ACTIVITY_REBUILD_RUNNING = 1u << 1;
constexpr u16 ACTIVITY_EXPAND_NEEDED = 1u << 2;
constexpr u16 ACTIVITY_EXPAND_RUNNING = 1u << 3;
constexpr u16 ACTIVITY_PMS_RUNNING = 1u << 10;
constexpr u8 EXPANSION_REBUILD_RUNNING = 0x80;
constexpr u16 PCI_COMMAND_PARITY = 1u << 6;
constexpr u8 PCI_PARITY_REPORTED = 2;
constexpr u8 CPLD_REVISION = 15;
constexpr u8 CONTROLLER_MODE_RAID = 0, CONTROLLER_MODE_HBA = 1, CONTROLLER_MODE_MIXED = 2;
constexpr u32 VENDOR_SIZE = 8, PRODUCT_SIZE = 16, PART_NUMBER_SIZE = 15;
constexpr u32 COMPILE_DATE_SIZE = 11, COMPILE_TIME_SIZE = 8;

void put_blank_padded(u8* at, const char* text, u32 size) {
  std::memset(at, ' ', size);
  if (text) std::memcpy(at, text, std::min<size_t>(std::strlen(text), size));
}

void put_text(u8* at, const char* text, u32 size) {
  if (text) std::memcpy(at, text, strnlen(text, size));
}

bool present_or_sanitizing(u32 d) {
  return drive_params[d].drive_present || bkgnd_drive.is_drive_sanitizing(d);
}

// Path facts of the present drives for yet_more_ctlr_flags.
u32 path_flags() {
  bool some_multi = false, some_single = false;
  u32 common = 0xFF;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!drive_params[d].drive_present) continue;
    const pal_device_info* e = pal_entry(d);
    if (!e) continue;
    const u32 paths = static_cast<u32>(__builtin_popcount(e->PathPresentMap));
    some_multi |= paths >= 2;
    some_single |= paths == 1;
    common &= e->PathPresentMap;
  }
  u32 f = 0;
  if (some_multi) f |= YET_MORE_MULTIPATH;
  if (some_multi && !some_single) f |= YET_MORE_ALL_MULTIPATH;
  if (some_multi && __builtin_popcount(common) >= 2) f |= YET_MORE_COMMON_PATHS;
  return f;
}

// ---- ID_PHYS_DRIVE ---------------------------------------------------------------------------

constexpr u32 IDP_BUS = 0;
constexpr u32 IDP_TARGET = 1;
constexpr u32 IDP_BLOCK_SIZE = 2;
constexpr u32 IDP_BLOCKS = 4;
constexpr u32 IDP_CONSTANT = 8;
constexpr u32 IDP_VENDOR = 12;
constexpr u32 IDP_MODEL = 20;
constexpr u32 IDP_SERIAL = 52;
constexpr u32 IDP_FIRMWARE = 92;
constexpr u32 IDP_INQUIRY_SUPPORT = 100;
constexpr u32 IDP_OWN_MAKER = 101;
constexpr u32 IDP_LAST_FAILURE = 102;
constexpr u32 IDP_FLAGS = 103;
constexpr u32 IDP_MORE_FLAGS = 104;
constexpr u32 IDP_YET_MORE_FLAGS = 106;
constexpr u32 IDP_EVEN_MORE_FLAGS = 107;
constexpr u32 IDP_CONNECTOR = 112;
constexpr u32 IDP_BOX_ON_PORT = 114;
constexpr u32 IDP_BAY = 115;
constexpr u32 IDP_RPM = 116;
constexpr u32 IDP_DRIVE_TYPE = 120;
constexpr u32 IDP_TOTAL_BLOCKS = 122;
constexpr u32 IDP_RESERVED_START = 130;
constexpr u32 IDP_CONSTANT_2A4 = 138;
constexpr u32 IDP_SAS_ADDRESS = 142;
constexpr u32 IDP_CTLR_PHY_MAP = 162;
constexpr u32 IDP_PHY_COUNT = 194;
constexpr u32 IDP_ATTACHED_TYPE = 196;
constexpr u32 IDP_ATTACHED_BAY = 452;
constexpr u32 IDP_ATTACHED_INDEX = 708;
constexpr u32 IDP_BOX_INDEX = 1220;
constexpr u32 IDP_EXTRA_FLAGS = 1222;
constexpr u32 IDP_LINK_RATE = 1224;
constexpr u32 IDP_ATTACHED_PHY = 1480;
constexpr u32 IDP_PATH_PRESENT = 1736;
constexpr u32 IDP_PATH_FAILURE = 1737;
constexpr u32 IDP_ACTIVE_PATH = 1738;
constexpr u32 IDP_PATH_CONNECTOR = 1739;
constexpr u32 IDP_LUN_COUNT = 1763;
constexpr u32 IDP_MIN_FW = 1764;
constexpr u32 IDP_INQUIRY_TAIL = 1772;
constexpr u32 IDP_TEMPERATURE = 1792;
constexpr u32 IDP_THRESHOLD_TEMP = 1793;
constexpr u32 IDP_MAX_TEMP = 1794;
constexpr u32 IDP_BLOCK_SHIFT = 1795;
constexpr u32 IDP_QDEPTH = 1796;
constexpr u32 IDP_POWER_ON_HOURS = 1858;
constexpr u32 IDP_SSD_USED = 1860;
constexpr u32 IDP_PRESENT_MARK = 1862;
constexpr u32 IDP_CARRIER = 1863;
constexpr u32 IDP_CARRIER_FW = 1864;
constexpr u32 IDP_CARRIER_BOOT_FW = 1865;
constexpr u32 IDP_SANITIZE_SUPPORT = 1866;
constexpr u32 IDP_KEY_NAME = 1868;
constexpr u32 IDP_CONTROL_BITS = 1932;
constexpr u32 IDP_CONNECTOR_INFO = 1946;
constexpr u32 IDP_PATH_CONNECTOR_NAME = 1951;
static_assert(IDP_PATH_CONNECTOR_NAME + 4 * 8 <= BMIC_ID_PHYS_DRIVE_SIZE);
constexpr u32 IDP_PHYS = 256;  // entries of the per-phy arrays of the reply
static_assert(IDP_ATTACHED_PHY + IDP_PHYS == IDP_PATH_PRESENT);

constexpr u16 ATTACHED_CONTROLLER = 0xFFFE;
constexpr u16 ATTACHED_NOTHING = 0xFFFF;
constexpr u8 ATTACHED_TYPE_CONTROLLER = 7;
constexpr u8 TYPE_SATA = 1, TYPE_SAS = 2, TYPE_EXPANDER = 5, TYPE_SEP = 6, TYPE_SGPIO = 8;
constexpr u8 TYPE_NONE = 254;
constexpr u8 PDF_PRESENT = 0x01, PDF_NON_DISK = 0x02;
constexpr u8 MF_SMART = 0x01, MF_EXTERNAL = 0x10, MF_CONFIGURED = 0x20, MF_SPARE = 0x40,
             MF_WCE_WAS = 0x80;
constexpr u8 YMF_FEW_PHYS = 0x20, YMF_WCE = 0x40, YMF_WCE_CHANGEABLE = 0x80;
constexpr u8 EMF_ALWAYS = 0x10, EMF_OVERHEATED = 0x08;
constexpr u16 XF_PREV_OVERHEATED = 0x0002, XF_FW_FIX = 0x0004, XF_FIRST_OF_MODEL = 0x0080,
              XF_OFFLINE = 0x0008, XF_OFFLINE_80 = 0x0010, XF_SSD = 0x0020, XF_SPUN_DOWN = 0x0100,
              XF_SUPPORT_03 = 0x4000, XF_SUPPORT_20 = 0x8000;
constexpr u32 CONTROL_NOT_RAID = 0x100;
constexpr u32 RESERVED_AREA_SKIP = 2048;
constexpr u32 CONSTANT_2A4 = 0x2A4;
constexpr u32 CONSTANT_10000 = 0x10000;
constexpr u8 PRESENT_MARK = 0x80;
constexpr u32 INQ_TAIL = 36;
constexpr u32 INQ_SUPPORT_BYTE = 7;
constexpr u32 INQ_TAIL_SIZE = 20;
constexpr u32 SATA_FW_SIZE = 8;
constexpr u32 SCSI_FW_SIZE = 4;

void path_connector(u8* reply, const pal_device_info& e, u32 path) {
  const board_connector* c = board_get_connector_name(e.Path[path].connector_number, e.External);
  if (!c) return;
  board_connector_name_to_qx_format(reinterpret_cast<char*>(reply + IDP_PATH_CONNECTOR + 2 * path),
                                    c->name);
  std::memcpy(reply + IDP_PATH_CONNECTOR_NAME + 8 * path, c->name, 8);
}

// The attached phy of phy k: the j-th matching phy of the other side, j counting earlier phys of
// this drive with the same neighbour.
u8 attached_phy(const pal_device_info& e, u32 d, u32 k, u32 phys) {
  const u16 i = e.PhytoIndex[k];
  u32 j = 0;
  for (u32 p = 0; p < k; ++p) j += e.PhytoIndex[p] == i;
  if (i == ATTACHED_CONTROLLER) {
    u32 seen = 0;
    for (u32 path = 0; path < PAL_MAX_PATHS; ++path) {
      if (!(e.PathPresentMap & (1u << path)) || e.Path[path].NumHops != 1) continue;
      for (u32 bit = 0; bit < 32 && bit < phys; ++bit) {
        if (!(e.Path[path].ParentPhyMap[0] & (1u << bit))) continue;
        if (seen++ == j) return static_cast<u8>(bit);
      }
    }
    return 0;
  }
  if (i > 31) return 0;
  const pal_device_info* other = pal_entry(i);
  if (!other) return 0;
  u32 seen = 0;
  const u32 other_phys = std::min<u32>(other->NumPhys, PAL_MAX_EXP_PHYS);
  for (u32 p = 0; p < other_phys; ++p)
    if (other->PhytoIndex[p] == d && seen++ == j) return static_cast<u8>(p);
  return 0;
}

void fill_phys_drive(u8* reply, u32 d, logical_request* L) {
  const drive_parms& dr = drive_params[d];
  const pal_device_info* ep = pal_entry(d);
  static const pal_device_info empty{};
  const pal_device_info& e = ep ? *ep : empty;
  const bool present = present_or_sanitizing(d);
  reply[IDP_BUS] = static_cast<u8>(d / 16);
  reply[IDP_TARGET] = static_cast<u8>(d % 16);
  std::memcpy(reply + IDP_VENDOR, dr.inquiry_data + hw::SCSI_INQ_VENDOR, 8);
  std::memcpy(reply + IDP_MODEL, dr.inquiry_data + hw::SCSI_INQ_PRODUCT, 16);
  std::memcpy(reply + IDP_SERIAL, dr.serial_number, DRIVE_SERIAL_LENGTH);
  if (e.DeviceType == TYPE_SATA)
    std::memcpy(reply + IDP_FIRMWARE, dr.firmware_version, SATA_FW_SIZE);
  else
    std::memcpy(reply + IDP_FIRMWARE, dr.inquiry_data + hw::SCSI_INQ_REVISION, SCSI_FW_SIZE);
  std::memcpy(reply + IDP_MIN_FW, dr.min_fw, sizeof dr.min_fw);
  std::memcpy(reply + IDP_INQUIRY_TAIL, dr.inquiry_data + INQ_TAIL, INQ_TAIL_SIZE);
  reply[IDP_FLAGS] = static_cast<u8>((present ? PDF_PRESENT : 0) |
                                     (dr.non_disk_device_present ? PDF_NON_DISK : 0));
  reply[IDP_BOX_INDEX] = dr.box_index;
  reply[IDP_BAY] = dr.phys_bay_in_box;

  // Location.
  const bool excluded = e.DeviceType == TYPE_NONE || e.DeviceType == TYPE_SGPIO ||
                        e.DeviceType == TYPE_EXPANDER || e.DeviceType == TYPE_SEP;
  // A drive is in a box when its record names a present box record; discovery leaves the index of
  // a direct-attached drive at 0 while no enclosure layer has claimed it.
  const bool in_box = dr.box_index < SAS_ENCLOSURE_RECORDS && sas_enclosure[dr.box_index].present;
  const u8 active = static_cast<u8>(PAL_API_GetDevicePath(static_cast<pal_dev_index>(d)) & 3);
  if (in_box) {
    // The box's number towards the host and the connector the box hangs on.
    const SAS_ENCLOSURE_DATA& box = sas_enclosure[dr.box_index];
    reply[IDP_BOX_ON_PORT] = box.box_on_port;
    char name[sizeof box.connector_name + 1] = {};
    std::memcpy(name, box.connector_name, sizeof box.connector_name);
    if (name[0])
      board_connector_name_to_qx_format(reinterpret_cast<char*>(reply + IDP_CONNECTOR), name);
  } else {
    reply[IDP_BOX_ON_PORT] = 0;
    if (!excluded) {
      reply[IDP_BAY] = drive_reported_bay(d);
      const board_connector* c =
          (present || dr.non_disk_device_present)
              ? board_get_connector_name(e.Path[active].connector_number, e.External)
              : nullptr;
      if (c)
        board_connector_name_to_qx_format(reinterpret_cast<char*>(reply + IDP_CONNECTOR), c->name);
    }
  }

  reply[IDP_DRIVE_TYPE] = e.DeviceType;
  for (u32 i = 0; i < 8; ++i) reply[IDP_SAS_ADDRESS + i] = e.Path[active].WWN[i];
  put_le32(reply + IDP_CTLR_PHY_MAP, e.Path[active].CtlrPhyMap);
  // Phys beyond the tables (the record's 128, the reply's 256) are not reported.
  const u32 phys = std::min<u32>({e.NumPhys, PAL_MAX_EXP_PHYS, IDP_PHYS});
  put_le16(reply + IDP_PHY_COUNT, e.NumPhys);
  reply[IDP_PATH_PRESENT] = e.PathPresentMap;
  reply[IDP_PATH_FAILURE] = e.PathFailureMap;
  reply[IDP_ACTIVE_PATH] = e.ActivePath;
  reply[IDP_LUN_COUNT] = dr.lun_cnt;

  const bool is_drive = e.DeviceType == TYPE_SATA || e.DeviceType == TYPE_SAS;
  for (u32 k = 0; k < phys; ++k) {
    const u16 i = e.PhytoIndex[k];
    put_le16(reply + IDP_ATTACHED_INDEX + 2 * k, i);
    u8 type = 0xFF, bay = 0xFF;
    if (i == ATTACHED_CONTROLLER) {
      type = ATTACHED_TYPE_CONTROLLER;
      if (is_drive) bay = dr.phys_bay_in_box;
    } else if (i < 32) {  // neither the controller nor ATTACHED_NOTHING
      const pal_device_info* other = pal_entry(i);
      type = other ? other->DeviceType : 0xFF;
      if (is_drive)
        bay = dr.phys_bay_in_box;
      else if (type == TYPE_SATA || type == TYPE_SAS)
        bay = drive_params[i].phys_bay_in_box;
    }
    reply[IDP_ATTACHED_TYPE + k] = type;
    reply[IDP_ATTACHED_BAY + k] = bay;
    reply[IDP_LINK_RATE + k] = e.DevPresStatus ? e.NegLinkRate[k] : 0;
    reply[IDP_ATTACHED_PHY + k] = i == ATTACHED_NOTHING ? 0 : attached_phy(e, d, k, phys);
  }
  if (!in_box) std::memset(reply + IDP_ATTACHED_BAY, 0, IDP_PHYS);

  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if ((e.PathPresentMap | e.PathFailureMap) & (1u << p)) path_connector(reply, e, p);

  reply[IDP_EVEN_MORE_FLAGS] = EMF_ALWAYS;
  if (!dr.drive_present) {
    L->status = BMIC_STATUS_NOTHING;
    if (e.DeviceType == TYPE_EXPANDER) return;
  }

  put_le16(reply + IDP_BLOCK_SIZE,
           dr.block_size > 0xFFFF ? 0xFFFF : static_cast<u16>(dr.block_size));
  put_le32(reply + IDP_BLOCKS,
           dr.blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(dr.blocks));
  put_le32(reply + IDP_CONSTANT, CONSTANT_10000);
  reply[IDP_INQUIRY_SUPPORT] = dr.inquiry_data[INQ_SUPPORT_BYTE];
  reply[IDP_OWN_MAKER] = dr.veltra_drive;
  // The configuration record keeps no per-drive failure reason yet: the drive record's.
  reply[IDP_LAST_FAILURE] = dr.init_failure_reason;
  u8 more = 0;
  if (dr.smart_supported & SMART_SUPPORTED) more |= MF_SMART;
  if (e.External) more |= MF_EXTERNAL;
  if (configured(d)) more |= MF_CONFIGURED;
  if (spared(d)) more |= MF_SPARE;
  if (dr.write_cache_was_enabled) more |= MF_WCE_WAS;
  reply[IDP_MORE_FLAGS] = more;
  u8 yet = 0;
  if (e.NumPhys < 2) yet |= YMF_FEW_PHYS;
  if (dr.write_cache_is_enabled) yet |= YMF_WCE;
  if (dr.write_cache_changeable) yet |= YMF_WCE_CHANGEABLE;
  reply[IDP_YET_MORE_FLAGS] = yet;
  if (dr.overheated) reply[IDP_EVEN_MORE_FLAGS] |= EMF_OVERHEATED;

  u16 extra = 0;
  if (dr.previously_overheated) extra |= XF_PREV_OVERHEATED;
  if (dr.bad_drive_fw_flags & DRIVE_FW_UPDATE_NEEDED) {
    extra |= XF_FW_FIX;
    bool earlier = false;
    for (u32 o = 0; o < d && !earlier; ++o)
      earlier = present_or_sanitizing(o) &&
                (drive_params[o].bad_drive_fw_flags & DRIVE_FW_UPDATE_NEEDED) &&
                std::memcmp(drive_params[o].inquiry_data + hw::SCSI_INQ_PRODUCT,
                            dr.inquiry_data + hw::SCSI_INQ_PRODUCT, 16) == 0;
    if (!earlier) extra |= XF_FIRST_OF_MODEL;
  }
  if (dr.offline) extra |= XF_OFFLINE;
  if (dr.offline == 0x80) extra |= XF_OFFLINE_80;
  if (dr.rpm == DRIVE_RPM_SSD) extra |= XF_SSD;
  if (spin_state(dr) == DRIVE_SPUN_DOWN) extra |= XF_SPUN_DOWN;
  if (dr.ssd_gas_gauge_flags & 0x02) extra |= 0x0200;
  if (dr.ssd_gas_gauge_flags & 0x01) extra |= 0x0400;
  if (dr.support_flags & 0x03) extra |= XF_SUPPORT_03;
  if (dr.support_flags & DRIVE_SUPPORT_0X20) extra |= XF_SUPPORT_20;
  put_le16(reply + IDP_EXTRA_FLAGS, extra);

  put_le32(reply + IDP_RPM, dr.rpm);
  put_le64(reply + IDP_TOTAL_BLOCKS, dr.blocks);
  put_le64(reply + IDP_RESERVED_START, dr.metadata_start + RESERVED_AREA_SKIP);
  put_le32(reply + IDP_CONSTANT_2A4, CONSTANT_2A4);

  reply[IDP_TEMPERATURE] = dr.drive_present ? dr.current_temp : DRIVE_TEMP_NOT_AVAILABLE;
  reply[IDP_THRESHOLD_TEMP] = dr.threshold_temp;
  reply[IDP_MAX_TEMP] = dr.max_temp;
  reply[IDP_BLOCK_SHIFT] = dr.physical_block_size_shift_factor;
  put_le16(reply + IDP_QDEPTH, dr.bmic_qdepth_limit);
  put_le16(reply + IDP_POWER_ON_HOURS, dr.power_on_hours);
  put_le16(reply + IDP_SSD_USED, dr.ssd_percentage_used);
  if (present) {
    reply[IDP_PRESENT_MARK] = PRESENT_MARK;
    reply[IDP_CARRIER] = dr.authentic_qx_dovetail_carrier;
    if (dr.authentic_qx_dovetail_carrier == 1) {
      reply[IDP_CARRIER_FW] = dr.dt_fw_version;
      reply[IDP_CARRIER_BOOT_FW] = dr.dt_bootloader_fw_version;
    }
  }
  reply[IDP_SANITIZE_SUPPORT] = dr.sanitize_capabilities;
  std::memcpy(reply + IDP_KEY_NAME, dr.drive_key_name, DRIVE_KEY_NAME_SIZE);
  u32 control = 0;
  if (present && !is_device_raid_mode(d)) control |= CONTROL_NOT_RAID;
  if (dr.support_flags & 0x080) control |= 0x08;
  if (dr.support_flags & 0x100) control |= 0x10;
  if (dr.support_flags & 0x200) control |= 0x20;
  if (dr.support_flags & 0x400) control |= 0x40;
  put_le32(reply + IDP_CONTROL_BITS, control);
  set_device_connector_info(d, reply + IDP_CONNECTOR_INFO);
}

// A rebuild is asked for, or some unit waits in NEEDS_REBUILD for one to take it up.
bool rebuild_wanted() {
  if (__atomic_load_n(&rebuild_needed, __ATOMIC_RELAXED)) return true;
  for (u32 u = 0; u < RIS_UNITS; ++u)
    if (ris_unit_volume_state(u) == VOLUME_STATE_NEEDS_REBUILD) return true;
  return false;
}

}  // namespace

u32 bmic_identify_controller(logical_request* L) {
  u8 reply[BMIC_ID_CTLR_SIZE] = {};
  const bool all_hba = ctrlr_is_all_hba();
  const ris_record* ris = global_ris;
  put_le32(reply + IDC_REPLY_SIZE, BMIC_ID_CTLR_SIZE);
  put_blank_padded(reply + IDC_VENDOR, board_vendor_id(), VENDOR_SIZE);
  put_blank_padded(reply + IDC_PRODUCT, board_product_id(), PRODUCT_SIZE);
  put_text(reply + IDC_COMPILE_DATE, fw_build_date, COMPILE_DATE_SIZE);
  reply[IDC_COMPILE_DATE + COMPILE_DATE_SIZE] = ' ';
  put_text(reply + IDC_COMPILE_TIME, fw_build_time, COMPILE_TIME_SIZE);
  reply[IDC_CONTROLLER_MODE] = all_hba               ? CONTROLLER_MODE_HBA
                               : ctrlr_is_all_raid() ? CONTROLLER_MODE_RAID
                                                     : CONTROLLER_MODE_MIXED;
  const u8 volumes = ris ? ris->bytes[RIS_LOGICAL_UNIT_COUNT] : 0;
  reply[IDC_LOGICAL_COUNT] = volumes;
  const u32 signature = ris       ? zbytes::le32(ris->bytes + RIS_CONFIGURATION_SIGNATURE)
                        : all_hba ? 0
                                  : lnv_global_config_sig();
  put_le32(reply + IDC_SIGNATURE, signature);
  const u8 lockup = last_lockup_saved;
  reply[IDC_LAST_LOCKUP] = lockup;
  reply[IDC_PCI_SLOT] = lnv_at(lnv::pci)[0];
  put_le16(reply + IDC_BUILD, fw_build_num);
  put_text(reply + IDC_FW_VERSION, fw_version_string, 4);
  reply[IDC_RUNNING_IMAGE] = fw_running_image() == 'B' ? 1 : 0;

  hal_bridge_info b{};
  HAL_API_Bridge_GetInfo(&b);
  reply[IDC_PCI_REVISION] = b.revision;
  put_le32(reply + IDC_PCI_SUBSYSTEM,
           b.subsystem_vendor_id | (static_cast<u32>(b.subsystem_id) << 16));
  reply[IDC_PCI_PARITY] = (b.command & PCI_COMMAND_PARITY) ? PCI_PARITY_REPORTED : 0;
  reply[IDC_LINK_SPEED] = static_cast<u8>(b.link_status & 0xF);
  reply[IDC_LINK_SPEED + 1] = static_cast<u8>((b.link_status >> 4) & 0x3F);

  reply[IDC_HW_REVISION] = static_cast<u8>('A' + asic_version);
  reply[IDC_CPLD_REVISION] = CPLD_REVISION;
  reply[IDC_CTLR_FLAGS] = CTLR_FLAGS_ALWAYS;
  const bool rebuilding = load_relaxed(RunFlags.rebuild_in_progress);
  reply[IDC_EXPANSION] = static_cast<u8>(bkgnd_host.expand_disable_code() |
                                         (rebuilding ? EXPANSION_REBUILD_RUNNING : 0));
  u8 enclosures = 0;
  for (const SAS_ENCLOSURE_DATA& box : sas_enclosure) enclosures += box.present ? 1 : 0;
  reply[IDC_ENCLOSURES] = enclosures;
  reply[IDC_PAL_ROOTS] = static_cast<u8>(PALMGR.PALRootCount);

  u8 expanders = 0;
  for (u32 g = 0; g < DRIVE_PARAMS_COUNT / DRIVES_PER_GROUP; ++g) {
    u16 present = 0, external = 0, non_disk = 0;
    for (u32 n = 0; n < DRIVES_PER_GROUP; ++n) {
      const u32 d = g * DRIVES_PER_GROUP + n;
      const pal_device_info* e = pal_entry(d);
      if (present_or_sanitizing(d)) {
        present |= static_cast<u16>(1u << n);
        if (e && e->External) external |= static_cast<u16>(1u << n);
      } else if (drive_params[d].non_disk_device_present) {
        non_disk |= static_cast<u16>(1u << n);
        if (e && e->DeviceType == TYPE_EXPANDER) ++expanders;
      }
    }
    for (u32 at : {IDC_PRESENT_MAP, IDC_EXT_PRESENT_MAP}) put_le16(reply + at + 2 * g, present);
    for (u32 at : {IDC_EXTERNAL_MAP, IDC_EXT_EXTERNAL_MAP}) put_le16(reply + at + 2 * g, external);
    for (u32 at : {IDC_NON_DISK_MAP, IDC_EXT_NON_DISK_MAP}) put_le16(reply + at + 2 * g, non_disk);
  }
  reply[IDC_EXPANDERS] = expanders;

  put_le32(reply + IDC_DRIVE_LIMIT, 0xFFFF);
  put_le32(reply + IDC_TICKS, OS_time_get());
  u16 activity = bkgnd_host.background_activity();
  if (rebuild_wanted()) activity |= ACTIVITY_REBUILD_NEEDED;
  if (rebuilding) activity |= ACTIVITY_REBUILD_RUNNING;
  if (load_relaxed(IoPathVars.expand_needed)) activity |= ACTIVITY_EXPAND_NEEDED;
  if (load_relaxed(IoPathVars.expand_running)) activity |= ACTIVITY_EXPAND_RUNNING;
  if (load_relaxed(RunFlags.pms_running)) activity |= ACTIVITY_PMS_RUNNING;
  put_le16(reply + IDC_ACTIVITY, activity);
  reply[IDC_FEATURE_BYTES + 3] = static_cast<u8>(sw_raid_feature_flags);
  reply[IDC_FEATURE_BYTES + 4] = static_cast<u8>(sw_raid_feature_flags >> 8);

  u32 yet_more = YET_MORE_ALWAYS | path_flags();
  if (lockup) yet_more |= YET_MORE_LOCKUP;
  if (board_is_dual_domain_capable()) yet_more |= YET_MORE_DUAL_DOMAIN;
  if (board_get_external_connector_count()) yet_more |= YET_MORE_EXTERNAL;
  yet_more += YET_MORE_BASE;
  if (all_hba) yet_more |= YET_MORE_HBA;
  put_le32(reply + IDC_YET_MORE_CTLR_FLAGS, yet_more);
  put_le32(reply + IDC_CAPABILITIES, CAPABILITIES_BASE + (all_hba ? 0 : CAPABILITIES_RAID));

  reply[IDC_MORE_CTLR_FLAGS] = all_hba ? 0xE0 : 0xE8;
  if (!all_hba) {
    std::memcpy(reply + IDC_COMPAT_TEXT, "0202", 4);
    put_le16(reply + 152, 10);
    put_le16(reply + 154, volumes);
    put_le16(reply + 158, 32);
    put_le16(reply + 228, 0xFFFF);
    put_le16(reply + 230, 1024);
    put_le16(reply + 232, 2048);
  }
  put_le16(reply + 156, 32);
  put_le16(reply + IDC_EXT_MAP_OFFSETS, IDC_EXT_PRESENT_MAP);
  put_le16(reply + IDC_EXT_MAP_OFFSETS + 2, IDC_EXT_EXTERNAL_MAP);
  put_le16(reply + IDC_EXT_MAP_OFFSETS + 4, IDC_EXT_NON_DISK_MAP);
  reply[236] = 4;
  put_le32(reply + 240, IDC_EXT_PRESENT_MAP);
  put_le32(reply + IDC_PARITY_STRIPE_LIMIT,
           get_max_safe_parity_stripe_blocks() >> PARITY_STRIPE_LIMIT_SHIFT);
  put_le32(
      reply + IDC_MORE_CAPABILITIES,
      MORE_CAPABILITIES | (board_supports_right_phy_ena_dis() ? MORE_CAPABILITIES_RIGHT_PHYS : 0));
  if (const u8* part = get_board_part_number())
    put_text(reply + IDC_PART_NUMBER, reinterpret_cast<const char*>(part), PART_NUMBER_SIZE);
  bmic_send_reply(L, reply, sizeof reply);
  return 1;
}

u32 bmic_identify_physical_drive(logical_request* L) {
  const u32 d = extract_drive_from_block(L);
  if (d >= DRIVE_PARAMS_COUNT) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  u8 reply[BMIC_ID_PHYS_DRIVE_SIZE] = {};
  fill_phys_drive(reply, d, L);
  bmic_send_reply(L, reply, sizeof reply);
  return 1;
}
