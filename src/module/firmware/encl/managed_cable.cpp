// Managed cables: the board CPLD on GPIO, the cables' memory maps over I2C, discovery, masks,
// the maker check, plug and unplug, and the console and host fills.
#include "firmware/encl/managed_cable.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/phy_rates.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_i2c_device.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/pal/host_services.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 CABLE_BUS_FIRST = 5;
constexpr u8 CABLE_I2C_ADDRESS = 0xA0;
constexpr u32 CABLE_TIMEOUT_MS = 1600;
constexpr u32 CABLE_SIZE = 256;
constexpr u32 CABLE_PAGE_SIZE = 8;
constexpr u32 CABLE_BUS_RESET_MS = 500;
constexpr u32 CABLE_RESET_SETTLE_TICKS = 2;
constexpr u32 POWER_READY_READS = 5;
constexpr u32 INTERRUPT_ROUNDS = 5;
constexpr u32 CPLD_SETTLE_US = 1;
constexpr u32 EVENT_OS_CABLE = 19;
constexpr u16 EVENT_CLASS_CABLE = 2;
constexpr u32 LOCKUP_MANAGED_CABLE = 0xE3;

// Memory-map bytes.
constexpr u32 MAP_FLAT = 2;
constexpr u8 MAP_FLAT_BIT = 0x04;
constexpr u32 MAP_STATUS = 3;
constexpr u32 MAP_MASKS = 100;
constexpr u32 MAP_MASK_BYTES = 7;
constexpr u32 MAP_PAGE_SELECT = 127;
constexpr u32 MAP_COMPLIANCE = 133;
constexpr u32 MAP_LENGTH = 146;
constexpr u32 MAP_TECHNOLOGY = 147;
constexpr u32 MAP_VENDOR = 148;
constexpr u32 MAP_OUI = 165;
constexpr u32 MAP_PART = 168;
constexpr u32 MAP_REVISION = 184;
constexpr u32 MAP_OPTIONS = 195;
constexpr u32 MAP_SERIAL = 196;
constexpr u32 PAGE3_MASKS = 242;
constexpr u32 PAGE3_MASK_BYTES = 12;

// The written masks: 0xFF loss of signal, 0x0F transmitter fault, byte 102 kept, 0xF0
// temperature, 0xF0 supply voltage, bytes 105 and 106 kept.
constexpr int KEEP = -1;
constexpr int COMMON_MASKS[MAP_MASK_BYTES] = {0xFF, 0x0F, KEEP, 0xF0, 0xF0, KEEP, KEEP};

managed_cable cables[MANCAB_MAX_EXT_PORTS];
u8 cable_install_map = 0;
u8 cable_dbg_install_mask = 0;
u8 managed_cable_api_initialized = 0;
// Set once initialisation finished: the background task's look starts only then.
std::atomic<bool> managed_cable_started{false};
// The event group the interrupt callback signals (no task waits on it).
u32 mancab_events = 0;
bool mancab_events_made = false;

constexpr nv_device_params cable_row(u8 bus) {
  nv_device_params p{};
  p.device_type = NV_DEVICE_TYPE_EEPROM;
  p.access = {bus, CABLE_I2C_ADDRESS, 1, 1, CABLE_TIMEOUT_MS, CABLE_SIZE};
  p.page_size = CABLE_PAGE_SIZE;
  p.bus_index = bus;
  p.enabled = 1;
  return p;
}
const nv_device_params managed_cable_devices[MANCAB_MAX_EXT_PORTS] = {
    cable_row(CABLE_BUS_FIRST), cable_row(CABLE_BUS_FIRST + 1), cable_row(CABLE_BUS_FIRST + 2),
    cable_row(CABLE_BUS_FIRST + 3)};

int name_length(const managed_cable& c) {
  return static_cast<int>(strnlen(c.connector_name, sizeof c.connector_name));
}

bool pin_write(u32 pin, u32 value) { return HAL_API_GPIO_Write_Pin(pin, value) == 0; }

// Address bits on pins 22 (bit 3) down to 19 (bit 0); false when the first write failed.
bool put_address(u8 reg) {
  for (int bit = 3; bit >= 0; --bit) {
    const bool ok = pin_write(GPIO_PIN_CABLE_ADDRESS_0 + static_cast<u32>(bit), (reg >> bit) & 1u);
    if (!ok && bit == 3) return false;
  }
  return true;
}
void clear_address() {
  for (u32 bit = 0; bit < 4; ++bit) (void)pin_write(GPIO_PIN_CABLE_ADDRESS_0 + bit, 0);
}
void strobe_pulse() {
  (void)pin_write(GPIO_PIN_CABLE_STROBE, 1);
  (void)HAL_API_Timer_Delay(CPLD_SETTLE_US);
  (void)pin_write(GPIO_PIN_CABLE_STROBE, 0);
  (void)HAL_API_Timer_Delay(CPLD_SETTLE_US);
}

struct cable_map {
  u8 bytes[CABLE_SIZE];
};
cable_map map_of(const managed_cable& c) {
  cable_map m{};
  std::memcpy(m.bytes, c.lower_page, MANCAB_PAGE_BYTES);
  std::memcpy(m.bytes + MANCAB_PAGE_BYTES, c.page_00, MANCAB_PAGE_BYTES);
  return m;
}

// Transfers drop the global interrupt lock: the cable buses are downstream buses.
bool cable_read(const managed_cable& c, u32 offset, u32 length, u8* buffer) {
  mrv_drop_scope unlocked;
  return mancab_transfer.read(c.device, offset, length, buffer) == length;
}
bool cable_write(const managed_cable& c, u32 offset, u32 length, const u8* buffer) {
  mrv_drop_scope unlocked;
  return mancab_transfer.write(c.device, offset, length, buffer) == length;
}

void cable_event(u16 detail, u32 connector) {
  host_pal.log_event(EVENT_CLASS_CABLE, 0, detail, connector, 0, 0, 0, 0);
}

bool failed(u32 status) { return status > MANCAB_STATUS_FAILED_ABOVE; }

void print_cable_failure(const char* format, const managed_cable& c) {
  UART_Print(0, format, name_length(c), c.connector_name);
}

bool select_page(managed_cable& c, u8 page) {
  if (c.cable_type == MANCAB_TYPE_PASSIVE) return true;
  if (!cable_write(c, MAP_PAGE_SELECT, 1, &page)) {
    if (c.cable_type != MANCAB_TYPE_READING)
      print_cable_failure("data write to managed cable on %.*s failed\n", c);
    return false;
  }
  return true;
}

// The common-page masks; a read-back that differs marks the configuration failed.
void set_common_masks(managed_cable& c, u32 connector) {
  u8 masks[MAP_MASK_BYTES];
  for (u32 i = 0; i < MAP_MASK_BYTES; ++i)
    masks[i] = COMMON_MASKS[i] == KEEP ? c.lower_page[MAP_MASKS + i] : static_cast<u8>(COMMON_MASKS[i]);
  if (!cable_write(c, MAP_MASKS, MAP_MASK_BYTES, masks)) {
    UART_Print(0, "data write [offset=%u, len=%u] to managed cable on %.*s failed\n", MAP_MASKS,
               MAP_MASK_BYTES, name_length(c), c.connector_name);
  }
  (void)OS_sleep(1);
  if (!cable_read(c, 0, MANCAB_PAGE_BYTES, c.lower_page)) {
    print_cable_failure("data read from managed cable on %.*s failed\n", c);
    return;
  }
  if (std::memcmp(c.lower_page + MAP_MASKS, masks, MAP_MASK_BYTES) != 0) {
    sob_alert("cable attached to %.*s failed configuration -- can't set masks in common page!\n",
              name_length(c), c.connector_name);
    c.status |= MANCAB_STATUS_CONFIG_FAILED;
    cable_event(MANCAB_EVENT_CONFIG_FAILED, connector);
  }
}

// The receive-power and transmit-bias masks of upper page 03 (bytes 242-245 set, 246-253 kept).
void set_page3_masks(managed_cable& c) {
  if (!select_page(c, 3)) return;
  (void)OS_sleep(1);
  u8 masks[PAGE3_MASK_BYTES];
  std::memcpy(masks, c.page_03 + (PAGE3_MASKS - MANCAB_PAGE_BYTES), PAGE3_MASK_BYTES);
  std::memset(masks, 0xFF, 4);
  if (!cable_write(c, PAGE3_MASKS, PAGE3_MASK_BYTES, masks)) {
    UART_Print(0, "data write [page=%u, offset=%u, len=%u] to managed cable on %.*s failed\n", 3u,
               PAGE3_MASKS - MANCAB_PAGE_BYTES, PAGE3_MASK_BYTES, name_length(c),
               c.connector_name);
    return;
  }
  (void)OS_sleep(1);
  if (read_upper_page(c.connector, 3, c.page_03) != 0) return;
  if (std::memcmp(c.page_03 + (PAGE3_MASKS - MANCAB_PAGE_BYTES), masks, PAGE3_MASK_BYTES) != 0)
    sob_alert(
        "cable attached to %.*s failed configuration -- can't set masks in upper page 03!\n",
        name_length(c), c.connector_name);
}

void remove_cable(managed_cable& c, u32 connector) {
  sob_info("Managed cable attached to %.*s was removed\n", name_length(c), c.connector_name);
  c.status = 0;
  cable_install_map = static_cast<u8>(cable_install_map & ~(1u << connector));
  (void)disable_external_SAS_phys();
  if (c.cable_type != MANCAB_TYPE_PASSIVE) managed_cable_qx_cpld_disable_power_for_cable(connector);
}

}  // namespace

mancab_transfer_ops mancab_transfer = {HAL_API_I2C_Direct_Read, HAL_API_I2C_Direct_Write};

// ---- CPLD ------------------------------------------------------------------------------------

void managed_cable_qx_cpld_toggle_register(u8 reg) {
  if (reg >= MANCAB_CPLD_REGISTERS) {
    UART_Print(0, "Invalid CPLD register address access (0x%X)\n", reg);
    return;
  }
  if (!put_address(reg)) return;
  (void)pin_write(GPIO_PIN_CABLE_STROBE, 0);
  (void)HAL_API_Timer_Delay(CPLD_SETTLE_US);
  strobe_pulse();
  clear_address();
}

u8 managed_cable_qx_cpld_read_register(u8 reg, bool strobe_after_read) {
  if (reg >= MANCAB_CPLD_REGISTERS) {
    UART_Print(0, "Invalid CPLD register address access (0x%X)\n", reg);
    return 0;
  }
  if (!put_address(reg)) return 0;
  (void)pin_write(GPIO_PIN_CABLE_STROBE, 0);
  (void)HAL_API_Timer_Delay(CPLD_SETTLE_US);
  u32 value = 0;
  const bool ok = HAL_API_GPIO_Read_Pin(GPIO_PIN_CABLE_DATA, &value) == 0;
  if (strobe_after_read) strobe_pulse();
  clear_address();
  return ok ? static_cast<u8>(value & 1u) : 0;
}

u8 managed_cable_qx_cpld_read_register_map(u8 first_register) {
  if (first_register > MANCAB_CPLD_LAST_MAP_START) {
    UART_Print(0, "Invalid CPLD register address access (0x%X + 4)\n", first_register);
    return 0;
  }
  const bool pulse = first_register >= MANCAB_CPLD_PRESENCE && first_register < MANCAB_CPLD_POWER;
  u8 map = 0;
  for (u8 k = 0; k < 4; ++k)
    map = static_cast<u8>(map |
                          managed_cable_qx_cpld_read_register(static_cast<u8>(first_register + k),
                                                              pulse)
                              << k);
  clear_address();
  return map;
}

u32 managed_cable_qx_cpld_get_cable_presence_map() {
  mrv_guard g;
  const u32 map = managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_PRESENCE) &
                  managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_EXTERNAL);
  (void)managed_cable_qx_cpld_read_register(0, false);
  return map;
}

u32 managed_cable_qx_cpld_get_bp_presence_map() {
  mrv_guard g;
  const u32 present = managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_PRESENCE);
  const u32 external = managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_EXTERNAL);
  (void)managed_cable_qx_cpld_read_register(0, false);
  return present & ~external & 0xFu;
}

u32 managed_cable_qx_cpld_get_ext_cable_interrupt_map() {
  mrv_guard g;
  return managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_PRESENCE) &
         managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_INTERRUPT);
}

bool managed_cable_qx_cpld_is_sig_group_internal(u32 group) {
  if (group >= MANCAB_MAX_EXT_PORTS) return true;
  mrv_guard g;
  const u8 external = managed_cable_qx_cpld_read_register_map(MANCAB_CPLD_EXTERNAL);
  (void)managed_cable_qx_cpld_read_register(0, false);
  return ((external >> group) & 1u) == 0;
}

s32 managed_cable_interrupt_line() {
  u32 v = 0;
  if (HAL_API_GPIO_Read_Pin(GPIO_PIN_CABLE_INTERRUPT, &v) != 0) return -1;
  return static_cast<s32>(v & 1u);
}

u8 managed_cable_qx_cpld_enable_power_for_cable(u32 connector) {
  if (!check_valid_cable_index(connector)) return 0;
  const u8 reg = static_cast<u8>(MANCAB_CPLD_POWER + connector);
  if (managed_cable_qx_cpld_read_register(reg, false) == 0) managed_cable_qx_cpld_toggle_register(reg);
  managed_cable* c = cable_info_for_connector(connector);
  if (!c) return 0;
  for (u32 i = 0; i < POWER_READY_READS; ++i) {
    u8 status = 0xFF;
    if (cable_read(*c, MAP_STATUS, 1, &status) && (status & 1u) == 0) return 1;
  }
  return 0;
}

void managed_cable_qx_cpld_disable_power_for_cable(u32 connector) {
  if (!check_valid_cable_index(connector)) return;
  const u8 reg = static_cast<u8>(MANCAB_CPLD_POWER + connector);
  if (managed_cable_qx_cpld_read_register(reg, false) == 1) managed_cable_qx_cpld_toggle_register(reg);
}

// ---- cables ----------------------------------------------------------------------------------

bool check_valid_cable_index(u32 connector) {
  if (connector >= board_get_total_connector_count() || connector >= MANCAB_MAX_EXT_PORTS)
    return false;
  return !managed_cable_qx_cpld_is_sig_group_internal(connector);
}

managed_cable* cable_info_for_connector(u32 connector) {
  if (!managed_cable_api_initialized) return nullptr;
  for (managed_cable& c : cables)
    if (c.device && c.connector == connector) return &c;
  return nullptr;
}

u8 managed_cable_type(u32 connector) {
  const managed_cable* c = cable_info_for_connector(connector);
  return c ? c->cable_type : MANCAB_TYPE_NONE;
}

u8 managed_cable_external_connector_count() { return board_get_external_connector_count(); }

void managed_cable_init() {
  const u8 external = board_get_external_connector_count();
  if (external > board_get_external_signal_group_count()) {
    HAL_LockUp(LOCKUP_MANAGED_CABLE, 0,
               "board_get_external_connector_count() <= board_get_external_signal_group_count()",
               __func__, __FILE__, __LINE__);
  }
  if (external > MANCAB_MAX_EXT_PORTS) {
    HAL_LockUp(LOCKUP_MANAGED_CABLE, 0, "board_get_external_connector_count() <= MANCAB_MAX_EXT_PORTS",
               __func__, __FILE__, __LINE__);
  }
  std::memset(cables, 0, sizeof cables);
  cable_install_map = 0;
  const u32 present = managed_cable_qx_cpld_get_cable_presence_map();
  cable_dbg_install_mask = 0;
  managed_cable_api_initialized = 1;  // the records below are reachable for discovery
  u32 k = 0;
  for (u32 group = 0; group < MANCAB_MAX_EXT_PORTS; ++group) {
    if (managed_cable_qx_cpld_is_sig_group_internal(group)) continue;
    managed_cable& c = cables[k];
    c.connector = static_cast<u8>(group);
    c.port_index = static_cast<u8>(k);
    if (k < external) {
      if (const board_connector* b = board_get_connector_name(k, 1))
        std::memcpy(c.connector_name, b->name, sizeof c.connector_name);
    }
    c.device = &managed_cable_devices[group];
    ++k;
    if (present & (1u << group)) {
      (void)discover_managed_cable(group);
    } else {
      c.status = 0;
      c.cable_type = MANCAB_TYPE_NONE;
    }
  }
  if (!mancab_events_made)
    mancab_events_made = OS_event_flags_create(&mancab_events, "MANCAB") == OS_SUCCESS;
  (void)HAL_API_GPIO_Setup_Callback(GPIO_PIN_CABLE_INTERRUPT, managed_cable_isr_handler, nullptr);
  managed_cable_started.store(true);
}

s32 read_upper_page(u32 connector, u8 page, u8* buffer) {
  managed_cable* c = cable_info_for_connector(connector);
  if (!c || page > 3 || !buffer) return -1;
  if (!select_page(*c, page)) return -1;
  (void)OS_sleep(1);
  if (!cable_read(*c, MANCAB_PAGE_BYTES, MANCAB_PAGE_BYTES, buffer)) {
    print_cable_failure("data read from managed cable on %.*s failed\n", *c);
    return -1;
  }
  return 0;
}

s32 get_managed_cable_data(u32 connector) {
  if (!check_valid_cable_index(connector)) return -1;
  managed_cable* c = cable_info_for_connector(connector);
  if (!c) return -1;
  if (!(c->status & MANCAB_STATUS_INSTALLED)) return 0;
  const char* failure = nullptr;
  if (!cable_read(*c, 0, MANCAB_PAGE_BYTES, c->lower_page)) {
    failure = "could not read common cable data for %.*s\n";
  } else if (read_upper_page(connector, 0, c->page_00) != 0) {
    failure = "could not read page 00 cable data for %.*s\n";
  } else {
    const cable_map m = map_of(*c);
    c->cable_type = get_cable_type(m.bytes);
    const u8 options = c->page_00[MAP_OPTIONS - MANCAB_PAGE_BYTES];
    std::memset(c->page_01, 0, MANCAB_PAGE_BYTES);
    std::memset(c->page_02, 0, MANCAB_PAGE_BYTES);
    std::memset(c->page_03, 0, MANCAB_PAGE_BYTES);
    if ((options & 0x40) && read_upper_page(connector, 1, c->page_01) != 0)
      failure = "could not read page 01 cable data for %.*s\n";
    else if ((options & 0x80) && read_upper_page(connector, 2, c->page_02) != 0)
      failure = "could not read page 02 cable data for %.*s\n";
    else if (!(c->lower_page[MAP_FLAT] & MAP_FLAT_BIT) && read_upper_page(connector, 3, c->page_03) != 0)
      failure = "could not read page 03 cable data for %.*s\n";
  }
  if (!failure) return 0;
  print_cable_failure(failure, *c);
  c->status |= MANCAB_STATUS_MGMT_FAILED;
  cable_event(MANCAB_EVENT_MGMT_FAILED, connector);
  return -1;
}

s32 discover_managed_cable(u32 connector) {
  if (!check_valid_cable_index(connector)) return -1;
  managed_cable* c = cable_info_for_connector(connector);
  if (!c) return -1;
  cable_install_map = static_cast<u8>(cable_install_map | (1u << connector));
  c->cable_type = MANCAB_TYPE_READING;
  c->status |= MANCAB_STATUS_INSTALLED;
  if (get_managed_cable_data(connector) != 0) return -1;
  const cable_map m = map_of(*c);
  const u8 rate = get_cable_max_SAS_rate(m.bytes);
  if (c->cable_type == MANCAB_TYPE_PASSIVE) {
    sob_info("Managed cable attached to %.*s was added (PASSIVE, rate=0x%X)\n", name_length(*c),
             c->connector_name, rate);
  } else {
    sob_info("Managed cable attached to %.*s was added (ACTIVE,  rate=0x%X)\n", name_length(*c),
             c->connector_name, rate);
    (void)managed_cable_qx_cpld_enable_power_for_cable(connector);
    (void)OS_sleep(1);
    set_common_masks(*c, connector);
    if (!(c->lower_page[MAP_FLAT] & MAP_FLAT_BIT)) set_page3_masks(*c);
  }
  if (!is_cable_authentic(map_of(*c).bytes)) {
    c->status |= MANCAB_STATUS_NOT_AUTHENTIC;
    sob_info("The cable attached to %.*s is not an authentic QX cable\n", name_length(*c),
             c->connector_name);
    cable_event(MANCAB_EVENT_NOT_AUTHENTIC, connector);
  }
  if (!failed(c->status)) (void)enable_external_SAS_phys();
  return 0;
}

void managed_cable_isr_handler(void*) {
  if (mancab_events_made) (void)OS_event_flags_set(mancab_events, 1u << EVENT_OS_CABLE, 0);
}

bool managed_cable_interrupt_handler() {
  u32 round = 0;
  for (; round < INTERRUPT_ROUNDS; ++round) {
    const u32 present = managed_cable_qx_cpld_get_cable_presence_map();
    for (u32 n = 0; n < MANCAB_MAX_EXT_PORTS; ++n) {
      managed_cable* c = cable_info_for_connector(n);
      if (!c) continue;
      const bool is_present = present & (1u << n);
      const bool installed = cable_install_map & (1u << n);
      const bool disabled = cable_dbg_install_mask & (1u << n);
      if (is_present && !installed && !disabled)
        (void)discover_managed_cable(n);
      else if (installed && (disabled || !is_present))
        remove_cable(*c, n);
    }
    const u32 interrupts = managed_cable_qx_cpld_get_ext_cable_interrupt_map();
    for (u32 n = 0; n < MANCAB_MAX_EXT_PORTS; ++n) {
      managed_cable* c = cable_info_for_connector(n);
      if (!c || !(cable_install_map & (1u << n)) || (cable_dbg_install_mask & (1u << n)) ||
          !(interrupts & (1u << n)))
        continue;
      if (!cable_read(*c, 0, MANCAB_PAGE_BYTES, c->lower_page))
        print_cable_failure("data read from managed cable on %.*s failed\n", *c);
    }
    const s32 line = managed_cable_interrupt_line();
    if (line != 0) return true;  // released, or unreadable (ends at once)
  }
  return round < INTERRUPT_ROUNDS;
}

void display_managed_cable_info() {
  if (!board_is_managed_cable_supported()) return;
  UART_Print(0, "***** Managed Cable Info *****\n");
  for (u32 n = 0; n < MANCAB_MAX_EXT_PORTS; ++n) {
    if (!check_valid_cable_index(n)) continue;
    const managed_cable* c = cable_info_for_connector(n);
    if (!c) continue;
    const int nl = name_length(*c);
    if (c->status == 0) {
      UART_Print(0, "%.*s has no cable attached\n", nl, c->connector_name);
    } else if (!failed(c->status)) {
      const u8* p = c->page_00;
      UART_Print(0, "%.*s Vendor:%.16s PN:%.16s rev %.2s   SN:%.16s Length=%03u meters\n", nl,
                 c->connector_name, reinterpret_cast<const char*>(p + MAP_VENDOR - 128),
                 reinterpret_cast<const char*>(p + MAP_PART - 128),
                 reinterpret_cast<const char*>(p + MAP_REVISION - 128),
                 reinterpret_cast<const char*>(p + MAP_SERIAL - 128),
                 static_cast<u32>(get_cable_length(map_of(*c).bytes)));
    } else {
      UART_Print(0, "%.*s cable is failed\n", nl, c->connector_name);
    }
  }
  UART_Print(0, "\n");
}

s32 managed_cable_reset_and_reread(u32 connector) {
  if (connector == MANCAB_ALL_CONNECTORS) {
    const u32 external = std::min<u32>(board_get_external_connector_count(), MANCAB_MAX_EXT_PORTS);
    for (u32 k = 0; k < external; ++k) {
      if (!cables[k].device) continue;
      mrv_drop_scope unlocked;
      HAL_API_I2C_Reset_Bus(cables[k].device->access.bus, CABLE_BUS_RESET_MS);
    }
    (void)OS_sleep(CABLE_RESET_SETTLE_TICKS);
    s32 result = 0;
    for (u32 k = 0; k < external; ++k)
      if (cables[k].device && get_managed_cable_data(cables[k].connector) != 0) result = -1;
    return result;
  }
  managed_cable* c = cable_info_for_connector(connector);
  if (!c) return -1;
  {
    mrv_drop_scope unlocked;
    HAL_API_I2C_Reset_Bus(c->device->access.bus, CABLE_BUS_RESET_MS);
  }
  (void)OS_sleep(CABLE_RESET_SETTLE_TICKS);
  return get_managed_cable_data(connector);
}

// The host's access stays inside the cable's 256 bytes and needs a record.
s32 managed_cable_read_device(u32 connector, u32 offset, u32 length, u8* buffer) {
  const managed_cable* c = cable_info_for_connector(connector);
  if (!c || !buffer || offset > CABLE_SIZE || length > CABLE_SIZE - offset) return -1;
  return cable_read(*c, offset, length, buffer) ? static_cast<s32>(length) : -1;
}
s32 managed_cable_write_device(u32 connector, u32 offset, u32 length, const u8* buffer) {
  const managed_cable* c = cable_info_for_connector(connector);
  if (!c || !buffer || offset > CABLE_SIZE || length > CABLE_SIZE - offset) return -1;
  return cable_write(*c, offset, length, buffer) ? static_cast<s32>(length) : -1;
}

bool fill_bmic_sense_subsystem_info_cable_data(u32 connector, mancab_bmic_cable_data* out) {
  if (!board_is_managed_cable_supported()) return false;
  const managed_cable* c = cable_info_for_connector(connector);
  if (!c) return false;
  if (!out) return true;
  *out = {};
  out->status = c->status;
  const u8* p = c->page_00;
  std::memcpy(out->part_number, p + MAP_PART - 128, sizeof out->part_number);
  std::memcpy(out->revision, p + MAP_REVISION - 128, sizeof out->revision);
  std::memcpy(out->serial_number, p + MAP_SERIAL - 128, sizeof out->serial_number);
  out->length = get_cable_length(map_of(*c).bytes);
  return true;
}

bool mancab_event_text(u16 detail, u32 connector, char* text, u32 size) {
  static constexpr const char* kTexts[] = {"is not an authentic QX cable",
                                           "mgmt interface has failed", "is reporting link errors",
                                           "configuration has failed"};
  if (detail >= std::size(kTexts)) {
    sob_alert("Invalid Managed Cable async host event (detail=%u)\n", detail);
    return false;
  }
  if (!check_valid_cable_index(connector)) return false;
  const managed_cable* c = cable_info_for_connector(connector);
  if (!c || !text || size == 0) return false;
  char short_name[3] = {};
  board_connector_name_to_qx_format(short_name, c->connector_name);
  std::snprintf(text, size, "The cable attached to P%2.2s %s", short_name, kTexts[detail]);
  return true;
}

// ---- decoders --------------------------------------------------------------------------------

u8 get_cable_max_SAS_rate(const u8* map) {
  return (map[MAP_COMPLIANCE] & 0x40) ? PHY_RATE_12G : PHY_RATE_6G;
}
u8 get_cable_type(const u8* map) {
  const u8 technology = static_cast<u8>(map[MAP_TECHNOLOGY] >> 4);
  if (technology == 0xA || technology == 0xB) return MANCAB_TYPE_PASSIVE;
  if (technology >= 0xC) return MANCAB_TYPE_ACTIVE;
  return MANCAB_TYPE_OPTICAL;
}
u16 get_cable_length(const u8* map) {
  return map[MAP_LENGTH] == 255 ? 0xFFFF : map[MAP_LENGTH];
}
bool is_cable_authentic(const u8* map) {
  return std::memcmp(map + MAP_OUI, MANCAB_MAKER_OUI, sizeof MANCAB_MAKER_OUI) == 0;
}

// Also when the line is released but the connectors' presence differs from the cables known, or
// the console disabled an installed cable: a plug or pull whose interrupt latch the handler's
// interrupt read cleared before its presence read saw it is not lost, and a console removal or
// addition (which only signals the event no task waits on) takes effect.
void managed_cable_background_look() {
  if (!managed_cable_started.load()) return;
  const bool asserted = managed_cable_interrupt_line() == 0;
  const u32 present = managed_cable_qx_cpld_get_cable_presence_map();
  const u32 enabled = ~static_cast<u32>(cable_dbg_install_mask) & 0xFu;
  const u32 installed = cable_install_map;
  if (asserted || (present & enabled) != (installed & enabled) || (installed & ~enabled))
    (void)managed_cable_interrupt_handler();
}

// ---- console ---------------------------------------------------------------------------------

namespace {

bool word_is(const char* word, const char* name) { return std::strncmp(word, name, std::strlen(name)) == 0; }

void mancab_usage() {
  UART_Print(0, "invalid managed cable command\n");
  UART_Print(0, "   Usage:  mancab { reg_read | reg_toggle } addr=<value>\n");
  UART_Print(0, "   Usage:  mancab intr_status\n");
  UART_Print(0, "   Usage:  mancab dump_data conn=<conn #>\n");
  UART_Print(0, "   Usage:  mancab host_event conn=<conn #> detail=<detail code>\n");
  UART_Print(0, "   Usage:  mancab add_cable conn=<conn #>\n");
  UART_Print(0, "   Usage:  mancab remove_cable conn=<conn #>\n");
  UART_Print(0, "   Usage:  mancab set_state conn=<conn #> state=<new state bitmap>\n");
  UART_Print(0, "   Usage:  mancab trigger_isr\n");
  UART_Print(0, "   Usage:  mancab show_conn_map\n");
}

// The number after `prefix` in the word, or false (with "invalid argument") when the word does
// not start with it.
bool number_after(const char* word, const char* prefix, u64 (*aton)(const char*), u32* out) {
  if (!word || !word_is(word, prefix)) {
    UART_Print(0, "   invalid argument\n");
    return false;
  }
  const u64 v = aton(word + std::strlen(prefix));
  *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v);
  return true;
}

constexpr u32 RECORD_PAGE_BYTES = 5 * MANCAB_PAGE_BYTES;  // lower page and pages 00-03
static_assert(offsetof(managed_cable, page_03) + MANCAB_PAGE_BYTES -
                  offsetof(managed_cable, lower_page) ==
              RECORD_PAGE_BYTES);

void dump_pages(const managed_cable& c) {
  dump_hex(c.lower_page, RECORD_PAGE_BYTES, DUMP_HEX_OFFSET | DUMP_HEX_U16);
}

void print_interrupt_line(const char* error) {
  const s32 line = managed_cable_interrupt_line();
  if (line < 0)
    UART_Print(0, "%s", error);
  else
    UART_Print(0, "  HAL_GPIO_MANCAB_INTERRUPT: %c\n", line ? '1' : '0');
}

}  // namespace

int cli_managed_cable_cmd(int argc, char** argv, u64 (*aton)(const char*)) {
  if (argc < 2 || !argv || !aton) {
    mancab_usage();
    return -1;
  }
  const char* sub = argv[1];
  const char* arg = argc > 2 ? argv[2] : nullptr;
  u32 n = 0;
  if (word_is(sub, "reg_read") || word_is(sub, "reg_toggle")) {
    if (!arg) {
      mancab_usage();
      return -1;
    }
    if (!number_after(arg, "addr=", aton, &n)) return -1;
    const u8 reg = n > 0xFF ? 0xFF : static_cast<u8>(n);
    if (word_is(sub, "reg_read"))
      UART_Print(0, "   %u\n", managed_cable_qx_cpld_read_register(reg, true));
    else
      managed_cable_qx_cpld_toggle_register(reg);
    (void)managed_cable_qx_cpld_read_register(0, false);
    return 0;
  }
  if (word_is(sub, "dump_data")) {
    if (arg) {
      if (!number_after(arg, "conn=", aton, &n)) return -1;
      if (!check_valid_cable_index(n)) {
        UART_Print(0, "   invalid conn given (%u)\n", n);
        return -1;
      }
      const managed_cable* c = cable_info_for_connector(n);
      if (!c)
        UART_Print(0, "   no cable information found for conn %u\n", n);
      else if (c->status == 0)
        UART_Print(0, "   cable is not present\n");
      else
        dump_pages(*c);
      return 0;
    }
    UART_Print(0, "Cable install map : 0x%X      Cable dbg mask    : 0x%X\n", cable_install_map,
               cable_dbg_install_mask);
    print_interrupt_line("  GPIO read error\n");
    for (u32 k = 0; k < MANCAB_MAX_EXT_PORTS; ++k) {
      const managed_cable& c = cables[k];
      if (!c.device) continue;
      if (c.status == 0)
        UART_Print(0, "%.*s cable is not present\n", name_length(c), c.connector_name);
      else if (failed(c.status))
        UART_Print(0, "%.*s cable is failed, state=0x%08X\n", name_length(c), c.connector_name,
                   c.status);
      else {
        UART_Print(0, "%.*s cable data: state=0x%08X\n", name_length(c), c.connector_name, c.status);
        dump_pages(c);
      }
    }
    return 0;
  }
  if (word_is(sub, "intr_status")) {
    print_interrupt_line("  GPIO Read error\n");
    return 0;
  }
  if (word_is(sub, "trigger_isr")) {
    managed_cable_isr_handler(nullptr);
    return 0;
  }
  if (word_is(sub, "show_conn_map")) {
    const u32 external = std::min<u32>(board_get_external_connector_count(), MANCAB_MAX_EXT_PORTS);
    if (external) UART_Print(0, "ConnectorIndex   ConnectorName\n");
    for (u32 k = 0; k < external; ++k) {
      const board_connector* b = board_get_connector_name(k, 1);
      const int len = b ? static_cast<int>(strnlen(b->name, sizeof b->name)) : 0;
      UART_Print(0, "  %u           %.*s\n", k, len, b ? b->name : "");
    }
    return 0;
  }
  if (word_is(sub, "add_cable") || word_is(sub, "remove_cable") || word_is(sub, "set_state") ||
      word_is(sub, "host_event")) {
    if (!arg) {
      mancab_usage();
      return -1;
    }
    if (!number_after(arg, "conn=", aton, &n)) return -1;
    const bool valid = check_valid_cable_index(n) && cable_info_for_connector(n);
    if (word_is(sub, "host_event")) {
      u32 detail = 0;
      if (!valid || argc < 4 || !word_is(argv[3], "detail=")) {
        UART_Print(0, "   invalid arguments\n");
        return -1;
      }
      detail = static_cast<u32>(std::min<u64>(aton(argv[3] + 7), 0xFFFF));
      cable_event(static_cast<u16>(detail), n);
      return 0;
    }
    if (!valid) {
      UART_Print(0, "   invalid connector given (%u)\n", n);
      return -1;
    }
    const u8 bit = static_cast<u8>(1u << n);
    if (word_is(sub, "add_cable")) {
      if (!(cable_dbg_install_mask & bit)) {
        UART_Print(0, "Ignoring command: connector %u is not disabled\n", n);
        return 0;
      }
      cable_dbg_install_mask = static_cast<u8>(cable_dbg_install_mask & ~bit);
      managed_cable_isr_handler(nullptr);
      return 0;
    }
    if (word_is(sub, "remove_cable")) {
      if (cable_dbg_install_mask & bit) {
        UART_Print(0, "Ignoring command: connector %u already disabled\n", n);
        return 0;
      }
      cable_dbg_install_mask = static_cast<u8>(cable_dbg_install_mask | bit);
      managed_cable_isr_handler(nullptr);
      return 0;
    }
    if (argc < 4) {
      UART_Print(0, "   no cable state specified.\n");
      return -1;
    }
    u32 state = 0;
    if (!number_after(argv[3], "state=", aton, &state)) return -1;
    cable_info_for_connector(n)->status = state;
    return 0;
  }
  mancab_usage();
  return -1;
}

void managed_cable_reset() {
  managed_cable_started.store(false);
  std::memset(cables, 0, sizeof cables);
  cable_install_map = 0;
  cable_dbg_install_mask = 0;
  managed_cable_api_initialized = 0;
}
