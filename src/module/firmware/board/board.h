// The board record: what the firmware knows of the hardware it runs on (phys, connectors,
// sidebands, I2C/NV devices, link rates, board features), built once at start-up from the PCI
// subsystem id and read everywhere through the accessors below. No other code reads the record.
//
// Locking: none. The record is written only during start-up (board_api_init, board_init) and by
// the console's "hw board start"; readers take no lock. The NV-device wrappers inherit the HAL I2C
// layer's locking.
#pragma once

#include <cstddef>

#include "firmware/hal/board_entry.h"
#include "firmware/hal/hal_i2c_device.h"
#include "firmware/runtime/lockup_save.h"
#include "kernel/types.h"

// ---- records
// ---------------------------------------------------------------------------------------

inline constexpr u32 BOARD_VENDOR_TEXT_SIZE = 8;
inline constexpr u32 BOARD_PRODUCT_TEXT_SIZE = 16;
inline constexpr u32 BOARD_CONNECTOR_NAME_SIZE = 8;
inline constexpr u32 BOARD_CONNECTORS_MAX = 8;  // per side
inline constexpr u32 BOARD_PHY_BITS = 32;       // width of a phy mask

// One connector of the board. The stored form is 15 bytes (internal) or 14 bytes (external,
// without the signal group); the in-memory record is padded.
struct board_connector {
  char name[BOARD_CONNECTOR_NAME_SIZE];  // "P" and the two characters of the short name
  u32 l_phy_map;                         // bit n = logical phy n
  u8 mode;                               // 0 RAID, 1 HBA, 2 Mixed
  u8 onboard_expander_id;                // 0 = none
  u8 signal_group_id;                    // internal connectors only
  u8 reserved;
};
static_assert(sizeof(board_connector) == 16);
inline constexpr u32 BOARD_INTERNAL_CONNECTOR_STORED_SIZE = 15;
inline constexpr u32 BOARD_EXTERNAL_CONNECTOR_STORED_SIZE = 14;

struct board_onboard_expander {
  u8 id;
  u8 config;
  u8 reserved[2];
  u32 phy_map;
};
static_assert(sizeof(board_onboard_expander) == 8);
inline constexpr u32 BOARD_EXPANDER_STORED_SIZE = 6;

inline constexpr u32 BOARD_SENSOR_DESCRIPTOR_SIZE = 21;
struct board_sensor_descriptor {
  u8 bytes[BOARD_SENSOR_DESCRIPTOR_SIZE];  // [0] sensor type, [2] location, the rest the sensor
                                           // layer's
};
static_assert(sizeof(board_sensor_descriptor) == BOARD_SENSOR_DESCRIPTOR_SIZE);

inline constexpr u32 BOARD_GPIO_MAP_END = 0xFFFFFFFF;
struct board_gpio_entry {
  u32 handle;  // BOARD_GPIO_MAP_END ends the map
  u32 value;
};

// The static configuration: the fields a stored board configuration block carries in its bytes
// 4..45, in their stored order and widths (42 bytes; the record pads to 44).
struct board_static_config {
  char vendor[BOARD_VENDOR_TEXT_SIZE];
  char product[BOARD_PRODUCT_TEXT_SIZE];
  u32 max_non_da_devices;
  u8 default_controller_mode;
  u8 data_preservation_kind;  // 0 none; 2 and 4 removable flash
  u8 encryption_supported;
  u8 min_link_rate;
  u8 max_link_rate;
  u8 cpld_type;
  u8 phy_count;
  u8 onboard_expander_count;
  u8 internal_connector_count;
  u8 internal_signal_group_count;
  u8 external_connector_count;  // also the external signal group count
  u8 extra_reserved_internal_boxes;
  u8 gpio_count;
  u8 sensor_count;
  u8 reserved[2];
};
static_assert(offsetof(board_static_config, max_non_da_devices) == 24);
static_assert(offsetof(board_static_config, sensor_count) == 41);
static_assert(sizeof(board_static_config) == 44);
inline constexpr u32 BOARD_STATIC_CONFIG_STORED_SIZE = 42;

// NV device handles.
inline constexpr u32 NV_HANDLE_BOOTSTRAP = 1;
inline constexpr u32 NV_HANDLE_MANUFACTURING = 2;
inline constexpr u32 NV_HANDLE_CACHE_NVRAM = 3;
inline constexpr u32 NV_HANDLE_SPD = 4;
inline constexpr u32 NV_HANDLE_LOCAL_NVRAM = 7;
inline constexpr u32 NV_HANDLE_CACHE_PIC = 8;

struct board_info;

// Variant operations. Each slot may be null unless said otherwise; the accessors test them.
struct board_ops {
  void (*cable_management_setup)(board_info* info, u8 interface_code);
  u8 (*is_sig_group_internal)(u8 group);
  u32 (*internal_bp_presence_map)();
  void (*set_carrier_bus_nums)(u8* buses, u8* count);  // count: capacity in, buses out
  u32 (*external_cable_presence_map)();
  void (*external_cable_power_on)(u8 port);
  void (*external_cable_power_off)(u8 port);
  u32 (*external_cable_interrupt_map)();
  u32 (*start)(board_info* info);
  void (*phy_map_init)(board_info* info);
  u32 (*set_restrictions)(u32 cache_size_mib);
  u8 (*has_valid_pu_image)(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
  const nv_device_params* (*get_nv_params)(u32 handle);
  u8 (*vrkd_location)(u32 sensor);
};

struct board_info {
  u32 subsystem_id;  // (device id << 16) | vendor id of the controller function's subsystem
  board_static_config cfg;
  board_ops ops;
  u32 reserved_word;
  // Memory-layout words: no variant fills them.
  u32 cache_start_address;
  u32 lpram_start_cached;
  u32 lpram_size_bytes;
  u32 xrram_size_bytes;
  u32 debug_trace_log_size_bytes;
  board_connector* internal_connectors;
  board_connector* external_connectors;
  u8* sideband;  // 3 bytes: SGPIO sideband type, I2C sideband type, cable-management interface
  board_onboard_expander* onboard_expanders;
  board_sensor_descriptor* sensors;
  board_gpio_entry* gpio_map;
  u8* phy_table;  // entry i = physical phy of logical phy i
  u32 sas_phys_remain_enabled;
  u32 external_ports_via_midplane;
  u32 host_configures_sas_phys;
  u32 report_switch_connector;
  u32 report_switch_group;
  u32 in_storage_blade;
  u32 talvo_mezz;
  u32 right_phy_ena_dis;
  u32 compatible_cache_module;
  u32 requires_signed_firmware;
  u32 restriction_mask;
  u32 state;
  u32 max_da_devices;
  u32 static_power;
  u8 redundant_local_nvram;
  u8 power_mode_enabled;
  u8 pcie_ssc_requirement;
  u8 fvb;
};

extern board_info info;
extern nv_device_params csp_nvram;
extern nv_device_params crypto_rtcc_sram;
extern u8 board_api_is_initialized;
extern u8 csp_nvram_test_complete;
extern u8 csp_nvram_test_result;

// Sideband byte values.
inline constexpr u8 SGPIO_SIDEBAND_IBPI = 1;
inline constexpr u8 SGPIO_SIDEBAND_QX = 2;
inline constexpr u8 I2C_SIDEBAND_QX = 1;
inline constexpr u8 BOARD_NO_CONNECTOR = 255;
inline constexpr u8 BOARD_VRKD_NO_RULE = 7;

// ---- start-up
// ----------------------------------------------------------------------------------------

u32 board_api_init(u32 subsystem_id, u32 reserved_word);
void board_init();
u32 board_start();
u32 board_set_marketing_restrictions(u32 cache_size_mib);

// ---- accessors
// ---------------------------------------------------------------------------------------

const char* board_vendor_id();
const char* board_product_id();
u8 board_get_number_of_phys();
u8 board_get_onboard_expander_count();
u8 board_get_internal_connector_count();
u8 board_get_external_connector_count();
u8 board_get_total_connector_count();
u8 board_get_internal_signal_group_count();
u8 board_get_external_signal_group_count();
u8 board_get_gpio_count();
u8 board_sensor_count();
u8 board_get_reserved_int_box_count();
u8 board_is_dual_domain_capable();
u8 board_get_min_sas_link_rate();
u8 board_get_max_sas_link_rate();
u32 board_get_max_da_devices();
u32 board_get_max_non_da_devices();
u8 board_get_default_controller_mode();
u8 board_get_default_internal_connector_mode(u32 connector);
u8 board_get_default_external_connector_mode(u32 connector);
u32 board_get_internal_connector_logical_phy_map(u32 connector);
u32 board_get_external_connector_logical_phy_map(u32 connector);
u32 board_get_internal_connector_physical_phy_map(u32 connector);
u32 board_get_external_connector_physical_phy_map(u32 connector);
u8 board_get_internal_connector_phy_count(u32 connector);
const board_connector* board_get_connector_name(u32 index, u8 external);
u32 board_get_onboard_expander_phy_map(u32 expander);
u8 board_get_onboard_expander_config(u32 expander);
// board_get_onboard_expander_config bit 0: the on-board expander serves an enclosure map.
inline constexpr u8 ONBOARD_EXP_ENCLOSURE_MAP = 1u << 0;
u8 board_internal_connector_on_onboard_expander(u32 ignored, u32 expander);
u8 board_external_connector_on_onboard_expander(u32 ignored, u32 expander);
u8 board_get_connector_from_sgpio_groupid(u32 group);
u8 board_logical_to_physical_phy(u8 phy);
u8 board_physical_to_logical_phy(u8 phy);
u8 board_get_sgpio_sideband_type();
u8 board_get_i2c_sideband_type();
u8 board_get_cable_management_interface();
const board_gpio_entry* board_get_gpio_handle_map();
u8 board_is_sig_group_internal(u8 group);
u32 board_get_int_bp_presence_map();
u32 board_get_ext_cable_presence_map();
u32 board_get_ext_cable_interrupt_map();
void board_enable_power_for_ext_cable(u8 port);
void board_disable_power_for_ext_cable(u8 port);
void board_set_i2c_backplane_bus_nums(u8* buses, u8* count);
u8 board_is_managed_cable_supported();
u8 board_get_vrkd_location(u32 sensor);
u8 board_has_valid_pu_image(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
u8 board_has_redundant_copy_of_local_nvram();
u8 board_power_mode_enabled();
u8 board_get_pcie_ssc_requirements();
u32 board_static_power();
u32 board_requires_host_to_configure_SAS_phys();
u32 board_has_external_ports_routed_via_midplane();
u32 board_is_in_storage_blade();
u32 board_is_talvo_mezz();
u32 board_supports_right_phy_ena_dis();
u32 board_requires_signed_firmware();
u32 board_reports_switch_connector_instead_of_board_connector();
u32 board_reports_switch_group_instead_of_box_on_port();
u32 board_requires_SAS_phys_to_remain_enabled();
u8 board_supports_encryption();
void board_disable_encryption_support();
u8 board_has_compatible_cache_module();
u8 board_has_removeable_flash_memory();
u32 board_get_marketing_restrictions();
u32 board_get_state();
void board_set_state(u32 state);
u32 board_get_cache_start_address();
u32 board_get_lpram_start_address_cached();
u32 board_get_lpram_size_bytes();
u32 board_get_lpram_end_address_cached();
u32 board_get_xrram_size_bytes();
u32 board_get_debug_trace_log_size_bytes();
u32 get_bootnvram_bootloader_size();
void set_bootnvram_bootloader_size(u32 size);
u32 board_get_platform_image_size();
void board_set_platform_image_size(u32 size);
void board_init_ROM_access();
void set_board_sensor_count(u8 count);
// The test boards' installer of their sensor list (board_config.h, take_stored_sensor_list); the
// next board start registers the sensors.
s32 board_take_stored_sensor_list();
// The test boards' installer of their external connectors (the managed-cable connectors their
// stored block lists; take_stored_external_connectors).
s32 board_take_stored_external_connectors();

// ---- NV devices
// ---------------------------------------------------------------------------------------- Every
// transfer answers the bytes moved. A transfer that reaches past the device's addressable size is
// clipped at the size (a start at or past the size moves nothing), never wrapped.

u32 board_read_i2c_device(u32 handle, u8* buffer, u32 offset, u32 length);
u32 board_write_i2c_device(u32 handle, const u8* buffer, u32 offset, u32 length);
u32 board_get_bootstrap_nv_data(u8* buffer, u32 offset, u32 length);
u32 board_write_bootstrap_nv_data(const u8* buffer, u32 offset, u32 length);
u32 board_get_manufacture_nv_data(u8* buffer, u32 offset, u32 length);
u32 board_write_manufacture_nv_data(const u8* buffer, u32 offset, u32 length);
u32 board_get_cache_nv_data(u8* buffer, u32 offset, u32 length);
u32 board_get_local_nv_data(u8* buffer, u32 offset, u32 length);
u32 board_write_local_nv_data(const u8* buffer, u32 offset, u32 length);
u32 board_get_i2c_device_size(u32 handle);
// Bytes for one register of the cache PIC that takes a stream (its programming registers): the
// register inside the device, at most one page of bytes, all sent to that register in one
// transfer. The bytes moved, 0 when refused or failed.
u32 board_write_cache_pic_stream(const u8* buffer, u32 reg, u32 length);
u32 get_bootstrap_nvram_size();

void board_register_csp_nvram(u8 bus, u8 address, u32 timeout_ms);
void board_register_crypto_rtcc_sram(u8 bus, u8 address, u32 timeout_ms);
u8 board_has_crypto_rtcc_sram();
u8 board_has_csp_nvram();

void copy_and_pad_string(char* destination, const char* source, u32 size);

// Console commands of the "hw board" group.
int cli_board_start(int argc, char** argv);
int cli_board_info(int argc, char** argv);
