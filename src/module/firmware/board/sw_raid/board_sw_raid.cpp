// Board identification and the variants of the two platforms, as data: the nine identities come
// from the shared id table; each variant is a row naming its model, map and operations.
#include "firmware/board/sw_raid/board_sw_raid.h"

#include <array>
#include <string_view>

#include "firmware/board/board_config.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/runtime/print.h"
#include "hw/i2c_addresses.h"
#include "hw/pci_ids.h"

u32 g_sw_raid_arch = SW_RAID_ARCH_UNKNOWN;

namespace {

using hw::board_class;
using hw::board_platform;
using hw::BOOTSTRAP_BOOTLOADER_SIZE;
using hw::BOOTSTRAP_PLATFORM_IMAGE_SIZE;

constexpr u8 DEFAULT_MIN_LINK_RATE = 8;   // 1.5 Gb/s
constexpr u8 DEFAULT_MAX_LINK_RATE = 10;  // 6 Gb/s
constexpr u8 DEFAULT_PCIE_SSC = 2;
constexpr u32 TOLVAN_RESTRICTIONS = 3;
constexpr u32 WEXIL_RESTRICTIONS = 0;
constexpr u32 UNKNOWN_BOARD_BP_PRESENCE = 3;
constexpr std::string_view VENDOR_TEXT = "QX";
constexpr std::string_view UNKNOWN_PRODUCT_TEXT = "SW RAID";

const hw::board_identity* identity(u32 id) { return hw::find_board_identity(id); }

bool is(u32 id, board_platform p, board_class c) {
  const hw::board_identity* b = identity(id);
  return b && b->platform == p && b->cls == c;
}

bool is_platform(u32 id, board_platform p) {
  const hw::board_identity* b = identity(id);
  return b && b->platform == p;
}

void set_text(char* field, u32 size, std::string_view text) {
  for (u32 i = 0; i + 1 < size; ++i) field[i] = i < text.size() ? text[i] : ' ';
  field[size - 1] = '\0';
}

// ---- phy-to-connector maps ----------------------------------------------------------------------

constexpr phy_to_connector_map pch_phy_to_connector_map = make_phy_to_connector_map<6>(
    2, {{{"1I", 0x01}, {"2I", 0x02}, {"3I", 0x04}, {"4I", 0x08}, {"5I", 0x10}, {"6I", 0x20}}});
constexpr phy_to_connector_map lsi_embedded_phy_to_connector_map =
    make_phy_to_connector_map<2>(2, {{{"1I", 0x0F}, {"2I", 0xF0}}});
constexpr phy_to_connector_map lsi_blade_phy_to_connector_map =
    make_phy_to_connector_map<1>(1, {{{"1I", 0x0F}}});
constexpr phy_to_connector_map wexil_6_4_phy_to_connector_map =
    make_phy_to_connector_map<4>(3, {{{"1I", 0x0F}, {"2I", 0xF0}, {"3I", 0x100}, {"4I", 0x200}}});
constexpr phy_to_connector_map wexil_8_0_phy_to_connector_map =
    make_phy_to_connector_map<2>(2, {{{"1I", 0x0F}, {"2I", 0xF0}}});
// Both counts 0: the slots beyond the counts hold sample entries that the parser ignores.
constexpr phy_to_connector_map empty_phy_to_connector_map = [] {
  phy_to_connector_map m = make_phy_to_connector_map<1>(0, {{{"1I", 0x0F}}});
  m[PCM_INTERNAL_COUNT] = 0;
  return m;
}();
static_assert(wexil_6_4_phy_to_connector_map[PCM_INTERNAL_MASKS + 12 + 1] == 0x02);

void init_pch(board_info* r) { parse_phy_to_connector_map(r, pch_phy_to_connector_map.data()); }
void init_lsi_embedded(board_info* r) {
  parse_phy_to_connector_map(r, lsi_embedded_phy_to_connector_map.data());
}
void init_lsi_blade(board_info* r) {
  parse_phy_to_connector_map(r, lsi_blade_phy_to_connector_map.data());
}
void init_6_4_virt(board_info* r) {
  parse_phy_to_connector_map(r, wexil_6_4_phy_to_connector_map.data());
}
void init_8_0_virt(board_info* r) {
  parse_phy_to_connector_map(r, wexil_8_0_phy_to_connector_map.data());
}
void board_init_sw_raid(board_info*) {}

// ---- variant operations
// ---------------------------------------------------------------------------

u32 start_tolvan(board_info* r) { return cache_module_start(r); }
u32 start_wexil(board_info* r) { return cache_module_start(r); }
u32 tolvan_set_marketing_restrictions(u32) { return TOLVAN_RESTRICTIONS; }
u32 wexil_set_marketing_restrictions(u32) { return WEXIL_RESTRICTIONS; }
u32 tolvan_get_internal_bp_presence_map() { return 3; }
u32 wexil_get_internal_bp_presence_map_3_busses() { return 7; }
u32 wexil_get_internal_bp_presence_map_2_busses() { return 3; }
u32 wexil_get_internal_bp_presence_map_none() { return 0; }
u32 sw_raid_get_internal_bp_presence_map() { return UNKNOWN_BOARD_BP_PRESENCE; }
void tolvan_set_dt_bus_nums_lsi(u8* b, u8* n) { sw_raid_fill_bus_nums(b, n, 4, 2); }
void tolvan_set_dt_bus_nums_vossel(u8* b, u8* n) { sw_raid_fill_bus_nums(b, n, 5, 2); }
void wexil_set_dt_bus_nums_6_4_virt(u8* b, u8* n) { sw_raid_fill_bus_nums(b, n, 5, 3); }
void wexil_set_dt_bus_nums_8_0_virt(u8* b, u8* n) { sw_raid_fill_bus_nums(b, n, 5, 2); }
void wexil_set_dt_bus_nums_none(u8* b, u8* n) { sw_raid_fill_bus_nums(b, n, 5, 0); }
u8 sw_raid_is_sig_group_internal(u8) { return 1; }
u32 sw_raid_get_external_cable_presence_map() { return 0; }

// One variant: what it installs in the record.
struct variant {
  std::string_view model;
  u32 (*bp_presence)();
  void (*bus_nums)(u8*, u8*);
  void (*phy_map_init)(board_info*);
};

void install(board_info* r, const variant& v) {
  set_text(r->cfg.product, BOARD_PRODUCT_TEXT_SIZE, v.model);
  r->ops.internal_bp_presence_map = v.bp_presence;
  r->ops.set_carrier_bus_nums = v.bus_nums;
  r->ops.phy_map_init = v.phy_map_init;
}

void install_platform(board_info* r, u32 (*start)(board_info*), u32 (*restrictions)(u32),
                      const nv_device_params* (*nv)(u32)) {
  r->ops.start = start;
  r->ops.set_restrictions = restrictions;
  r->ops.get_nv_params = nv;
}

// tolvan: chosen by the board's id.
struct tolvan_row {
  u32 board_id;
  variant v;
};
constexpr variant TOLVAN_LSI_EMBEDDED{hw::BOARD_MODEL_TARNB, tolvan_get_internal_bp_presence_map,
                                      tolvan_set_dt_bus_nums_lsi, init_lsi_embedded};
constexpr variant TOLVAN_LSI_BLADE{hw::BOARD_MODEL_TARNB, tolvan_get_internal_bp_presence_map,
                                   tolvan_set_dt_bus_nums_lsi, init_lsi_blade};
constexpr variant TOLVAN_AHCI{hw::BOARD_MODEL_TARNA, tolvan_get_internal_bp_presence_map,
                              tolvan_set_dt_bus_nums_vossel, init_pch};
constexpr std::array<tolvan_row, 5> tolvan_variants{{
    {hw::BOARD_ID_TOLVAN_LSI_EMBEDDED, TOLVAN_LSI_EMBEDDED},
    {hw::BOARD_ID_TOLVAN_LSI_BLADE, TOLVAN_LSI_BLADE},
    {hw::BOARD_ID_TOLVAN_AHCI_1, TOLVAN_AHCI},
    {hw::BOARD_ID_TOLVAN_AHCI_2, TOLVAN_AHCI},
    {hw::BOARD_ID_TOLVAN_AHCI_3, TOLVAN_AHCI},
}};

// wexil: chosen by the architecture.
struct wexil_row {
  u32 arch;
  variant v;
};
constexpr std::array<wexil_row, 2> wexil_variants{{
    {SW_RAID_ARCH_6_4_SPLIT,
     {hw::BOARD_MODEL_TARNC, wexil_get_internal_bp_presence_map_3_busses,
      wexil_set_dt_bus_nums_6_4_virt, init_6_4_virt}},
    {SW_RAID_ARCH_8_0_SPLIT,
     {hw::BOARD_MODEL_TARNC, wexil_get_internal_bp_presence_map_2_busses,
      wexil_set_dt_bus_nums_8_0_virt, init_8_0_virt}},
}};
// A stand-alone wexil 6-port function in any other architecture.
constexpr variant WEXIL_6_SINGLE{hw::BOARD_MODEL_TARNC_6, wexil_get_internal_bp_presence_map_none,
                                 wexil_set_dt_bus_nums_none, init_6_4_virt};

// ---- NV devices
// ---------------------------------------------------------------------------------------

constexpr nv_device_params nv_row(u32 handle, u8 address, u8 address_width, u32 page, u32 size,
                                  u32 timeout, bool enabled) {
  nv_device_params p{};
  p.device_type = NV_DEVICE_TYPE_EEPROM;
  const bool fitted = address != I2C_NOT_FITTED;
  p.access = {fitted ? u8{0} : I2C_NOT_FITTED, address, address_width, 1, timeout, size};
  p.page_size = page;
  p.data_offset = 0;
  p.bus_index = 0;
  p.cli_access_permitted = 1;
  p.enabled = enabled ? 1 : 0;
  p.handle = handle;
  return p;
}

constexpr u8 ABSENT = I2C_NOT_FITTED;
#define SW_RAID_NV_TABLE                                                                           \
  {                                                                                                \
    nv_row(NV_HANDLE_BOOTSTRAP, 0xAC, 2, 32, 8192, 1000, true),                                    \
        nv_row(NV_HANDLE_MANUFACTURING, ABSENT, 1, 8, 256, 1000, false),                           \
        nv_row(NV_HANDLE_CACHE_NVRAM, 0xA8, 1, 8, 256, 1000, true),                                \
        nv_row(NV_HANDLE_SPD, 0xAA, 1, 8, 256, 50, true), nv_row(5, ABSENT, 1, 1, 32, 750, false), \
        nv_row(6, ABSENT, 1, 1, 32, 750, false),                                                   \
        nv_row(NV_HANDLE_LOCAL_NVRAM, 0xA4, 2, 32, 8192, 1000, true),                              \
        nv_row(NV_HANDLE_CACHE_PIC, 0xA6, 1, 32, 64, 5000, true),                                  \
        nv_row(9, 0x5C, 1, 8, 256, 1000, true), nv_row(10, 0x7C, 1, 8, 256, 1000, true),           \
        nv_row(11, 0x9A, 1, 1, 256, 1000, true), nv_row(12, 0xE0, 1, 1, 1, 1000, true)             \
  }

const nv_device_params* find_nv(const nv_device_params* table, u32 handle) {
  for (u32 i = 0; i < SW_RAID_NV_DEVICES; ++i)
    if (table[i].handle == handle && table[i].enabled) return &table[i];
  return nullptr;
}

// The architecture of the virtual board, from the secondary adapters the resource record lists.
u32 virtual_board_architecture() {
  bool six = false, four = false, eight = false;
  const u32 n = raid_resource_inf.secondary_adapter_count < SW_RAID_SECONDARY_EXAMINED
                    ? raid_resource_inf.secondary_adapter_count
                    : SW_RAID_SECONDARY_EXAMINED;
  for (u32 i = 0; i < n; ++i) {
    const u32 id = static_cast<u32>(raid_resource_inf.secondary_adapter_ids[i]);
    if (this_board_is_6_port_ahci(id)) six = true;
    if (this_board_is_wexil_4_port_ahci(id)) four = true;
    if (this_board_is_wexil_8_port_ahci(id)) eight = true;
  }
  if (six && four) return SW_RAID_ARCH_6_4_SPLIT;
  if (eight) return SW_RAID_ARCH_8_0_SPLIT;
  return SW_RAID_ARCH_UNKNOWN;
}

}  // namespace

const nv_device_params tolvan_i2c_localnvram_devices[SW_RAID_NV_DEVICES] = SW_RAID_NV_TABLE;
const nv_device_params wexil_i2c_localnvram_devices[SW_RAID_NV_DEVICES] = SW_RAID_NV_TABLE;
#undef SW_RAID_NV_TABLE

const nv_device_params* tolvan_get_nv_params(u32 handle) {
  return find_nv(tolvan_i2c_localnvram_devices, handle);
}
const nv_device_params* wexil_get_nv_params(u32 handle) {
  return find_nv(wexil_i2c_localnvram_devices, handle);
}

void sw_raid_fill_bus_nums(u8* buses, u8* count, u8 first, u8 number) {
  if (!count) return;
  const u8 capacity = *count;
  for (u8 i = 0; buses && i < capacity && i < number; ++i) buses[i] = static_cast<u8>(first + i);
  *count = number;
}

// ---- predicates
// -----------------------------------------------------------------------------------------

bool this_board_is_tolvan_ahci(u32 id) {
  return is(id, board_platform::tolvan, board_class::ahci_6);
}
bool this_board_is_lsi(u32 id) { return is(id, board_platform::tolvan, board_class::lsi); }
bool this_board_is_wexil_6_port_ahci(u32 id) {
  return is(id, board_platform::wexil, board_class::ahci_6);
}
bool this_board_is_wexil_4_port_ahci(u32 id) {
  return is(id, board_platform::wexil, board_class::ahci_4);
}
bool this_board_is_wexil_8_port_ahci(u32 id) {
  return is(id, board_platform::wexil, board_class::ahci_8);
}
bool this_board_is_wexil_ahci(u32 id) {
  return this_board_is_wexil_6_port_ahci(id) || this_board_is_wexil_4_port_ahci(id) ||
         this_board_is_wexil_8_port_ahci(id);
}
bool this_board_is_wexil_primary_ahci(u32 id) {
  return this_board_is_wexil_6_port_ahci(id) || this_board_is_wexil_8_port_ahci(id);
}
bool this_board_is_6_port_ahci(u32 id) {
  return this_board_is_wexil_6_port_ahci(id) || this_board_is_tolvan_ahci(id);
}
bool this_board_is_4_port_ahci(u32 id) { return this_board_is_wexil_4_port_ahci(id); }
bool this_board_is_any_ahci(u32 id) {
  return this_board_is_tolvan_ahci(id) || this_board_is_wexil_ahci(id);
}
bool this_board_is_ktz(u32 id) { return is(id, board_platform::wexil, board_class::virtual_board); }

bool board_arch_is_any_tolvan() { return is_platform(GetPCISubsystemID(), board_platform::tolvan); }
bool board_arch_is_any_wexil() {
  const u32 id = GetPCISubsystemID();
  return this_board_is_ktz(id) || this_board_is_wexil_ahci(id);
}
bool board_arch_is_wexil_virtual() { return this_board_is_ktz(GetPCISubsystemID()); }
bool board_arch_is_virtual() { return board_arch_is_wexil_virtual(); }
bool board_arch_is_physical_ahci() { return this_board_is_any_ahci(GetPCISubsystemID()); }
bool board_arch_contains_ahci() { return true; }
bool board_arch_is_wexil_6_4_split() { return g_sw_raid_arch == SW_RAID_ARCH_6_4_SPLIT; }
bool board_arch_is_wexil_8_0_split() { return g_sw_raid_arch == SW_RAID_ARCH_8_0_SPLIT; }

const char* sw_raid_decode_board_architecture(u32 code) {
  static constexpr std::array<const char*, 6> names{"Unknown",   "6-4 Split", "8-0 Split",
                                                    "8-6 Split", "6 Single",  "4 Single"};
  return code < names.size() ? names[code] : names[SW_RAID_ARCH_UNKNOWN];
}

void sw_raid_print_board_architecture() {
  UART_Print(0, "Board mode is: %s\n", sw_raid_decode_board_architecture(g_sw_raid_arch));
}

// ---- selection
// ---------------------------------------------------------------------------------------------

u32 board_api_init_sw_raid(board_info* r) {
  set_text(r->cfg.vendor, BOARD_VENDOR_TEXT_SIZE, VENDOR_TEXT);
  r->external_ports_via_midplane = 0;
  r->report_switch_connector = 0;
  r->report_switch_group = 0;
  r->host_configures_sas_phys = 0;
  r->in_storage_blade = 0;
  r->compatible_cache_module = 1;
  // The board whose option ROM says backup power guards its cache memory preserves that data;
  // the product board has none.
  r->cfg.data_preservation_kind =
      (sw_raid_feature_flags & SW_RAID_BACKUP_FEATURE_PRESENT) ? BOARD_DATA_PRESERVATION_BACKED : 0;
  r->pcie_ssc_requirement = DEFAULT_PCIE_SSC;
  set_bootnvram_bootloader_size(BOOTSTRAP_BOOTLOADER_SIZE);
  board_set_platform_image_size(BOOTSTRAP_PLATFORM_IMAGE_SIZE);
  r->cfg.encryption_supported = 0;
  r->restriction_mask = 0;
  r->cfg.min_link_rate = DEFAULT_MIN_LINK_RATE;
  r->cfg.max_link_rate = DEFAULT_MAX_LINK_RATE;
  r->static_power = 0;
  r->power_mode_enabled = 0;
  r->ops.is_sig_group_internal = sw_raid_is_sig_group_internal;
  r->ops.external_cable_presence_map = sw_raid_get_external_cable_presence_map;
  r->ops.phy_map_init = board_init_sw_raid;

  hal_debug_check(r->subsystem_id != 0, "info->subsystem_id", __FILE__, __func__, __LINE__);

  const u32 id = r->subsystem_id;
  if (board_arch_is_wexil_virtual()) {
    g_sw_raid_arch = virtual_board_architecture();
  } else if (this_board_is_6_port_ahci(id)) {
    g_sw_raid_arch = SW_RAID_ARCH_6_SINGLE;
  } else if (this_board_is_wexil_4_port_ahci(id)) {
    g_sw_raid_arch = SW_RAID_ARCH_4_SINGLE;
  }
  if (g_sw_raid_arch == SW_RAID_ARCH_UNKNOWN) {
    UART_Print(0, "\nUnknown Architecture!  Defaulting to 6-4 split for now!\n");
    g_sw_raid_arch = SW_RAID_ARCH_6_4_SPLIT;
  }
  sw_raid_print_board_architecture();

  if (is_platform(id, board_platform::tolvan)) return board_api_init_tolvan(r);
  if (is_platform(id, board_platform::wexil)) return board_api_init_wexil(r);
  UART_Print(0, "Board ID unknown!!!\n");
  set_board_to_unknown(r);
  return 0;
}

u32 board_api_init_tolvan(board_info* r) {
  install_platform(r, start_tolvan, tolvan_set_marketing_restrictions, tolvan_get_nv_params);
  for (const tolvan_row& row : tolvan_variants)
    if (row.board_id == r->subsystem_id) {
      install(r, row.v);
      return 0;
    }
  UART_Print(0, "Unknown Tolvan Board ID!!!\n");
  set_board_to_unknown(r);
  return 0;
}

u32 board_api_init_wexil(board_info* r) {
  install_platform(r, start_wexil, wexil_set_marketing_restrictions, wexil_get_nv_params);
  for (const wexil_row& row : wexil_variants)
    if (row.arch == g_sw_raid_arch) {
      install(r, row.v);
      return 0;
    }
  if (this_board_is_wexil_6_port_ahci(r->subsystem_id)) {
    install(r, WEXIL_6_SINGLE);
    return 0;
  }
  UART_Print(0, "Unknown Wexil Board ID!!!\n");
  set_board_to_unknown(r);
  return 0;
}

u32 board_api_init_unknown(board_info* r) {
  set_text(r->cfg.product, BOARD_PRODUCT_TEXT_SIZE, UNKNOWN_PRODUCT_TEXT);
  parse_phy_to_connector_map(r, empty_phy_to_connector_map.data());
  r->ops.external_cable_presence_map = sw_raid_get_internal_bp_presence_map;
  return 0;
}

void set_board_to_unknown(board_info* r) { board_set_unknown_static_config(r); }
