// Phy rates and bandwidth, phy enabling through the PAL, and the "phy" console commands.
#include "firmware/drive/phy_rates.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/runtime/console.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"

u8 phy_changes_allowed = 1;

namespace {

struct rate_row {
  u8 code;
  const char* text;
  u32 max_mbps;
  u32 useful_mbps;
};
constexpr rate_row rate_table[] = {
    {PHY_RATE_DISABLED, "Disabled", 0, 0}, {PHY_RATE_1_5G, "1.5GB/s", 150, 124},
    {PHY_RATE_3G, "3GB/s", 300, 249},      {PHY_RATE_6G, "6GB/s", 600, 498},
    {PHY_RATE_12G, "12GB/s", 1200, 996},
};
constexpr rate_row unknown_rate{0, "Unknown", 0, 0};

constexpr const rate_row& rate_of(u32 code) {
  for (const rate_row& r : rate_table)
    if (r.code == code) return r;
  return unknown_rate;
}
static_assert(rate_of(PHY_RATE_6G).useful_mbps == 498);
static_assert(rate_of(12).max_mbps == 0);

bool has_link(u32 code) { return code >= PAL_LINK_RATE_UP; }

// Routing bytes of an expander phy that lead towards the parent.
constexpr u8 ROUTE_SUBTRACTIVE = 1;
constexpr u8 ROUTE_TABLE = 2;
constexpr u8 ROUTE_UNKNOWN = 0x80;

constexpr u32 SAS_PHY_SETTING_ENTRY_SIZE = 8;
constexpr u32 SAS_PHY_SETTING_ENTRIES = lnv::sas_phy_settings.size / SAS_PHY_SETTING_ENTRY_SIZE;
constexpr u32 SAS_PHY_SETTING_HOST_MAX = 11;

constexpr u32 CONTROLLER_PHY_DIGITS = 24;
constexpr u32 PHY_ENABLE_BITS = 32;

u32 board_phy_count() { return board_get_number_of_phys(); }

// The physical phy of a board phy, or none when it lies outside the PAL's tables.
bool physical_phy(u32 logical, u32* out) {
  const u32 p = board_logical_to_physical_phy(static_cast<u8>(logical));
  if (p >= PAL_PHY_TABLE_SIZE) return false;
  *out = p;
  return true;
}

template <typename F>
void for_each_board_phy(F&& f) {
  const u32 n = board_phy_count();
  for (u32 l = 0; l < n; ++l) {
    u32 p = 0;
    if (physical_phy(l, &p)) f(p);
  }
}

u32 board_physical_phy_mask() {
  u32 mask = 0;
  for_each_board_phy([&](u32 p) { mask |= 1u << p; });
  return mask;
}

template <typename Rate>
u32 bandwidth_sum(Rate&& rate) {
  u32 sum = 0;
  for_each_board_phy([&](u32 p) { sum += rate(PALMGR.PhyNegLinkRate[p]); });
  return sum;
}

u32 root_phy_enable() {
  const pal_root* r = pal_root_at(0);
  return r ? r->PhyEnable : 0;
}

int rates_command(int argc, char** argv, u32 (*setter)(u32, u32, u32)) {
  if (argc < 2 || !argv) {
    UART_Print(0, "   Usage: phy set_rates <rate> [external(1|0)] [internal(1|0)]\n");
    return -1;
  }
  const u32 rate = static_cast<u32>(cli_runtime.aton(argv[1]));
  const u32 external = argc > 2 ? static_cast<u32>(cli_runtime.aton(argv[2])) : 1;
  const u32 internal = argc > 3 ? static_cast<u32>(cli_runtime.aton(argv[3])) : 1;
  UART_Print(0, "Done, %s\n", setter(rate, external, internal) != 0 ? "failed" : "success");
  return 0;
}

char routing_letter(u8 routing) {
  switch (routing) {
    case EXP_ROUTE_DIRECT:
      return 'D';
    case ROUTE_SUBTRACTIVE:
      return 'S';
    case ROUTE_TABLE:
      return 'T';
    case ROUTE_UNKNOWN:
      return 'U';
    case EXP_ROUTE_VACANT:
      return 'V';
    case EXP_ROUTE_EXCLUDED:
      return 'X';
    default:
      return 0;
  }
}

u32 expander_phy_count(const pal_device_info* e) {
  return std::min<u32>(e->NumPhys, PAL_MAX_EXP_PHYS);
}

void show_expander_phy_info(u32 x, const pal_device_info* e) {
  const pal_exp_info* info = pal_exp(x);
  const u32 n = expander_phy_count(e);
  UART_Print(0, "D%03u Routing   : ", x);
  for (u32 i = 0; i < n && info; ++i) {
    const char c = routing_letter(info->routing[i]);
    if (c) UART_Print(0, "%c", c);
  }
  UART_Print(0, "\n        Rate   : ");
  for (u32 i = 0; i < n; ++i) UART_Print(0, "%1X", e->NegLinkRate[i]);
  UART_Print(0, "\n Link Errors   : ");
  const u8 path = e->ActivePath < PAL_MAX_PATHS ? e->ActivePath : 0;
  for (u32 i = 0; i < n; ++i)
    if (pal_map_test(e->Path[path].ErrorPrintedMap, i)) UART_Print(0, "*");
  UART_Print(0, "\n");
}

// The connector that holds a physical phy: internal connectors first.
bool find_connector(u32 phy, bool* external, u32* index) {
  const u32 bit = 1u << phy;
  for (u32 i = 0; i < board_get_internal_connector_count(); ++i) {
    if (board_get_internal_connector_physical_phy_map(i) & bit) {
      *external = false;
      *index = i;
      return true;
    }
  }
  for (u32 j = 0; j < board_get_external_connector_count(); ++j) {
    if (board_get_external_connector_physical_phy_map(j) & bit) {
      *external = true;
      *index = j;
      return true;
    }
  }
  return false;
}

u32 stored_sas_phy_setting(u32 connector) {
  if (connector >= SAS_PHY_SETTING_ENTRIES) return 0xFFFFFFFF;
  return nv_le32(lnv_sas_phy_settings() + connector * SAS_PHY_SETTING_ENTRY_SIZE);
}

}  // namespace

// ---- rates and bandwidth ---------------------------------------------------------------------

u32 calc_sas_phy_speed_mbps(u32 code) { return rate_of(code).max_mbps; }
u32 calc_sas_phy_useful_mbps(u32 code) { return rate_of(code).useful_mbps; }
const char* phy_rate_ascii(u32 code) { return rate_of(code).text; }

u32 phy_bandwidth_get_max_MBs() { return bandwidth_sum(calc_sas_phy_speed_mbps); }
u32 phy_bandwidth_get_MBs() { return bandwidth_sum(calc_sas_phy_useful_mbps); }
u32 phy_bandwidth_upperbound_mbps() {
  return calc_sas_phy_speed_mbps(board_get_max_sas_link_rate()) * board_phy_count();
}

void phy_bandwidth_show() {
  UART_Print(0, "SAS phy bandwidth (MB/s) = %u\n", phy_bandwidth_get_MBs());
}

int cli_show_bandwidth(int, char**) {
  UART_Print(0, "Useful SAS Phy bandwidth = %uMB/s\n", phy_bandwidth_get_MBs());
  UART_Print(0, "Max SAS Phy bandwidth = %uMB/s\n", phy_bandwidth_get_max_MBs());
  return 0;
}

void phy_bandwidth_init() {
  cli_runtime.cli_register("phy", nullptr, "show_bandwidth", cli_show_bandwidth,
                           "Show the useful and max SAS Phy bandwidth");
}

bool phy_rates_are_under_limit(u32 limit) {
  bool found = false;
  for_each_board_phy([&](u32 p) {
    const u8 r = PALMGR.PhyNegLinkRate[p];
    found = found || (has_link(r) && r < limit);
  });
  return found;
}

bool phy_rates_are_not_max() { return phy_rates_are_under_limit(board_get_max_sas_link_rate()); }

bool phy_rates_throttled() {
  bool found = false;
  for_each_board_phy([&](u32 p) {
    const u8 r = PALMGR.PhyNegLinkRate[p];
    found = found || (has_link(r) && r != PALMGR.PhyMaxAllowedLinkRate[p]);
  });
  return found;
}

bool phy_rates_throttled_possible() {
  const u8 min = board_get_min_sas_link_rate();
  bool found = false;
  for_each_board_phy([&](u32 p) {
    const u8 allowed = PALMGR.PhyMaxAllowedLinkRate[p];
    found = found || (has_link(allowed) && allowed > min);
  });
  return found;
}

u32 set_SAS_max_allowed_link_rate(u32 mask, u8 code) {
  for_each_board_phy([&](u32 p) {
    if (mask & (1u << p)) PALMGR.PhyMaxAllowedLinkRate[p] = code;
  });
  return board_phy_count();
}

u8 phy_rate_get_max_upstream_for_expander(u32 x) {
  const pal_device_info* e = x <= PAL_LAST_DEVICE_INDEX ? pal_entry(x) : nullptr;
  const u32 active = e ? e->ActivePath : PAL_ACTIVE_PATH;
  if (!e || active >= PAL_MAX_PATHS) {
    sob_error("%s: invalid input - expander_idx:%u, ActivePath:%u\n", __func__, x, active);
    return 0;
  }
  const u32 parent = e->Path[active].ParentDevIndex;
  const pal_exp_info* info = pal_exp(x);
  const u32 n = expander_phy_count(e);
  for (u32 i = 0; i < n && info; ++i) {
    const u8 routing = info->routing[i];
    if ((routing == ROUTE_SUBTRACTIVE || routing == ROUTE_TABLE) && has_link(e->NegLinkRate[i]) &&
        e->PhytoIndex[i] == parent)
      return e->NegLinkRate[i];
  }
  sob_error("%s: upward phy rate not found, expander_idx:%u, parent_idx:%u\n", __func__, x, parent);
  return 0;
}

// ---- phy control -----------------------------------------------------------------------------
// The phys of this controller are not configurable: the setters keep nothing and report success.

void set_phy_change_status(u8 flag) { phy_changes_allowed = flag; }
u32 disable_all_SAS_phys() { return 0; }
u32 enable_internal_SAS_phys() { return 0; }
void disable_unused_internal_SAS_phys() {}
u32 enable_external_SAS_phys() { return 0; }
u32 disable_external_SAS_phys() { return 0; }
u32 disable_sas_phy_map() { return 0; }
u32 set_SAS_phy_rates(u32, u32, u32) { return 0; }
u32 set_SAS_phy_rates_min(u32, u32, u32) { return 0; }
u32 set_SAS_phy_rates_max(u32, u32, u32) { return 0; }
void phy_map_save(u32, u32) {}
void phy_map_restore() {}

u32 enable_sas_phy(u32 phy) {
  bool external = false;
  u32 connector = 0;
  if (phy >= PHY_ENABLE_BITS || !find_connector(phy, &external, &connector)) {
    sob_info("cannot enable SAS phy %u, not a valid index\n", phy);
    return PAL_NOT_SUPPORTED;
  }
  const u32 mask = 1u << phy;
  pal_phy_setting q;
  std::memset(&q, 0, sizeof q);
  q.phy_mask = mask;
  q.control = PHY_ENABLE_CONTROL;
  q.settings[0] = board_get_max_sas_link_rate();
  q.settings[1] = PHY_ENABLE_SECOND_RATE;
  u8 kind = PHY_CONNECTOR_INTERNAL;
  if (external) {
    const u8 cable = encl_drive.managed_cable_type(connector);
    if (board_has_external_ports_routed_via_midplane()) {
      kind = board_requires_host_to_configure_SAS_phys() &&
                     stored_sas_phy_setting(connector) <= SAS_PHY_SETTING_HOST_MAX
                 ? PHY_CONNECTOR_MIDPLANE_HOST_SET
                 : PHY_CONNECTOR_MIDPLANE;
    } else {
      kind = cable == MANAGED_CABLE_PLAIN || cable == MANAGED_CABLE_CONTROL
                 ? PHY_CONNECTOR_MANAGED_CABLE
                 : PHY_CONNECTOR_EXTERNAL;
    }
    if (cable == MANAGED_CABLE_CONTROL) q.control |= PHY_ENABLE_CONTROL_MANAGED_CABLE;
  }
  q.settings[2] = kind;

  UART_Print(0, "Turning ON SAS phy map 0x%08X\n", mask);
  const u32 set = PAL_API_SetAdapterPhy(0, &q);
  if (set != 0) {
    sob_error("PAL_API_SetAdapterPhy call failed (0x%X).  Aborting change request.\n", set);
    return set;
  }
  const u32 wait = PAL_API_WaitForPhyChangesToComplete();
  if (wait != 0) {
    sob_error("PAL_API_WaitForPhyChangesToComplete call failed (0x%X).  Aborting change request.\n",
              wait);
    return wait;
  }
  if (pal_root* r = pal_root_at(0)) r->PhyEnable |= mask;
  return 0;
}

// ---- displays --------------------------------------------------------------------------------

void show_controller_phy_info() {
  UART_Print(0, "ASIC Phy rates : ");
  for (u32 p = 0; p < CONTROLLER_PHY_DIGITS; ++p) UART_Print(0, "%1X", PALMGR.PhyNegLinkRate[p]);
  UART_Print(0, "\n Link Errors   : ");
  const pal_root* r = pal_root_at(0);
  const u32 errors = r ? r->ErrorEventGeneratedMap : 0;
  for (u32 b = 0; b < 32; ++b)
    if (errors & (1u << b)) UART_Print(0, "*");
  UART_Print(0, "\n");
}

void show_drive_phy_info() {
  UART_Print(0, "SAS device phy errors: ");
  const u32 drives = std::min<u32>(PALMGR.MaxDrivesOnCtlr, DRIVE_PARAMS_COUNT);
  for (u32 i = 0; i < drives; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e) || (e->DeviceType != PAL_DEV_SATA && e->DeviceType != PAL_DEV_SAS))
      continue;
    if (drive_params[i].non_disk_device_present) continue;
    for (u32 k = 0; k < PAL_MAX_PATHS; ++k) {
      if (!pal_path_present(e, k)) continue;
      for (u32 w = 0; w < 4; ++w)
        if (e->Path[k].ErrorPrintedMap[w] != 0) UART_Print(0, "D%03u p%1u, ", i, k);
    }
  }
  UART_Print(0, "\n\n");
}

int cli_show_phy_info(int, char**) {
  UART_Print(0,
             "                 0         1         2         3         4         5         6   "
             "      7\n");
  UART_Print(0,
             "                 0123456789012345678901234567890123456789012345678901234567890123"
             "4567890\n");
  show_controller_phy_info();
  const u32 low = std::min<u32>(PALMGR.ExpInfoStartIndex, PAL_MGMT_TOP_INDEX + 1);
  for (s32 x = PAL_MGMT_TOP_INDEX; x >= static_cast<s32>(low); --x) {
    const pal_device_info* e = pal_entry(static_cast<u32>(x));
    if (pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER)
      show_expander_phy_info(static_cast<u32>(x), e);
  }
  UART_Print(0, "\n");
  show_drive_phy_info();
  return 0;
}

int phy_test_show_rates_throttled(int, char**) {
  UART_Print(0, "Phy rates are %sthrottled\n", phy_rates_throttled() ? "" : "not ");
  show_controller_phy_info();
  return 0;
}

// ---- console ---------------------------------------------------------------------------------

int cli_set_phy_enable_map(int argc, char** argv) {
  if (argc != 2 || !argv) {
    UART_Print(0, "   Usage: phy enable_map <value>\n");
    return -1;
  }
  const u32 map = static_cast<u32>(cli_runtime.aton(argv[1]) & 0xFFFF);
  const u32 all = board_physical_phy_mask();
  const u32 enabled = root_phy_enable();
  const u32 to_enable = map & ~enabled & all;
  const u32 to_disable = ~map & enabled & all;
  phy_map_save(to_enable, to_disable);
  for (u32 p = 0; p < PHY_ENABLE_BITS; ++p) {
    if (!(to_enable & (1u << p))) continue;
    if (enable_sas_phy(p) != 0) sob_error("enabling SAS phy %u failed\n", p);
  }
  return 0;  // phys to disable stay on: this controller cannot turn a phy off
}

int cli_set_phy_enable_index(int argc, char** argv) {
  if (argc != 3 || !argv) {
    UART_Print(0, "   Usage: phy enable_index <phy> <0/1>\n");
    return -1;
  }
  const u64 logical = cli_runtime.aton(argv[1]);
  const u64 option = cli_runtime.aton(argv[2]);
  const u32 count = board_phy_count();
  if (logical >= count) {
    UART_Print(0, "Phy number is invalid! (must be 0-%u)\n", count - 1);
    return -1;
  }
  if (option > 1) {
    UART_Print(0, "Invalid parameter (%u) for enable option\n",
               static_cast<u32>(std::min<u64>(option, 0xFFFFFFFF)));
    return -1;
  }
  const u32 p = board_logical_to_physical_phy(static_cast<u8>(logical));
  const u32 mask = p < PHY_ENABLE_BITS ? 1u << p : 0;
  const bool on = (root_phy_enable() & mask) != 0;
  if (option == 0) {
    if (!on) {
      sob_info("Ignoring request to disable SAS phy  %u.  It is already off!\n", p);
      return -1;
    }
    phy_map_save(0, mask);
    return 0;
  }
  if (on) {
    sob_info("Ignoring request to enable SAS phy  %u.  It is already on!\n", p);
    return -1;
  }
  phy_map_save(mask, 0);
  if (enable_sas_phy(p) != 0) sob_error("enabling SAS phy %u failed\n", p);
  return 0;
}

int cli_set_SAS_phy_rates(int argc, char** argv) {
  return rates_command(argc, argv, set_SAS_phy_rates);
}
int cli_set_SAS_phy_rates_min(int argc, char** argv) {
  return rates_command(argc, argv, set_SAS_phy_rates_min);
}
int cli_set_SAS_phy_rates_max(int argc, char** argv) {
  return rates_command(argc, argv, set_SAS_phy_rates_max);
}

void phy_test_init() {
  cli_runtime.cli_register("phy", nullptr, "set_rates", cli_set_SAS_phy_rates,
                           "Change SAS phy rates");
  cli_runtime.cli_register("phy", nullptr, "set_rates_min", cli_set_SAS_phy_rates_min,
                           "Change SAS phy rates to their min setting");
  cli_runtime.cli_register("phy", nullptr, "set_rates_max", cli_set_SAS_phy_rates_max,
                           "Change SAS phy rates to their max setting");
  cli_runtime.cli_register("phy", nullptr, "test_error", cli_test_phy_error,
                           "Injects a fake expander phy link error");
  cli_runtime.cli_register("phy", nullptr, "enable_map", cli_set_phy_enable_map,
                           "Enable/Disable a phy map");
  cli_runtime.cli_register("phy", nullptr, "enable_index", cli_set_phy_enable_index,
                           "Enable/Disable a phy index");
  cli_runtime.cli_register("phy", nullptr, "show_info", cli_show_phy_info, "Show phy info");
  cli_runtime.cli_register("phy", nullptr, "throttled", phy_test_show_rates_throttled,
                           "Are phys throttled?");
  cli_runtime.cli_register("phy", nullptr, "check_errors", cli_phy_check_all_phy_errors,
                           "Check the errors for all phys");
  phy_bandwidth_init();
}
