// Managed cables on the external connectors: the board CPLD reached through GPIO pins (cable
// presence, cable interrupts, cable power), the cables' memory maps read over one I2C bus per
// connector, their discovery, alarm masks and maker check, plug and unplug handling, and the
// console table and host reply parts that describe them (managed_cable.cpp).
//
// The layer runs only where the board reports managed-cable support; elsewhere every connector
// is refused and the fills find no cable.
//
// Concurrency: callers are firmware threads (BKGND, PARSE, host commands). The CPLD maps are read
// under the global interrupt lock; cable transfers drop it (the HAL serialises the buses).
#pragma once

#include "firmware/pal/encl_services.h"
#include "kernel/types.h"

inline constexpr u32 MANCAB_MAX_EXT_PORTS = 4;
inline constexpr u32 MANCAB_PAGE_BYTES = 128;
inline constexpr u8 MANCAB_CPLD_REGISTERS = 16;
inline constexpr u8 MANCAB_CPLD_LAST_MAP_START = 12;

// Cable types.
inline constexpr u8 MANCAB_TYPE_READING = 0;
inline constexpr u8 MANCAB_TYPE_PASSIVE = 1;
inline constexpr u8 MANCAB_TYPE_ACTIVE = 2;
inline constexpr u8 MANCAB_TYPE_OPTICAL = 3;
inline constexpr u8 MANCAB_TYPE_NONE = 4;

// Status bits; any value above 0xFFFF counts as failed.
inline constexpr u32 MANCAB_STATUS_INSTALLED = 1u << 0;
inline constexpr u32 MANCAB_STATUS_NOT_AUTHENTIC = 1u << 1;
inline constexpr u32 MANCAB_STATUS_MGMT_FAILED = 1u << 16;
inline constexpr u32 MANCAB_STATUS_CONFIG_FAILED = 1u << 17;
inline constexpr u32 MANCAB_STATUS_FAILED_ABOVE = 0xFFFF;

// CPLD register blocks (each read as a 4-bit map, register n + k giving bit k).
inline constexpr u8 MANCAB_CPLD_EXTERNAL = 0;
inline constexpr u8 MANCAB_CPLD_PRESENCE = 4;
inline constexpr u8 MANCAB_CPLD_INTERRUPT = 8;
inline constexpr u8 MANCAB_CPLD_POWER = 12;

// The maker's vendor OUI (memory-map bytes 165-167) that an authentic cable carries.
inline constexpr u8 MANCAB_MAKER_OUI[3] = {0x5A, 0x4F, 0x52};

// Event details of the cable events (class 2, code 0).
inline constexpr u16 MANCAB_EVENT_NOT_AUTHENTIC = 0;
inline constexpr u16 MANCAB_EVENT_MGMT_FAILED = 1;
inline constexpr u16 MANCAB_EVENT_LINK_ERRORS = 2;
inline constexpr u16 MANCAB_EVENT_CONFIG_FAILED = 3;

struct managed_cable {
  u8 connector;   // signal group the record describes
  u8 port_index;  // ordinal of the external connector
  u8 cable_type;  // MANCAB_TYPE_*
  char connector_name[8];
  u32 status;
  u8 lower_page[MANCAB_PAGE_BYTES];
  u8 page_00[MANCAB_PAGE_BYTES];
  u8 page_01[MANCAB_PAGE_BYTES];
  u8 page_02[MANCAB_PAGE_BYTES];
  u8 page_03[MANCAB_PAGE_BYTES];
  const struct nv_device_params* device;
};

// The transfers to a cable's memory (the HAL's direct reads and writes by default): bytes moved,
// 0 on failure. A test harness may point them at a model of the memory; set them only while no
// firmware thread uses the layer.
struct nv_device_params;
struct mancab_transfer_ops {
  u32 (*read)(const nv_device_params* device, u32 offset, u32 length, u8* buffer);
  u32 (*write)(const nv_device_params* device, u32 offset, u32 length, const u8* buffer);
};
extern mancab_transfer_ops mancab_transfer;

// ---- CPLD ------------------------------------------------------------------------------------
void managed_cable_qx_cpld_toggle_register(u8 reg);
u8 managed_cable_qx_cpld_read_register(u8 reg, bool strobe_after_read);
u8 managed_cable_qx_cpld_read_register_map(u8 first_register);
u32 managed_cable_qx_cpld_get_cable_presence_map();
u32 managed_cable_qx_cpld_get_bp_presence_map();
u32 managed_cable_qx_cpld_get_ext_cable_interrupt_map();
bool managed_cable_qx_cpld_is_sig_group_internal(u32 group);
u8 managed_cable_qx_cpld_enable_power_for_cable(u32 connector);
void managed_cable_qx_cpld_disable_power_for_cable(u32 connector);
// Level of the cable interrupt line (0 asserted), or -1 when it cannot be read.
s32 managed_cable_interrupt_line();

// ---- cables ----------------------------------------------------------------------------------
bool check_valid_cable_index(u32 connector);
managed_cable* cable_info_for_connector(u32 connector);
u8 managed_cable_type(u32 connector);
void managed_cable_init();
s32 discover_managed_cable(u32 connector);
s32 get_managed_cable_data(u32 connector);
s32 read_upper_page(u32 connector, u8 page, u8* buffer);
void managed_cable_isr_handler(void* context);
bool managed_cable_interrupt_handler();
void display_managed_cable_info();
// Resets the connector's cable bus (500 ms), waits 2 ticks and reads the cable again; for
// MANCAB_ALL_CONNECTORS every external connector's cable. 0 when every read succeeded.
inline constexpr u32 MANCAB_ALL_CONNECTORS = 0xFFFF;
s32 managed_cable_reset_and_reread(u32 connector);
u8 managed_cable_external_connector_count();
// The host's reads and writes of a connector's cable memory (bounded by its 256 bytes).
s32 managed_cable_read_device(u32 connector, u32 offset, u32 length, u8* buffer);
s32 managed_cable_write_device(u32 connector, u32 offset, u32 length, const u8* buffer);

// The cable part of a host reply: u32 status, part number, revision, serial, length (metres).
using mancab_bmic_cable_data = managed_cable_description;
// False when the connector has no record (a missing reply only validates).
bool fill_bmic_sense_subsystem_info_cable_data(u32 connector, mancab_bmic_cable_data* out);
// The 80-byte text of a cable event, "The cable attached to P%2.2s %s"; false for an unknown
// detail or connector.
bool mancab_event_text(u16 detail, u32 connector, char* text, u32 size);

// Field decoders of a memory map (lower page followed by page 00: 256 bytes).
u8 get_cable_max_SAS_rate(const u8* map);
u8 get_cable_type(const u8* map);
u16 get_cable_length(const u8* map);
bool is_cable_authentic(const u8* map);

// The background task's look at the cable interrupt line (the chip raises no GPIO interrupt):
// plug, unplug and cable interrupts are handled while the line is asserted.
void managed_cable_background_look();

// The console's "mancab" command (words from the command word on; `aton` reads the numbers).
int cli_managed_cable_cmd(int argc, char** argv, u64 (*aton)(const char*));

// Forgets the table (a fresh load).
void managed_cable_reset();
