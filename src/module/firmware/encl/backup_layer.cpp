// The backup-power layer's table and wrappers.
#include "firmware/encl/backup_layer.h"

#include "firmware/encl/backup_pic.h"

#include "firmware/hal/hal_init.h"
#include "firmware/runtime/print.h"

// Zero-filled, so every slot is null and the kind is GB_KIND_NONE before the layer starts. Each
// wrapper below therefore tests its slot before calling it.
gb_api_table gb_api = {};

namespace {

constexpr u32 GB_MISSING_ANSWER = 1;  // init, status and flash questions of an empty slot
constexpr s32 GB_CLEAR_BITS_MISSING = -1;
constexpr u32 GB_FIRST_BACKUP_REGION = 1;
// Either flag is enough: the size search skips a region only when both bits are clear.
constexpr u32 GB_BACKUP_REGION_FLAGS = HAL_MEM_CACHE_MODULE | HAL_MEM_CACHE;
constexpr u32 GB_BACKUP_UNIT_MIB = 8;
constexpr u32 KIB_PER_MIB = 1024;

// Preservation is switched through the back end; with none there is nothing to switch.
void gb_stub_set_preservation(u32) {}

// An empty slot reads as 0, the same as a clear flag, so callers cannot tell the two apart.
u8 flag(u8 id) { return gb_api.is_flag_set ? gb_api.is_flag_set(id) : 0; }
void set(u8 id, u8 v) {
  if (gb_api.set_flag) gb_api.set_flag(id, v);
}
bool pic() { return gb_api.kind == GB_KIND_CACHE_PIC; }

}  // namespace

// Assigning the whole table drops a back end installed earlier, so a back end must be installed
// after this call. The back end's own state is left alone, unlike in backup_layer_reset.
void init_green_backup_layer() {
  gb_api = {};
  gb_api.set_preservation = gb_stub_set_preservation;
  UART_Print(0, "initializing Green Backup layer...\n");
  sob_passfail(0, "Green Backup layer initialization\n");
}

// Leaves even the set-preservation slot null, so gb_set_preservation does nothing until the layer
// is started again.
void backup_layer_reset() {
  gb_api = {};
  gb_pic_reset_state();
}

// The order matters: the first call empties the table, the second fills it, and gb_init then calls
// through the slot just filled. Swapping the first two would leave gb_init with its missing
// answer, 1.
u32 backup_power_start(u32* kind, u32* backup_was_on, u32* min_good_units) {
  init_green_backup_layer();
  gb_pic_api_init(&gb_api);
  return gb_init(kind, backup_was_on, min_good_units);
}

bool gb_is_cache_pic() { return pic(); }
bool gb_is_embedded() { return gb_api.kind == GB_KIND_EMBEDDED; }

u32 gb_init(u32* kind, u32* backup_was_on, u32* min_good_units) {
  return gb_api.init ? gb_api.init(kind, backup_was_on, min_good_units) : GB_MISSING_ANSWER;
}
u32 gb_get_status(u32 kind, u8* record) {
  return gb_api.get_status ? gb_api.get_status(kind, record) : GB_MISSING_ANSWER;
}
void gb_set_preservation(u32 on) {
  // The stub is always there after the layer's start; a layer never started has no slot.
  if (gb_api.set_preservation) gb_api.set_preservation(on);
}
// Answers 0 whether or not a cleanup ran; the cache-PIC back end leaves this slot empty.
u32 gb_start_cleanup() {
  if (gb_api.cleanup) gb_api.cleanup();
  return 0;
}
u32 gb_get_flash_status(u8* record) {
  return gb_api.flash_status ? gb_api.flash_status(record) : GB_MISSING_ANSWER;
}
u32 gb_start_flash_erase() { return gb_api.flash_erase ? gb_api.flash_erase() : GB_MISSING_ANSWER; }

u8 gb_hw_error() { return flag(GB_FLAG_HW_ERROR); }
u8 gb_backup_error() { return flag(GB_FLAG_BACKUP_ERROR); }
u8 gb_restore_error() { return flag(GB_FLAG_RESTORE_ERROR); }
u8 gb_previous_backup_error() { return flag(GB_FLAG_PREVIOUS_BACKUP_ERROR); }
u8 gb_previous_restore_error() { return flag(GB_FLAG_PREVIOUS_RESTORE_ERROR); }
u8 gb_charge_error() { return flag(GB_FLAG_CHARGE_ERROR); }
u8 gb_brownout_event_detected() { return flag(GB_FLAG_BROWNOUT_EVENT); }
u8 gb_restore_event_detected() { return flag(GB_FLAG_RESTORE_EVENT); }
u8 gb_erase_needed() { return flag(GB_FLAG_ERASE_NEEDED); }
u8 gb_erase_started() { return flag(GB_FLAG_ERASE_STARTED); }
u8 gb_pic_in_bootloader() { return flag(GB_FLAG_PIC_IN_BOOTLOADER); }
u8 gb_pic_not_responding() { return flag(GB_FLAG_PIC_NOT_RESPONDING); }
u8 gb_pic_interrupts_supported() { return flag(GB_FLAG_PIC_INTERRUPTS_SUPPORTED); }
u8 gb_pic_interrupt_asserted() { return flag(GB_FLAG_PIC_INTERRUPT_ASSERTED); }
u8 gb_transportable_nand_supported() { return flag(GB_FLAG_TRANSPORTABLE_FLASH); }
// The value comes from get_flag alone, but a back end must fill both flag slots to be asked.
u8 gb_get_disabled_flag() {
  if (!gb_api.is_flag_set || !gb_api.get_flag) return 0;
  return gb_api.get_flag(GB_FLAG_PRESERVATION_DISABLED);
}
// Gives the back end's event byte as it stands, not 0 or 1: the cache PIC holds 1 after a restore
// and 2 after a brown-out.
u8 gb_data_preservation_event_detected() {
  return gb_api.get_flag ? gb_api.get_flag(GB_FLAG_DATA_PRESERVATION_EVENT) : 0;
}

void gb_set_hw_error_flag(u8 v) { set(GB_FLAG_HW_ERROR, v); }
void gb_set_backup_error_flag(u8 v) { set(GB_FLAG_BACKUP_ERROR, v); }
void gb_clear_backup_error_flag() { set(GB_FLAG_BACKUP_ERROR, 0); }
void gb_set_restore_error_flag(u8 v) { set(GB_FLAG_RESTORE_ERROR, v); }
// The cache-PIC back end ORs this value into a byte of bits, so 2 marks a previous backup error, 4
// a previous restore error, and 0 changes nothing.
void gb_set_previous_error_flag(u8 v) { set(GB_FLAG_PREVIOUS_BACKUP_ERROR, v); }
void gb_set_charge_error_flag(u8 v) { set(GB_FLAG_CHARGE_ERROR, v); }
// Overwrites the whole event byte, so a brown-out and a restore event are both forgotten.
void gb_clear_brnout_restore_flag() { set(GB_FLAG_DATA_PRESERVATION_EVENT, 0); }

u8 gb_backup_power_source_present() { return gb_api.source_present ? gb_api.source_present() : 0; }
u8 gb_backup_power_source_charged() { return gb_api.source_charged ? gb_api.source_charged() : 0; }
u32 gb_battery_status(u32* count, u32* charged_map) {
  // One backup source at most: unit 0, bit 0 of the map.
  const u32 present = gb_backup_power_source_present() ? 1 : 0;
  if (count) *count = present;
  // The && binds before the ?:, so an absent source gives 0 without asking about its charge.
  if (charged_map) *charged_map = present && gb_backup_power_source_charged() ? 1 : 0;
  return 0;
}
u16 gb_get_major_fw_revision() { return gb_api.major_revision ? gb_api.major_revision() : 0; }
u16 gb_get_minor_fw_revision() { return gb_api.minor_revision ? gb_api.minor_revision() : 0; }
u32 gb_get_bkps_state() { return gb_api.backup_state ? gb_api.backup_state() : 0; }

u8 gb_get_fbwc_status() {
  return pic() && gb_api.get_flag ? gb_api.get_flag(GB_FLAG_FBWC_STATUS) : 0;
}
u8 gb_get_erase_status() {
  // Returns the whole erase state, for example 2 while an erase runs, where gb_erase_needed
  // reduces it to one bit.
  return pic() && gb_api.get_flag ? gb_api.get_flag(GB_FLAG_ERASE_NEEDED) : 0;
}
u32 gb_read_pic_register(u8 reg, u8* out) {
  return pic() && gb_api.read_pic_register ? gb_api.read_pic_register(reg, out) : 0;
}
u32 gb_format_flash() {
  return pic() && gb_api.format_flash ? gb_api.format_flash() : GB_MISSING_ANSWER;
}
void gb_set_restore_energy_source_present(u8 present) {
  if (pic() && gb_api.set_restore_source_present) gb_api.set_restore_source_present(present);
}
const char* gb_decode_backup_status(u8 code) {
  if (pic() && gb_api.decode_backup_status) return gb_api.decode_backup_status(code);
  return "decoding is disabled";
}
u8 gb_restore_performed_without_ps_present() {
  return pic() && gb_api.restore_without_source ? gb_api.restore_without_source() : 0;
}
u8 gb_clear_error_flash_mem_present() {
  return pic() && gb_api.clear_flash_present_error ? gb_api.clear_flash_present_error() : 0;
}
void gb_set_pic_brn_bit() {
  if (pic() && gb_api.set_pic_brn_bit) gb_api.set_pic_brn_bit();
}
u8 gb_verify_pic_loaded_image() {
  // The default is the passing answer, so a board without this back end does not look like one
  // with the wrong PIC image.
  return pic() && gb_api.verify_loaded_image ? gb_api.verify_loaded_image() : 1;
}
u8 gb_erase_flash_and_enable_preservation(u8 a, u8 b) {
  return pic() && gb_api.erase_and_enable_preservation ? gb_api.erase_and_enable_preservation(a, b)
                                                       : 0;
}
u8 gb_clear_pic_preserve_bits() {
  return pic() && gb_api.clear_pic_preserve_bits ? gb_api.clear_pic_preserve_bits() : 1;
}
s32 gb_clear_pic_reg_bit(u8 reg, u8 value) {
  // The default -1 is also the back end's own answer for a failed register access.
  return pic() && gb_api.clear_pic_reg_bits ? gb_api.clear_pic_reg_bits(reg, value)
                                            : GB_CLEAR_BITS_MISSING;
}
u32 gb_program_pic(u8 forced) {
  return pic() && gb_api.program_pic ? gb_api.program_pic(forced) : GB_MISSING_ANSWER;
}
u8 gb_validate_pic_flash_fw(u8 skip_version_check) {
  return pic() && gb_api.validate_pic_image ? gb_api.validate_pic_image(skip_version_check) : 1;
}

u32 get_battery_type() { return GB_KIND_CACHE_PIC; }

// Takes the first flagged region and looks no further. For 1055000 KiB, the division gives 1030
// MiB; 1030 % 8 is 6, so the answer is 1024. A first region below 8 MiB gives 0.
u32 get_backup_ram_size() {
  u8 count = 0;
  hal_mem_region m{};
  // This call is made for the region count; its result is not checked, but count starts at 0, so
  // if it stays unfilled the loop is skipped and the answer is 0.
  HAL_API_RAM_GetMemInfo(0, &count, &m);
  for (u32 i = GB_FIRST_BACKUP_REGION; i < count; ++i) {
    // A region that cannot be read ends the search, and the answer is then 0.
    if (HAL_API_RAM_GetMemInfo(static_cast<u8>(i), nullptr, &m) != 0) break;
    if ((m.flags & GB_BACKUP_REGION_FLAGS) == 0) continue;
    const u32 mib = m.size_kib / KIB_PER_MIB;  // a partial MiB is dropped
    return mib - mib % GB_BACKUP_UNIT_MIB;
  }
  return 0;
}
