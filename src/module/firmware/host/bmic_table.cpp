// The BMIC command table, its lookups and dispatcher, and the answers the handlers share.
#include "firmware/host/bmic.h"

#include <algorithm>
#include <cctype>

#include "firmware/host/ciss_host.h"
#include "firmware/host/config_change.h"
#include "firmware/host/ctlr_params.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/host/set_configuration.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"

namespace {

u32 read_write(logical_request* L) { return logical_read_write(L); }
// START_REBUILD is the rebuild's (background operations).
u32 start_rebuild(logical_request* L) { return bkgnd_host.bmic_start_rebuild(L); }
u32 background_disable(logical_request* L) { return bkgnd_host.bmic_background_disable(L); }
u32 sense_expand_ability(logical_request* L) { return bkgnd_host.bmic_expand_sense_capability(L); }
u32 background_enable(logical_request* L) { return bkgnd_host.bmic_background_enable(L); }
u32 set_surface_delay(logical_request* L) { return bkgnd_host.bmic_set_surface_delay(L); }
u32 sense_surface(logical_request* L) { return bkgnd_host.bmic_sense_surface_status(L); }
u32 blink_leds(logical_request* L) { return bkgnd_host.bmic_blink_drive_leds(L); }
u32 sense_blinking(logical_request* L) { return bkgnd_host.bmic_sense_blinking_drive_leds(L); }
u32 erase_invoke(logical_request* L) { return bkgnd_host.bmic_erase_invoke(L); }
u32 erase_sense(logical_request* L) { return bkgnd_host.bmic_erase_sense(L); }

// Unnamed rows that still carry a data direction: the SG check and the host's buffer handling
// see it although the opcode is refused.
constexpr u8 unnamed_to_host[] = {0x5A, 0x67, 0x73, 0x75, 0x9B, 0xA2, 0xAB, 0xAD,
                                  0xB0, 0xB1, 0xB3, 0xB4, 0xB6, 0xB8, 0xF0, 0xF6};
constexpr u8 unnamed_from_host[] = {0x53, 0x54, 0x58, 0x61, 0x74, 0x76, 0xA1,
                                    0xAA, 0xAF, 0xB2, 0xB5, 0xD2, 0xE1, 0xF7};
constexpr u8 unnamed_both[] = {0x41, 0x5C, 0x5F, 0x69, 0x6D, 0x91};

constexpr std::array<bmic_cmd_row, 256> make_bmic_cmd_table() {
  std::array<bmic_cmd_row, 256> t{};
  for (auto& r : t) r = {scsi_invalid_command, nullptr, BMIC_DIR_NONE};
  for (u8 op : unnamed_to_host) t[op].flags = BMIC_DIR_TO_HOST;
  for (u8 op : unnamed_from_host) t[op].flags = BMIC_DIR_FROM_HOST;
  for (u8 op : unnamed_both) t[op].flags = BMIC_DIR_BOTH;
  auto row = [&t](u8 op, bmic_handler h, const char* name, u8 dir, u8 sense) {
    t[op] = {h, name, dir | (static_cast<u64>(sense) << BMIC_SENSE_SHIFT)};
  };
  row(0x10, bmic_identify_logical_drive, "ID_UNIT", BMIC_DIR_TO_HOST, 0);
  row(0x11, bmic_identify_controller, "ID_CTLR", BMIC_DIR_TO_HOST, 0);
  row(0x12, bmic_sense_logical_drive_status, "SENSE_UNIT_STATUS", BMIC_DIR_TO_HOST, 0);
  row(0x13, start_rebuild, "START_REBUILD", BMIC_DIR_NONE, 0);
  row(0x14, bmic_get_request_sense_data, "GET_SENSE_DATA", BMIC_DIR_TO_HOST, 0);
  row(0x15, bmic_identify_physical_drive, "ID_PHYS_DRIVE", BMIC_DIR_TO_HOST, 0);
  row(0x16, blink_leds, "BLINK_DRIVE_LEDS", BMIC_DIR_FROM_HOST, 0x17);
  row(0x17, sense_blinking, "SENSE_BLINKING", BMIC_DIR_TO_HOST, 0);
  row(0x18, bmic_identify_logical_drive, "ID_UNIT_EXT", BMIC_DIR_TO_HOST, 0);
  row(0x19, bmic_sense_logical_drive_status, "SENSE_ORIG_UNIT_STATUS", BMIC_DIR_TO_HOST, 0);
  row(0x1A, bmic_initiate_period_sampling, "OVK_INIT", BMIC_DIR_TO_HOST, 0);
  row(0x1D, bmic_get_non_expander_bp_inventory, "GET_BP_INVENTORY", BMIC_DIR_TO_HOST, 0);
  row(0x20, read_write, "READ", BMIC_DIR_TO_HOST, 0);
  row(0x26, bmic_read_deferred_update, "READ_DRIVE_FW_UPDATE", BMIC_DIR_TO_HOST, 0);
  row(0x27, bmic_sense_deferred_update, "SENSE_DRIVE_FW_STATUS", BMIC_DIR_TO_HOST, 0);
  row(0x30, read_write, "WRITE", BMIC_DIR_FROM_HOST, 0x20);
  row(0x31, read_write, "WRITE_TO_MEDIA", BMIC_DIR_FROM_HOST, 0x20);
  row(0x36, bmic_write_deferred_update, "WRITE_DRIVE_FW_UPDATE", BMIC_DIR_FROM_HOST, 0);
  row(0x37, bmic_set_deferred_update_status, "SET_DRIVE_FW_STATUS", BMIC_DIR_FROM_HOST, 0x27);
  row(0x40, bmic_reset_command, "RESET_CONTROLLER", BMIC_DIR_NONE, 0);
  row(0x42, bmic_diags_pass_thru_special, "DIAGS_PASS_THRU", BMIC_DIR_BOTH, 0);
  row(0x43, bmic_SenseNVRAM, "SENSE_LOCAL_NVRAM", BMIC_DIR_TO_HOST, 0);
  row(0x44, bmic_SenseNVRAM, "SENSE_FACTORY_NVRAM", BMIC_DIR_TO_HOST, 0);
  row(0x45, bmic_SenseNVRAM, "SENSE_CACHE_NVRAM", BMIC_DIR_TO_HOST, 0);
  row(0x46, bmic_i2c_nvram_passthru, "I2C_NVRAM_PASSTHRU", BMIC_DIR_BOTH, 0);
  row(0x47, bmic_SetNVRAM, "SET_FACTORY_NVRAM", BMIC_DIR_FROM_HOST, 0x44);
  row(0x50, bmic_sense_configuration, "SENSE_CONFIG", BMIC_DIR_TO_HOST, 0);
  row(0x51, bmic_set_configuration, "SET_CONFIG", BMIC_DIR_FROM_HOST, 0x50);
  row(0x52, bmic_bypass_volume_state, "BYPASS_UNIT_STATE", BMIC_DIR_NONE, 0);
  row(0x55, bmic_sense_configuration, "SENSE_ORIG_CONFIG", BMIC_DIR_TO_HOST, 0);
  row(0x56, bmic_reorder_logical_volumes, "REORDER_UNITS", BMIC_DIR_FROM_HOST, 0);
  row(0x57, bmic_label_logical_volume, "LABEL_UNIT", BMIC_DIR_FROM_HOST, 0);
  row(0x59, sense_expand_ability, "SENSE_EXP_ABILITY", BMIC_DIR_TO_HOST, 0);
  row(0x5D, bmic_sense_mirror_drive_pair_info, "SENSE_MIRROR_PAIRS", BMIC_DIR_TO_HOST, 0);
  row(BMIC_SPLIT_RESYNC, bmic_split_or_resync_mirrored_volumes, "SPLIT_RESYNC", BMIC_DIR_FROM_HOST,
      0x50);
  row(0x60, set_surface_delay, "SET_SURFACE_DELAY", BMIC_DIR_FROM_HOST, 0);
  row(0x62, nullptr, "SET_MP_DELAY", BMIC_DIR_FROM_HOST, 0);
  row(0x63, bmic_set_controller_parameters, "SET_CTLR_PARAMS", BMIC_DIR_FROM_HOST, 0x64);
  row(0x64, bmic_sense_controller_parameters, "SENSE_CTLR_PARAMS", BMIC_DIR_TO_HOST, 0);
  row(0x65, bmic_sense_bus_parameters, "SENSE_BUS_PARAMS", BMIC_DIR_TO_HOST, 0);
  row(0x66, bmic_sense_subsystem_info, "SENSE_SUBSYS", BMIC_DIR_TO_HOST, 0);
  row(0x68, bmic_csmi_pass_thru, "CSMI_PASS_THRU", BMIC_DIR_BOTH, 0);
  row(0x6A, bmic_cli_pass_through, "CLI_PASS_THRU", BMIC_DIR_FROM_HOST, 0);
  row(0x6B, bmic_pal_pass_thru, "PAL_PASS_THRU", BMIC_DIR_BOTH, 0);
  row(BMIC_COMPONENT_FLASH, bmic_component_flash, "COMPONENT_FLASH", BMIC_DIR_FROM_HOST, 0);
  row(BMIC_CLEAR_CONFIG, bmic_clear_controller_config, "CLEAR_CONFIG", BMIC_DIR_FROM_HOST, 0);
  row(0x70, sense_surface, "SENSE_SURFACE", BMIC_DIR_TO_HOST, 0);
  row(0x72, nullptr, "SENSE_MP_STATUS", BMIC_DIR_TO_HOST, 0);
  row(0x90, bmic_CissScsiMapper, "SCSI_OP", BMIC_DIR_BOTH, 0);
  row(0x92, bmic_tape_special_inquiry, "TAPE_INQ", BMIC_DIR_TO_HOST, 0);
  row(0x93, scsi_no_op, "NO_OP", BMIC_DIR_NONE, 0);
  row(0x94, bmic_reset_device, "RESET_DEVICE", BMIC_DIR_NONE, 0);
  row(0x96, bmic_MessageRequest, "MESSAGE_REQ", BMIC_DIR_NONE, 0);
  row(0x98, background_disable, "BKGND_DISABLE", BMIC_DIR_NONE, 0);
  row(0x99, background_enable, "BKGND_ENABLE", BMIC_DIR_NONE, 0);
  row(0xA0, nullptr, "MON_PERF", BMIC_DIR_BOTH, 0);
  row(0xA3, nullptr, "SENSE_TH_STATUS", BMIC_DIR_TO_HOST, 0);
  row(0xA4, nullptr, "MP_PARAM_CTL", BMIC_DIR_BOTH, 0);
  row(0xA5, bmic_write_host_wellness, "WRITE_WELLNESS", BMIC_DIR_FROM_HOST, 0);
  row(0xA6, nullptr, "DRV_ERRLOG", BMIC_DIR_TO_HOST, 0);
  row(0xA7, bmic_pms_start, "PMS_START", BMIC_DIR_NONE, 0);
  row(0xA8, bmic_pms_read_record, "PMS_READ", BMIC_DIR_TO_HOST, 0);
  row(0xA9, bmic_pms_stop, "PMS_STOP", BMIC_DIR_NONE, 0);
  row(0xC0, bmic_set_cache_configuration, "SET_CACHE", BMIC_DIR_FROM_HOST, 0xC1);
  row(0xC1, bmic_sense_cache_status, "SENSE_CACHE", BMIC_DIR_TO_HOST, 0);
  row(0xC2, bmic_flush_dirty_cache_buffers, "FLUSH_CACHE", BMIC_DIR_FROM_HOST, 0);
  row(0xC8, bmic_get_raid_layout_map, "GET_RAID_LAYOUT_MAP", BMIC_DIR_TO_HOST, 0);
  row(0xD0, bmic_notify_on_event, "NOTIFY_ON_EVENT", BMIC_DIR_TO_HOST, 0);
  row(0xD1, bmic_async_event_notify, "ASYNC_EVENT_NOTIFY", BMIC_DIR_BOTH, 0);
  row(0xE0, bmic_accept_media_exchange, "ACCEPT_MEDIA", BMIC_DIR_NONE, 0);
  row(0xE4, erase_invoke, "ERASE", BMIC_DIR_FROM_HOST, 0xE5);
  row(0xE5, erase_sense, "SENSE_ERASE", BMIC_DIR_TO_HOST, 0);
  row(0xF1, bmic_fail_physical_drive, "FAIL_DRIVE", BMIC_DIR_FROM_HOST, 0);
  row(0xF2, bmic_firmware_debug, "FIRMWARE_DEBUG", BMIC_DIR_BOTH, 0);
  row(0xF3, nullptr, "SET_MP_VALUES", BMIC_DIR_FROM_HOST, 0xA0);
  row(0xF4, bmic_debug_set_diags_options, "SET_DIAGS_OPTIONS", BMIC_DIR_FROM_HOST, 0xF5);
  row(0xF5, bmic_debug_sense_diags_options, "SENSE_DIAGS_OPTIONS", BMIC_DIR_TO_HOST, 0);
  row(0xF8, scsi_no_op, "FLASH_VPP_ENABLE", BMIC_DIR_NONE, 0);
  row(0xF9, bmic_mark_bad_sector, "MARK_BAD_SECTOR", BMIC_DIR_FROM_HOST, 0);
  row(0xFA, bmic_inject_faults, "INJECT_FAULTS", BMIC_DIR_FROM_HOST, 0);
  row(0xFB, scsi_no_op, "INIT_PERF_MODE", BMIC_DIR_NONE, 0);
  row(0xFE, scsi_invalid_command, "LOW_LEVEL_FW_VERIFY", BMIC_DIR_BOTH, 0);
  return t;
}

constexpr u32 count_named(const std::array<bmic_cmd_row, 256>& t) {
  u32 n = 0;
  for (const auto& r : t) n += r.name != nullptr;
  return n;
}
constexpr u32 count_with_direction(const std::array<bmic_cmd_row, 256>& t) {
  u32 n = 0;
  for (const auto& r : t) n += !r.name && (r.flags & BMIC_DIR_MASK) != BMIC_DIR_NONE;
  return n;
}

// The handler a request of this opcode runs: an unnamed row, a row whose handler is not built and
// LOW_LEVEL_FW_VERIFY all answer as an unsupported opcode.
bmic_handler bmic_row_handler(u32 opcode) {
  if (opcode > 255) return scsi_invalid_command;
  const bmic_handler h = bmic_cmd_table[opcode].handler;
  return h ? h : scsi_invalid_command;
}

}  // namespace

constinit const std::array<bmic_cmd_row, 256> bmic_cmd_table = make_bmic_cmd_table();
static_assert(count_named(make_bmic_cmd_table()) == 82, "82 opcodes have names");
static_assert(count_with_direction(make_bmic_cmd_table()) == 36,
              "36 unnamed opcodes carry a direction");
static_assert(make_bmic_cmd_table()[0x47].flags >> BMIC_SENSE_SHIFT == 0x44);
static_assert(make_bmic_cmd_table()[BMIC_ID_CTLR].handler == bmic_identify_controller);
static_assert(make_bmic_cmd_table()[0xFE].handler == scsi_invalid_command);

u32 execute_bmic_request(logical_request* L) { return bmic_row_handler(L->command)(L); }

u8 bmic_command_supported(u32 opcode) {
  return bmic_row_handler(opcode) != scsi_invalid_command ? 1 : 0;
}

const char* bmic_command_to_ascii(u32 opcode) {
  if (opcode > 255 || !bmic_cmd_table[opcode].name) return "";
  return bmic_cmd_table[opcode].name;
}

u8 bmic_command_to_data_direction(u32 opcode) {
  return opcode > 255 ? 0 : static_cast<u8>(bmic_cmd_table[opcode].flags & BMIC_DIR_MASK);
}

u8 bmic_get_data_direction(u8 opcode) { return bmic_command_to_data_direction(opcode); }

u32 bmic_matching_sense_command(u32 opcode) {
  if (opcode > 255) return BMIC_NO_COMMAND;
  const u32 s =
      static_cast<u32>((bmic_cmd_table[opcode].flags & BMIC_SENSE_MASK) >> BMIC_SENSE_SHIFT);
  return s ? s : BMIC_NO_COMMAND;
}

u8 bmic_command_is_read_or_write(u8 opcode) {
  return bmic_cmd_table[opcode].handler == read_write ? 1 : 0;
}

u32 bmic_ascii_to_command(const char* text) {
  if (!text) return BMIC_NO_COMMAND;
  for (u32 op = 0; op < 256; ++op) {
    const char* n = bmic_cmd_table[op].name;
    if (!n) continue;
    u32 i = 0;
    while (n[i] && text[i] &&
           std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(text[i])))
      ++i;
    if (!n[i] && !text[i]) return op;
  }
  return BMIC_NO_COMMAND;
}

u8 valid_bmic_unit(const logical_request* L) {
  constexpr u8 UNITS_END = 64, CONTROLLER_END = 128;
  if (L->unit < UNITS_END || L->unit >= CONTROLLER_END) return 1;
  return (L->command == BMIC_NOTIFY_ON_EVENT || L->command == BMIC_FIRMWARE_DEBUG) ? 1 : 0;
}

bool bmic_is_transfer_length_correct(u32 opcode, u32 subcommand, u16 transfer_length, u16 needed) {
  if (transfer_length >= needed) return true;
  sob_error(
      "Cmd 0x%x subcommand 0x%x: transfer length was not large enough: cmd transfer length = %u "
      "bytes and %u bytes was needed\n",
      opcode, subcommand, transfer_length, needed);
  return false;
}

void bmic_send_reply(logical_request* L, const u8* reply, u32 length) {
  (void)scsi_copy_to_host(L, reply, length);
}

u32 bmic_fetch_parse_data(logical_request* L, u8* buffer, u32 length) {
  (void)scsi_copy_from_host(L, buffer, length);
  return 0;
}

void bmic_set_cmd_error(logical_request* L, u8 key, u8 asc, u8 ascq) {
  host_transport_set_cmd_status(&L->host, CISS_CMD_INVALID, 0);
  if (u8* sense = host_transport_set_scsi_resp_data(&L->host, hw::SCSI_STATUS_CHECK_CONDITION,
                                                    hw::SENSE_FIXED_LENGTH))
    build_internal_scsi_response_data(sense, key, asc, ascq);
  L->status = BMIC_STATUS_INVALID;
}
