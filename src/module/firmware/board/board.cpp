// The board record, its accessors, the NV-device wrappers and the "hw board" console commands.
#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/board/reset_state.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/runtime/fresh_value.h"

#include <bit>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/board/sensor.h"
#include "firmware/board/board_neighbours.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"

board_info info = {};
nv_device_params csp_nvram = {};
nv_device_params crypto_rtcc_sram = {};
u8 board_api_is_initialized = 0;
u8 csp_nvram_test_complete = 0;
u8 csp_nvram_test_result = 0;

namespace {

constexpr u32 LU_BOARD_NOT_INITIALIZED = 0xE3;
constexpr u32 BOARD_INIT_ASSERT_LINE = 183;

constexpr u32 CSP_NVRAM_SIZE = 65536;
constexpr u32 CSP_NVRAM_PAGE = 128;
constexpr u32 CSP_NVRAM_PROBE_BYTES = 4;
constexpr u32 CRYPTO_RTCC_SRAM_SIZE = 96;

u32 bootnvram_bootloader_size = 0;
u32 bootnvram_platform_image_size = 0;

// Reduced event mode: the SSP-initiator option with every connector in HBA mode.
bool initiator_mode() {
  return nvram_board.lnv_initiator_pass_through() && drive_board.ctrlr_all_connectors_hba();
}

const board_connector* internal_connector(u32 i) {
  return i < info.cfg.internal_connector_count && info.internal_connectors
             ? &info.internal_connectors[i]
             : nullptr;
}

const board_connector* external_connector(u32 i) {
  return i < info.cfg.external_connector_count && info.external_connectors
             ? &info.external_connectors[i]
             : nullptr;
}

u32 physical_map(u32 logical) {
  u32 out = 0;
  for (u32 n = 0; n < BOARD_PHY_BITS; ++n)
    if (logical & (1u << n)) {
      const u8 p = board_logical_to_physical_phy(static_cast<u8>(n));
      // A phy numbered past the mask's width has no bit to set.
      if (p < BOARD_PHY_BITS) out |= 1u << p;
    }
  return out;
}

u8 connector_on_expander(const board_connector* table, u32 count, u32 expander) {
  const u32 expanders = info.cfg.onboard_expander_count;
  if (expanders == 0 || expander > expanders || !info.onboard_expanders || !table) return 0;
  const u32 first = expander == expanders ? 0 : expander;
  const u32 last = expander == expanders ? expanders : expander + 1;
  for (u32 e = first; e < last; ++e)
    for (u32 c = 0; c < count; ++c)
      if (table[c].onboard_expander_id != 0 &&
          table[c].onboard_expander_id == info.onboard_expanders[e].id)
        return 1;
  return 0;
}

const nv_device_params* lookup_nv(u32 handle) {
  return info.ops.get_nv_params ? info.ops.get_nv_params(handle) : nullptr;
}

// Clips a transfer at the device's addressable size; the alert keeps the firmware's wording.
u32 clip_to_device(const nv_device_params* nv, u32 offset, u32 length) {
  const u64 end = static_cast<u64>(offset) + length;
  if (end <= nv->access.addressable_size) return length;
  sob_alert("%s handle=%u offset=%u len=%u > addressable_size=%u\n", "check_nvram_params",
            nv->handle, offset, length, nv->access.addressable_size);
  return offset >= nv->access.addressable_size ? 0 : nv->access.addressable_size - offset;
}

// One NV-device transfer: the handle's row, clipped at the device size; a short transfer is
// reported with the caller's name.
u32 nv_transfer(const char* name, bool write, u32 handle, u8* buffer, u32 offset, u32 length) {
  if (!buffer) return 0;
  const nv_device_params* nv = lookup_nv(handle);
  u32 moved = 0;
  if (nv) {
    const u32 n = clip_to_device(nv, offset, length);
    if (n)
      moved = write ? HAL_API_I2C_Direct_Write(nv, offset, n, buffer)
                    : HAL_API_I2C_Direct_Read(nv, offset, n, buffer);
  }
  if (moved != length)
    UART_Print(0, "%s handle=%u nv_params=%p offset=%u len=%u %s=%u return_address=0x%08X\n", name,
               handle, static_cast<const void*>(nv), offset, length,
               write ? "bytes_written" : "bytes_read", moved, 0u);
  return moved;
}

void preset_nv(nv_device_params* nv, u32 type, u8 bus, u8 address, u8 address_width, u32 timeout,
               u32 size, u32 page) {
  *nv = {};
  nv->device_type = type;
  nv->access.bus = bus;
  nv->access.address = address;
  nv->access.address_width = address_width;
  nv->access.data_width = 1;
  nv->access.timeout_ms = timeout;
  nv->access.addressable_size = size;
  nv->page_size = page;
}

const char* sideband_text() {
  if (!info.sideband) return "Unknown";
  if (info.sideband[0] == SGPIO_SIDEBAND_IBPI) return "SGPIO IBPI";
  if (info.sideband[0] == SGPIO_SIDEBAND_QX) return "SGPIO QX";
  if (info.sideband[1] == I2C_SIDEBAND_QX) return "I2C QX";
  return "Unknown";
}

u32 board_start_steps() {
  const u8 count = info.cfg.sensor_count;
  if (encl_sensor.sensor_register_init(count) == 0 && count != 0 && info.sensors)
    for (u8 i = 0; i < count; ++i) encl_sensor.sensor_register(&info.sensors[i], i);
  return info.ops.start ? info.ops.start(&info) : 0;
}

}  // namespace

// ---- start-up
// ----------------------------------------------------------------------------------------

u32 board_api_init(u32 subsystem_id, u32 reserved_word) {
  info.subsystem_id = subsystem_id;
  info.reserved_word = reserved_word;
  preset_nv(&csp_nvram, NV_DEVICE_TYPE_EEPROM, I2C_NOT_FITTED, I2C_NOT_FITTED, 2, 1, CSP_NVRAM_SIZE,
            CSP_NVRAM_PAGE);
  preset_nv(&crypto_rtcc_sram, NV_DEVICE_TYPE_SRAM, I2C_NOT_FITTED, I2C_NOT_FITTED, 1, 1,
            CRYPTO_RTCC_SRAM_SIZE, 0);
  // The preset CSP NVRAM is not fitted: its probe counts as done, with no device found.
  csp_nvram_test_complete = 1;
  csp_nvram_test_result = 0;
  const u32 status = board_api_init_sw_raid(&info);
  board_api_is_initialized = 1;
  return status;
}

void board_init() {
  if (!board_api_is_initialized) {
    HAL_LockUp(LU_BOARD_NOT_INITIALIZED, 0, "board_api_is_initialized", __func__, __FILE__,
               BOARD_INIT_ASSERT_LINE);
    return;
  }
  if (info.ops.phy_map_init) info.ops.phy_map_init(&info);
  if (info.ops.cable_management_setup)
    info.ops.cable_management_setup(&info, info.sideband ? info.sideband[2] : 0);
  cli_runtime.cli_register("hw", "board", "start", cli_board_start, "Re-start the board layer");
  cli_runtime.cli_register("hw", "board", "info", cli_board_info,
                           "Dump information about the board");
}

u32 board_start() { return board_start_steps(); }

u32 board_set_marketing_restrictions(u32 cache_size_mib) {
  if (!info.ops.set_restrictions) return info.restriction_mask;
  info.restriction_mask = info.ops.set_restrictions(cache_size_mib);
  return info.restriction_mask;
}

// ---- accessors
// ---------------------------------------------------------------------------------------

const char* board_vendor_id() { return info.cfg.vendor; }
const char* board_product_id() { return info.cfg.product; }
u8 board_get_number_of_phys() { return info.cfg.phy_count; }
u8 board_get_onboard_expander_count() { return info.cfg.onboard_expander_count; }
u8 board_get_internal_connector_count() { return info.cfg.internal_connector_count; }
u8 board_get_external_connector_count() { return info.cfg.external_connector_count; }
u8 board_get_total_connector_count() {
  return static_cast<u8>(info.cfg.internal_connector_count + info.cfg.external_connector_count);
}
u8 board_get_internal_signal_group_count() { return info.cfg.internal_signal_group_count; }
u8 board_get_external_signal_group_count() { return info.cfg.external_connector_count; }
u8 board_get_gpio_count() { return info.cfg.gpio_count; }
u8 board_sensor_count() { return info.cfg.sensor_count; }

u8 board_get_reserved_int_box_count() {
  if (info.cfg.internal_signal_group_count == 0) return 0;
  return static_cast<u8>(info.cfg.internal_signal_group_count +
                         info.cfg.extra_reserved_internal_boxes);
}

u8 board_is_dual_domain_capable() { return info.cfg.external_connector_count != 0; }
u8 board_get_min_sas_link_rate() { return info.cfg.min_link_rate; }
u8 board_get_max_sas_link_rate() { return info.cfg.max_link_rate; }
u32 board_get_max_da_devices() { return info.max_da_devices; }
u32 board_get_max_non_da_devices() { return info.cfg.max_non_da_devices; }
u8 board_get_default_controller_mode() { return info.cfg.default_controller_mode; }

u8 board_get_default_internal_connector_mode(u32 connector) {
  const board_connector* c = internal_connector(connector);
  return c ? c->mode : info.cfg.default_controller_mode;
}
u8 board_get_default_external_connector_mode(u32 connector) {
  const board_connector* c = external_connector(connector);
  return c ? c->mode : info.cfg.default_controller_mode;
}
u32 board_get_internal_connector_logical_phy_map(u32 connector) {
  const board_connector* c = internal_connector(connector);
  return c ? c->l_phy_map : 0;
}
u32 board_get_external_connector_logical_phy_map(u32 connector) {
  const board_connector* c = external_connector(connector);
  return c ? c->l_phy_map : 0;
}
u32 board_get_internal_connector_physical_phy_map(u32 connector) {
  const board_connector* c = internal_connector(connector);
  return c ? physical_map(c->l_phy_map) : 0;
}
u32 board_get_external_connector_physical_phy_map(u32 connector) {
  const board_connector* c = external_connector(connector);
  return c ? physical_map(c->l_phy_map) : 0;
}
u8 board_get_internal_connector_phy_count(u32 connector) {
  const board_connector* c = internal_connector(connector);
  return c ? static_cast<u8>(std::popcount(c->l_phy_map)) : 0;
}

const board_connector* board_get_connector_name(u32 index, u8 external) {
  return external ? external_connector(index) : internal_connector(index);
}

u32 board_get_onboard_expander_phy_map(u32 expander) {
  return expander < info.cfg.onboard_expander_count && info.onboard_expanders
             ? info.onboard_expanders[expander].phy_map
             : 0;
}
u8 board_get_onboard_expander_config(u32 expander) {
  return expander < info.cfg.onboard_expander_count && info.onboard_expanders
             ? info.onboard_expanders[expander].config
             : 0;
}
u8 board_internal_connector_on_onboard_expander(u32, u32 expander) {
  return connector_on_expander(info.internal_connectors, info.cfg.internal_connector_count,
                               expander);
}
u8 board_external_connector_on_onboard_expander(u32, u32 expander) {
  return connector_on_expander(info.external_connectors, info.cfg.external_connector_count,
                               expander);
}

u8 board_get_connector_from_sgpio_groupid(u32 group) {
  const u32 shift = (12u - 4u * group) % BOARD_PHY_BITS;
  const u32 mask = 0xFu << shift;
  for (u32 i = 0; i < info.cfg.internal_connector_count && info.internal_connectors; ++i)
    if (info.internal_connectors[i].l_phy_map & mask) return static_cast<u8>(i);
  sob_error("%s group_id=%u phy_map_mask=0x%08X no connector found\n", __func__, group, mask);
  return BOARD_NO_CONNECTOR;
}

u8 board_logical_to_physical_phy(u8 phy) {
  return phy < info.cfg.phy_count && info.phy_table ? info.phy_table[phy] : phy;
}

u8 board_physical_to_logical_phy(u8 phy) {
  for (u32 i = 0; i < info.cfg.phy_count && info.phy_table; ++i)
    if (info.phy_table[i] == phy) return static_cast<u8>(i);
  return phy;
}

u8 board_get_sgpio_sideband_type() { return info.sideband ? info.sideband[0] : 0; }
u8 board_get_i2c_sideband_type() { return info.sideband ? info.sideband[1] : 0; }
u8 board_get_cable_management_interface() { return info.sideband ? info.sideband[2] : 0; }
const board_gpio_entry* board_get_gpio_handle_map() { return info.gpio_map; }

u8 board_is_sig_group_internal(u8 group) {
  return info.ops.is_sig_group_internal ? info.ops.is_sig_group_internal(group) : 0;
}
u32 board_get_int_bp_presence_map() {
  if (info.cfg.internal_connector_count == 0 || !info.ops.internal_bp_presence_map) return 0;
  return info.ops.internal_bp_presence_map();
}
u32 board_get_ext_cable_presence_map() {
  if (info.cfg.external_connector_count == 0 || !info.ops.external_cable_presence_map) return 0;
  return info.ops.external_cable_presence_map();
}
u32 board_get_ext_cable_interrupt_map() {
  if (info.cfg.external_connector_count == 0 || !info.ops.external_cable_interrupt_map) return 0;
  return info.ops.external_cable_interrupt_map();
}
void board_enable_power_for_ext_cable(u8 port) {
  if (info.cfg.external_connector_count != 0 && info.ops.external_cable_power_on)
    info.ops.external_cable_power_on(port);
}
void board_disable_power_for_ext_cable(u8 port) {
  if (info.cfg.external_connector_count != 0 && info.ops.external_cable_power_off)
    info.ops.external_cable_power_off(port);
}

void board_set_i2c_backplane_bus_nums(u8* buses, u8* count) {
  if (info.ops.set_carrier_bus_nums) {
    info.ops.set_carrier_bus_nums(buses, count);
    return;
  }
  sw_raid_fill_bus_nums(buses, count, SW_RAID_DEFAULT_FIRST_BUS, SW_RAID_DEFAULT_BUS_COUNT);
}

// Only a test board whose chip serves a cable CPLD and whose record lists external connectors
// manages cables; the product boards have neither.
u8 board_is_managed_cable_supported() {
  return info.cfg.external_connector_count != 0 && HAL_API_GPIO_Cable_CPLD_Fitted() ? 1 : 0;
}
u8 board_get_vrkd_location(u32 sensor) {
  return info.ops.vrkd_location ? info.ops.vrkd_location(sensor) : BOARD_VRKD_NO_RULE;
}
u8 board_has_valid_pu_image(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
  return info.ops.has_valid_pu_image ? info.ops.has_valid_pu_image(a, b, c, d, e, f) : 1;
}
u8 board_has_redundant_copy_of_local_nvram() { return info.redundant_local_nvram; }
u8 board_power_mode_enabled() { return info.power_mode_enabled; }
u8 board_get_pcie_ssc_requirements() { return info.pcie_ssc_requirement; }
u32 board_static_power() { return info.static_power; }
u32 board_requires_host_to_configure_SAS_phys() { return info.host_configures_sas_phys; }
u32 board_has_external_ports_routed_via_midplane() { return info.external_ports_via_midplane; }
u32 board_is_in_storage_blade() { return info.in_storage_blade; }
u32 board_is_talvo_mezz() { return info.talvo_mezz; }
u32 board_supports_right_phy_ena_dis() { return info.right_phy_ena_dis; }
u32 board_requires_signed_firmware() { return info.requires_signed_firmware; }
u32 board_reports_switch_connector_instead_of_board_connector() {
  return initiator_mode() ? 1 : info.report_switch_connector;
}
u32 board_reports_switch_group_instead_of_box_on_port() {
  return initiator_mode() ? 1 : info.report_switch_group;
}
u32 board_requires_SAS_phys_to_remain_enabled() {
  return initiator_mode() ? 1 : info.sas_phys_remain_enabled;
}
u8 board_supports_encryption() {
  return drive_board.ctrlr_all_connectors_hba() ? 0 : info.cfg.encryption_supported;
}
void board_disable_encryption_support() { info.cfg.encryption_supported = 0; }
u8 board_is_fvb_board() { return info.fvb ? 1 : nvram_board.lnv_fvb(); }
u8 board_supports_data_preservation() {
  return board_is_fvb_board() ? 0 : info.cfg.data_preservation_kind != 0;
}
u8 board_has_compatible_cache_module() {
  return board_is_fvb_board() ? 1 : info.compatible_cache_module != 0;
}
u8 board_has_removeable_flash_memory() {
  return info.cfg.data_preservation_kind == 2 || info.cfg.data_preservation_kind == 4;
}
u32 board_get_marketing_restrictions() { return info.restriction_mask; }
u32 board_get_state() { return info.state; }
void board_set_state(u32 state) { info.state = state; }
u32 board_get_cache_start_address() { return info.cache_start_address; }
u32 board_get_lpram_start_address_cached() { return info.lpram_start_cached; }
u32 board_get_lpram_size_bytes() { return info.lpram_size_bytes; }
u32 board_get_lpram_end_address_cached() { return info.lpram_start_cached + info.lpram_size_bytes; }
u32 board_get_xrram_size_bytes() { return info.xrram_size_bytes; }
u32 board_get_debug_trace_log_size_bytes() { return info.debug_trace_log_size_bytes; }
u32 get_bootnvram_bootloader_size() { return bootnvram_bootloader_size; }
void set_bootnvram_bootloader_size(u32 size) { bootnvram_bootloader_size = size; }
u32 board_get_platform_image_size() { return bootnvram_platform_image_size; }
void board_set_platform_image_size(u32 size) { bootnvram_platform_image_size = size; }
void board_init_ROM_access() {}
void set_board_sensor_count(u8 count) { info.cfg.sensor_count = count; }
s32 board_take_stored_sensor_list() { return take_stored_sensor_list(&info); }
s32 board_take_stored_external_connectors() { return take_stored_external_connectors(&info); }

// ---- NV devices
// ----------------------------------------------------------------------------------------

u32 board_read_i2c_device(u32 handle, u8* buffer, u32 offset, u32 length) {
  return nv_transfer("board_read_i2c_device", false, handle, buffer, offset, length);
}
u32 board_write_i2c_device(u32 handle, const u8* buffer, u32 offset, u32 length) {
  // The HAL's write never modifies the buffer.
  return nv_transfer("board_write_i2c_device", true, handle, const_cast<u8*>(buffer), offset,
                     length);
}
u32 board_get_bootstrap_nv_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_BOOTSTRAP, buffer, offset, length);
}
u32 board_write_bootstrap_nv_data(const u8* buffer, u32 offset, u32 length) {
  return board_write_i2c_device(NV_HANDLE_BOOTSTRAP, buffer, offset, length);
}
u32 board_get_manufacture_nv_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_MANUFACTURING, buffer, offset, length);
}
u32 board_write_manufacture_nv_data(const u8* buffer, u32 offset, u32 length) {
  return board_write_i2c_device(NV_HANDLE_MANUFACTURING, buffer, offset, length);
}
u32 board_get_cache_nv_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_CACHE_NVRAM, buffer, offset, length);
}
u32 board_get_spd_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_SPD, buffer, offset, length);
}
u32 board_get_local_nv_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_LOCAL_NVRAM, buffer, offset, length);
}
u32 board_write_local_nv_data(const u8* buffer, u32 offset, u32 length) {
  return board_write_i2c_device(NV_HANDLE_LOCAL_NVRAM, buffer, offset, length);
}
u32 board_get_cache_pic_nv_data(u8* buffer, u32 offset, u32 length) {
  return board_read_i2c_device(NV_HANDLE_CACHE_PIC, buffer, offset, length);
}
u32 board_write_cache_pic_nv_data(const u8* buffer, u32 offset, u32 length) {
  return board_write_i2c_device(NV_HANDLE_CACHE_PIC, buffer, offset, length);
}
u32 board_write_cache_pic_stream(const u8* buffer, u32 reg, u32 length) {
  const nv_device_params* nv = lookup_nv(NV_HANDLE_CACHE_PIC);
  if (!nv || !buffer || reg >= nv->access.addressable_size || length == 0 ||
      length > nv->page_size)
    return 0;
  return HAL_API_I2C_Direct_Write(nv, reg, length, buffer);
}
u32 board_get_i2c_device_size(u32 handle) {
  const nv_device_params* nv = lookup_nv(handle);
  return nv ? nv->access.addressable_size : 0;
}
u32 get_bootstrap_nvram_size() { return board_get_i2c_device_size(NV_HANDLE_BOOTSTRAP); }

void board_register_csp_nvram(u8 bus, u8 address, u32 timeout_ms) {
  preset_nv(&csp_nvram, NV_DEVICE_TYPE_EEPROM, bus, address, 2, timeout_ms, CSP_NVRAM_SIZE,
            CSP_NVRAM_PAGE);
}
void board_register_crypto_rtcc_sram(u8 bus, u8 address, u32 timeout_ms) {
  preset_nv(&crypto_rtcc_sram, NV_DEVICE_TYPE_SRAM, bus, address, 1, timeout_ms,
            CRYPTO_RTCC_SRAM_SIZE, 0);
}
u8 board_has_crypto_rtcc_sram() {
  return crypto_rtcc_sram.access.bus != I2C_NOT_FITTED &&
         crypto_rtcc_sram.access.address != I2C_NOT_FITTED;
}
u8 board_has_csp_nvram() {
  if (csp_nvram.access.bus == I2C_NOT_FITTED || csp_nvram.access.address == I2C_NOT_FITTED)
    return 0;
  if (!csp_nvram_test_complete) {
    u8 probe[CSP_NVRAM_PROBE_BYTES];
    if (HAL_API_I2C_Direct_Read(&csp_nvram, 0, CSP_NVRAM_PROBE_BYTES, probe) ==
        CSP_NVRAM_PROBE_BYTES)
      csp_nvram_test_result = 1;
    csp_nvram_test_complete = 1;
  }
  return csp_nvram_test_result;
}

void copy_and_pad_string(char* destination, const char* source, u32 size) {
  if (!destination || !source || size == 0) return;
  const size_t len = std::strlen(source);
  for (u32 i = 0; i + 1 < size; ++i) destination[i] = i < len ? source[i] : ' ';
  destination[size - 1] = '\0';
}

void led_lockup(u32) {}

// ---- console
// ---------------------------------------------------------------------------------------------

int cli_board_start(int, char**) {
  board_start_steps();
  return 0;
}

int cli_board_info(int, char**) {
  UART_Print(0, "Subsystem ID:     0x%08X\n", info.subsystem_id);
  UART_Print(0, "Platform ID:      0x%08X\n", nvram_board.getPlatformId() & 0xFF);
  UART_Print(0, "Vendor ID:        %-8s\n", board_vendor_id());
  UART_Print(0, "Product ID:       %-16s\n", board_product_id());
  UART_Print(0, "Phys: %u\n", board_get_number_of_phys());
  UART_Print(0, "Max direct-attached: %u\n", board_get_max_da_devices());
  UART_Print(0, "Connectors: %u internal (%s), %u external (I2C)\n",
             board_get_internal_connector_count(), sideband_text(),
             board_get_external_connector_count());
  for (u32 i = 0; i < info.cfg.internal_connector_count && info.internal_connectors; ++i) {
    const board_connector& c = info.internal_connectors[i];
    UART_Print(0,
               " Internal Connector %u: name=%.*s l_phy_map=0x%08X p_phy_map=0x%08X mode=%u "
               "onboard_expander_id=%u group_id=%u\n",
               i, static_cast<int>(BOARD_CONNECTOR_NAME_SIZE), c.name, c.l_phy_map,
               physical_map(c.l_phy_map), c.mode, c.onboard_expander_id, c.signal_group_id);
  }
  for (u32 i = 0; i < info.cfg.external_connector_count && info.external_connectors; ++i) {
    const board_connector& c = info.external_connectors[i];
    UART_Print(0,
               " External Connector %u: name=%.*s l_phy_map=0x%08X p_phy_map=0x%08X mode=%u "
               "onboard_expander_id=%u\n",
               i, static_cast<int>(BOARD_CONNECTOR_NAME_SIZE), c.name, c.l_phy_map,
               physical_map(c.l_phy_map), c.mode, c.onboard_expander_id);
  }
  UART_Print(0, " Logical-Physical Phy Map\n");
  for (u32 i = 0; i < info.cfg.phy_count; ++i)
    UART_Print(0, "%7d %5u\n", static_cast<int>(i),
               board_logical_to_physical_phy(static_cast<u8>(i)));
  UART_Print(0, "Sensor Count:%u\n", info.cfg.sensor_count);
  for (u32 i = 0; i < info.cfg.sensor_count && info.sensors; ++i) {
    UART_Print(0, "Board Sensor Index:%u\n", i);
    encl_sensor.show_sensor_board_config_info(&info.sensors[i]);
  }
  return 0;
}

void board_reset_state() {
  reset_to_initial(info, csp_nvram, crypto_rtcc_sram, board_api_is_initialized,
                   csp_nvram_test_complete, csp_nvram_test_result, bootnvram_bootloader_size,
                   bootnvram_platform_image_size);
  g_sw_raid_arch = SW_RAID_ARCH_UNKNOWN;
}
