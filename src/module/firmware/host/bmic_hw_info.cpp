// SENSE_BUS_PARAMS (0x65) and SENSE_SUBSYS (0x66): one box (what older controllers called a bus)
// and the controller board, as host tools read them. Both are built from the records the
// hardware layers keep; a field whose owner keeps nothing yet stays zero.
#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/bmic.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "interface/byteorder.h"

using zbytes::put_be64;
using zbytes::put_le16;
using zbytes::put_le32;

namespace {

// ---- SENSE_BUS_PARAMS reply ------------------------------------------------------------------
namespace sbp {
constexpr u32 SIZE = 1286;
constexpr u32 BOXES = 16;
constexpr u32 bay_counters = 41;  // u16[32] at odd offsets
constexpr u32 BAY_COUNTERS = 32;
constexpr u32 box_on_port = 105;
constexpr u32 status = 128;  // u16
constexpr u32 bridge_revision = 130;
constexpr u32 bridge_ids = 196;  // u32: device id << 16 | vendor id
constexpr u32 connector = 214;   // 2 characters
constexpr u32 map_a = 216, map_b = 232, map_c = 248;
[[maybe_unused]] constexpr u32 box_flags = 265;
constexpr u32 bay_count = 266;
constexpr u32 num_expanders = 267;
constexpr u32 protocol = 325;
constexpr u32 exp_dev_index = 373;  // u16[16] at odd offsets
constexpr u32 EXPANDERS = 16;
constexpr u32 map_a_offset = 405, map_b_offset = 407, map_c_offset = 409;
constexpr u32 version = 411;
constexpr u32 length = 412;            // u32
constexpr u32 path_entry_size = 418;   // u16
constexpr u32 all_bay_counters = 486;  // u16[256]
constexpr u32 ALL_BAY_COUNTERS = 256;
constexpr u32 io_module_err_map = 1058;
constexpr u32 exp_err_info = 1062;  // 8 bytes per entry, present modules in turn
constexpr u32 map_a_copy = 1274, map_b_copy = 1278, map_c_copy = 1282;
constexpr u32 map_copy_482 = 482;
static_assert(exp_dev_index + 2 * EXPANDERS == map_a_offset);
static_assert(all_bay_counters + 2 * ALL_BAY_COUNTERS <= io_module_err_map);
static_assert(map_c_copy + 4 == SIZE);
constexpr u16 STATUS_EXTERNAL = 1u << 0, STATUS_INTERNAL = 1u << 1,
              STATUS_NO_ENCLOSURE_DEVICE = 1u << 15;
constexpr u8 PATH_ENTRY_SIZE = 32;
constexpr u8 VERSION = 2;
[[maybe_unused]] constexpr u8 PROTOCOL_SES = 3;
}  // namespace sbp

// Box flag bits and the status bits they become.
struct flag_bit {
  u16 box_flag;
  u16 status_bit;
};
constexpr flag_bit box_status_bits[] = {{0x10, 1u << 8},   {0x20, 1u << 9},    {0x80, 1u << 10},
                                        {0x400, 1u << 12}, {0x1000, 1u << 13}, {0x800, 1u << 14}};

void put_connector(u8* at, const char* name) {
  // The short name follows the "P" of the full name.
  at[0] = static_cast<u8>(name[1]);
  at[1] = static_cast<u8>(name[2]);
}

void put_three_maps(u8* r, u32 a, u32 b) {
  put_le32(r + sbp::map_a, a);
  put_le32(r + sbp::map_b, b);
  put_le32(r + sbp::map_c, b);
  put_le32(r + sbp::map_a_copy, a);
  put_le32(r + sbp::map_b_copy, b);
  put_le32(r + sbp::map_c_copy, b);
}

void build_bus_parameters(u32 box, u8* r) {
  const SAS_ENCLOSURE_DATA& e = sas_enclosure[box];
  put_le32(r + sbp::length, sbp::SIZE);
  put_le32(r + sbp::map_copy_482, sbp::map_a_copy);
  put_le16(r + sbp::path_entry_size, sbp::PATH_ENTRY_SIZE);
  put_connector(r + sbp::connector, e.connector_name);
  r[sbp::box_on_port] = e.box_on_port;
  if (!e.present) {
    put_le16(r + sbp::status, sbp::STATUS_NO_ENCLOSURE_DEVICE);
    return;
  }
  u16 status = e.external ? sbp::STATUS_EXTERNAL : sbp::STATUS_INTERNAL;
  for (const flag_bit& f : box_status_bits)
    if (e.flags & f.box_flag) status |= f.status_bit;
  // Only an enclosure processor's box has an enclosure device, and none is kept yet.
  status |= sbp::STATUS_NO_ENCLOSURE_DEVICE;
  put_le16(r + sbp::status, status);
  hal_bridge_info bridge{};
  HAL_API_Bridge_GetInfo(&bridge);
  r[sbp::bridge_revision] = bridge.revision;
  put_le32(r + sbp::bridge_ids, (u32{bridge.device_id} << 16) | bridge.vendor_id);

  const sas_enclosure_bays& bays = sas_enclosure_hot_plug[box];
  const u32 bay_count = bays.num_bays;
  r[sbp::bay_count] = static_cast<u8>(bay_count);
  if (bays.bay_insertions)
    for (u32 b = 0; b < bay_count && b < sbp::ALL_BAY_COUNTERS; ++b) {
      if (b < sbp::BAY_COUNTERS) put_le16(r + sbp::bay_counters + 2 * b, bays.bay_insertions[b]);
      put_le16(r + sbp::all_bay_counters + 2 * b, bays.bay_insertions[b]);
    }
  u32 map_a = 0, map_b = 0;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d)
    if (drive_params[d].drive_present && drive_params[d].box_index == box) map_a |= 1u << d;
  for (u32 b = e.first_bay_index; b < e.first_bay_index + bay_count && b < BOARD_PHY_BITS; ++b)
    map_b |= 1u << b;
  put_three_maps(r, map_a, map_b);
  r[sbp::num_expanders] = e.num_expanders;
  r[sbp::protocol] = e.protocol;
  if (e.num_expanders)
    for (u32 x = 0; x < sbp::EXPANDERS; ++x)
      put_le16(r + sbp::exp_dev_index + 2 * x, e.exp_dev_index[x]);
  put_le16(r + sbp::map_a_offset, sbp::map_a_copy);
  put_le16(r + sbp::map_b_offset, sbp::map_b_copy);
  put_le16(r + sbp::map_c_offset, sbp::map_c_copy);
  r[sbp::version] = sbp::VERSION;
  put_le32(r + sbp::io_module_err_map, e.io_module_err_map);
  u32 at = sbp::exp_err_info;
  for (u32 m = 0; m < 2 && m < bays.num_io_modules; ++m)
    for (const sas_exp_err_info& x : e.io_module[m].exp_err_info) {
      put_le32(r + at, x.index);
      put_le32(r + at + 4, x.flags);
      at += 8;
    }
}

// ---- SENSE_SUBSYS reply ----------------------------------------------------------------------
namespace ssi {
constexpr u32 SIZE = 1712;
constexpr u32 pcie_ssc = 1;
constexpr u32 host_serial = 4;    // 16 bytes
constexpr u32 board_wwid = 36;    // 8 bytes
constexpr u32 board_serial = 44;  // 15 bytes
constexpr u32 cache_serial = 76;  // 15 bytes
constexpr u32 boot_loader_revision = 206;
constexpr u32 PLATFORM_BYTES = 4;  // 206..209: 255 each in this system
constexpr u32 internal_count = 492, external_count = 493;
constexpr u32 internal_phy_maps = 496, external_phy_maps = 592;  // 12 bytes each
constexpr u32 PHY_MAP_ENTRY = 12;
constexpr u32 length = 704;  // u32, in the first internal connector entry's bytes 0..3
constexpr u32 internal_sas = 704, external_sas = 960;  // 32 bytes each
constexpr u32 SAS_ENTRY = 32;
constexpr u32 SAS_ADDRESS_AT = 4, CONNECTOR_ID_AT = 12, CONNECTOR_MODE_AT = 13;
constexpr u32 temperature = 1220;
constexpr u32 pl_revision = 1224, pl_option_rom_revision = 1240;  // 16 bytes each
constexpr u32 total_power = 1580;
constexpr u32 internal_names = 1584, external_names = 1648;  // 8 bytes each
constexpr u32 CONNECTORS = BOARD_CONNECTORS_MAX;
static_assert(internal_phy_maps + CONNECTORS * PHY_MAP_ENTRY == external_phy_maps);
static_assert(internal_sas + CONNECTORS * SAS_ENTRY == external_sas);
static_assert(external_sas + CONNECTORS * SAS_ENTRY <= temperature);
static_assert(internal_names + CONNECTORS * BOARD_CONNECTOR_NAME_SIZE == external_names);
static_assert(external_names + CONNECTORS * BOARD_CONNECTOR_NAME_SIZE == SIZE);
constexpr u8 MODE_INVALID = 3;
constexpr u32 NO_POWER_SENSOR = 0xFFFFFFFFu;
}  // namespace ssi

void put_connectors(u8* r, u8 external, u32 count, u64 wwid) {
  const u32 phy_maps = external ? ssi::external_phy_maps : ssi::internal_phy_maps;
  const u32 sas = external ? ssi::external_sas : ssi::internal_sas;
  const u32 names = external ? ssi::external_names : ssi::internal_names;
  for (u32 i = 0; i < count; ++i) {
    const board_connector* c = board_get_connector_name(i, external);
    if (!c) continue;
    u8* m = r + phy_maps + ssi::PHY_MAP_ENTRY * i;
    zbytes::put_le64(m, c->l_phy_map);
    put_connector(m + 8, c->name);
    u8* s = r + sas + ssi::SAS_ENTRY * i;
    if (c->l_phy_map)
      put_be64(s + ssi::SAS_ADDRESS_AT, wwid + static_cast<u64>(__builtin_ctz(c->l_phy_map)));
    const u8 id = connector_number_to_id(static_cast<u8>(i), external);
    s[ssi::CONNECTOR_ID_AT] = id;
    const u32 mode = get_connector_mode(id);
    s[ssi::CONNECTOR_MODE_AT] = mode <= CTRLR_MODE_HBA ? static_cast<u8>(mode) : ssi::MODE_INVALID;
    std::memcpy(r + names + BOARD_CONNECTOR_NAME_SIZE * i, c->name, BOARD_CONNECTOR_NAME_SIZE);
  }
}

void build_subsystem_info(u8* r) {
  r[ssi::pcie_ssc] = board_get_pcie_ssc_requirements();
  std::memcpy(r + ssi::host_serial, lnv_at(lnv::host_serial_number), lnv::HOST_SERIAL_SIZE);
  u64 wwid = 0;
  if (const mfg_data* w = get_board_wwid()) {
    std::memcpy(r + ssi::board_wwid, w->bytes + mfg::wwid, MFG_WWID_SIZE);
    wwid = zbytes::be64(w->bytes + mfg::wwid);
  }
  if (const u8* s = get_board_serial_number())
    std::memcpy(r + ssi::board_serial, s, MFG_SERIAL_SIZE);
  if (const u8* s = get_cache_serial_number())
    std::memcpy(r + ssi::cache_serial, s, MFG_SERIAL_SIZE);
  std::memset(r + ssi::boot_loader_revision, 0xFF, ssi::PLATFORM_BYTES);
  // The board record holds at most eight connectors a side.
  const u32 internal = std::min<u32>(board_get_internal_connector_count(), ssi::CONNECTORS);
  const u32 external = std::min<u32>(board_get_external_connector_count(), ssi::CONNECTORS);
  r[ssi::internal_count] = static_cast<u8>(internal);
  r[ssi::external_count] = static_cast<u8>(external);
  put_connectors(r, 0, internal, wwid);
  put_connectors(r, 1, external, wwid);
  put_le32(r + ssi::length, ssi::SIZE);  // over bytes 0..3 of the first internal entry
  if (const pal_root* root = pal_root_at(0)) {
    std::memcpy(r + ssi::pl_revision, root->PLRev, sizeof root->PLRev);
    std::memcpy(r + ssi::pl_option_rom_revision, root->PLOptionRomRev, sizeof root->PLOptionRomRev);
  }
  s32 power = 0;
  put_le32(r + ssi::total_power, board_total_power(&power) < 0 || power < 0
                                     ? ssi::NO_POWER_SENSOR
                                     : static_cast<u32>(power));
}

}  // namespace

u32 bmic_sense_bus_parameters(logical_request* L) {
  const u32 box = static_cast<u32>(L->block & 0xFF);
  if (box >= sbp::BOXES) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  u8 r[sbp::SIZE] = {};
  build_bus_parameters(box, r);
  bmic_send_reply(L, r, sbp::SIZE);
  return 1;
}

u32 bmic_sense_subsystem_info(logical_request* L) {
  u8 r[ssi::SIZE] = {};
  build_subsystem_info(r);
  bmic_send_reply(L, r, ssi::SIZE);
  return 1;
}
