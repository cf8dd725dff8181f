// The cache-PIC back end of the backup-power layer.
#include "firmware/encl/backup_pic.h"

#include <cstring>

#include "firmware/encl/backup_layer.h"
#include "firmware/hal/board_entry.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "interface/os_services.h"

namespace {

// gb_pic_data: the back end's state, one byte each.
enum pic_byte : u32 {
  PD_SOURCE_PRESENT = 0,
  PD_BACKUP_ERROR = 1,
  PD_RESTORE_ERROR = 2,
  // Latched: start-up does not clear it. It goes back to 0 through gb_pic_api_set_flag,
  // gb_pic_note_flash_done or a state reset.
  PD_HW_ERROR = 3,
  // 0 for no error, CHARGE_ERROR (1) or CHARGER_FAILURE (2).
  PD_CHARGE_ERROR = 4,
  PD_FW_REVISION = 5,
  PD_PRESERVATION_DISABLED = 6,
  // Bits: 0x01 says a previous charge error was already reported; 0x02 and 0x04 are the previous
  // backup and restore errors.
  PD_PREVIOUS_ERRORS = 7,
  PD_EVENTS = 8,
  // 0 when idle, else ERASE_NEEDED or ERASE_STARTED, or one of the FLASH_ERASE_* end states. Only
  // a state with the ERASE_STARTED bit is followed by erase_handling, so a failed erase (4 or 8)
  // stays put and is not retried.
  PD_ERASE_STATE = 9,
  PD_FLASH = 10,
  // HAL_FAILED_* bits for the calls that failed. HAL_FAILED_ERASE also stops erase_handling from
  // starting another erase by itself.
  PD_HAL_FAILURES = 11,
  PD_FLASH_FLAGS = 12,
  PD_INTERRUPT_ASSERTED = 13,
  // 0 while nothing is wrong, else a combination of bits 1 and 2. The value 3 is a state of its
  // own: tests for exactly 1 or exactly 2 do not match it.
  PD_PIC_STATE = 14,
  PD_SIZE = 17,
};

constexpr u8 PREVIOUS_CHARGE_NOTED = 0x01;
constexpr u8 EVENT_RESTORE = 0x01;
constexpr u8 EVENT_BROWNOUT = 0x02;
constexpr u8 ERASE_NEEDED = 0x01;
constexpr u8 ERASE_STARTED = 0x02;
constexpr u8 FLASH_RESTORE_WITHOUT_SOURCE = 0x04;
constexpr u8 FLASH_FAILURE_SEEN = 0x08;
constexpr u8 FLASH_REMOVABLE = 0x10;
constexpr u8 FLASH_DETECTED = 0x20;
constexpr u8 FLASH_BITS = FLASH_REMOVABLE | FLASH_DETECTED;
constexpr u8 HAL_FAILED_REGION = 0x01;
constexpr u8 HAL_FAILED_PRESERVATION = 0x02;
constexpr u8 HAL_FAILED_STATUS = 0x04;
constexpr u8 HAL_FAILED_ERASE = 0x08;
constexpr u8 FLASH_FLAGS_INTERRUPTS = 0x04;
constexpr u8 PIC_NOT_RESPONDING = 1;
constexpr u8 PIC_IN_BOOTLOADER = 2;
constexpr u8 PIC_STUCK_IN_BOOTLOADER = 3;
// Equals 3, the same value as PIC_STUCK_IN_BOOTLOADER.
constexpr u8 PIC_FLASH_FAILED = PIC_NOT_RESPONDING | PIC_IN_BOOTLOADER;
constexpr u8 REVISION_UNKNOWN = 255;
constexpr u8 CHARGE_ERROR = 1;
constexpr u8 CHARGER_FAILURE = 2;
// With one of these set, a PIC that is not idle is not taken for a hardware error.
constexpr u8 CSR1_BACKUP_FLAGS = PIC_CSR1_FCD | PIC_CSR1_BDTF | PIC_CSR1_BRN;
// Masks the error bit together with the detached bit, so that comparing with the error bit alone
// also demands an attached source.
constexpr u8 CSR3_CHARGE_FAULT_MASK = PIC_CSR3_CHARGE_ERROR | PIC_CSR3_DETACHED;
constexpr u8 CSR3_PREVIOUS_FAULT_MASK = PIC_CSR3_PREVIOUS_CHARGE_ERROR | PIC_CSR3_DETACHED;
// Comparing the masked value with PIC_CSR3_CHARGED alone demands charged, attached, and neither a
// present nor a previous charge error.
constexpr u8 CSR3_CHARGED_MASK = PIC_CSR3_CHARGE_ERROR | PIC_CSR3_DETACHED | PIC_CSR3_CHARGED |
                                 PIC_CSR3_PREVIOUS_CHARGE_ERROR;
constexpr u8 CSR2_FAULT = 0xE0;
constexpr u8 CSR2_SHORT = 0x20;
constexpr u8 CSR2_OPEN = 0x40;
constexpr u8 CSR2_VOLTAGE = 0x80;
constexpr u8 CSR1_CLEAR_FCD = 0x80;
constexpr u8 CSR1_SET_BRN = 0x08;
constexpr u8 CSR3_CLEAR_ERASE = 0x01;
constexpr u8 FLASH_MISSING_CLEAR = 1;
constexpr u8 CACHE_NVRAM_FLASH_MISSING = 0x10;
constexpr u32 IDLE_POLLS = 200;
constexpr u32 BRN_ATTEMPTS = 2;

// The flash-backed cache status the HAL gives (40 bytes).
constexpr u32 FS_FLAGS_A = 0;
// A 32-bit little-endian value: 0 or RESTORE_TIMED_OUT means the restore failed, anything else is
// taken as its duration.
constexpr u32 FS_RESTORE_TIME = 4;
constexpr u32 FS_ERASE_STATUS = 8;
constexpr u32 FS_BACKUP_STATUS = 9;
constexpr u32 FS_RESTORE_STATUS = 10;
constexpr u32 FS_FLAGS_B = 12;
constexpr u32 FS_A_VALID = 0x01;
constexpr u32 FS_A_NOT_KEPT = 0x04;
constexpr u32 FS_A_ERASE_NEEDED = 0x40;
// Lies above the low byte, so it is lost when the flags are narrowed into PD_FLASH_FLAGS and has
// to be tested on the full word.
constexpr u32 FS_A_HW_ERROR = 0x100;
constexpr u32 FS_B_ERASE_VALID = 0x01;
constexpr u32 RESTORE_TIMED_OUT = 0xFFFFFFFF;

// The status record of the layer (24 bytes).
constexpr u32 REC_PRESENT = 0;
constexpr u32 REC_CHARGED = 4;
// The three raw control and status bytes, at offsets 8 to 10 of the record.
constexpr u32 REC_CSR = 8;

// Erase statuses of the flash status.
constexpr u8 ERASE_DONE = 1;
// The same value as the ERASE_STARTED bit, so it also serves as the erase state once an erase is
// started.
constexpr u8 ERASE_RUNNING = 2;
constexpr u8 ERASE_RUNNING_TOO = 0x10;
constexpr u8 ERASE_FAILED = 4;
constexpr u8 ERASE_VERIFIED = 8;
constexpr u8 ERASE_VERIFY_FAILED = 0x20;
constexpr u8 FLASH_ERASE_FAILED = 4;
constexpr u8 FLASH_ERASE_CLEAR_FAILED = 8;
constexpr u8 FLASH_ERASE_COMPLETED = 0x10;
constexpr u8 FLASH_ERASE_HELD = 0x20;  // with bit 1: an erase that is not followed

// Start-up goes no further with a module of another size.
constexpr u32 CACHE_SIZES_MIB[] = {64, 128, 256, 512, 1024, 2048, 4096};

// Shared by start-up, the status poll, the flag accessors and the PIC interrupt hook. Nothing in
// the flag accessors takes a lock.
u8 pd[PD_SIZE];
u32 status_broke = 0;
// Copy of the last record HAL_API_Batt_GetStatus built, for callers that hold the
// interrupt-disable lock.
u8 buffered[GB_STATUS_RECORD_SIZE];
bool buffered_valid = false;

u32 le32_at(const u8* b, u32 at) { return zbytes::le32(b + at); }

// Turns the register call's 0-for-success into true. A read of three bytes from PIC_REG_CSR1
// yields control and status 1, 2 and 3 in that order.
bool read_regs(u8 first, u8* out, u32 n) { return tusk_read_reg(first, out, n) == 0; }
bool write_reg(u8 reg, u8 v) { return tusk_write_reg(reg, &v, 1) == 0; }

// Only flash marked removable and not detected counts as absent: flash bits 0x10 give false, while
// 0x00, 0x20 and 0x30 give true. A board without data preservation has none in any case.
bool flash_present() {
  return board_supports_data_preservation() && (pd[PD_FLASH] & FLASH_BITS) != FLASH_REMOVABLE;
}

const char* source_name() {
  return cache_module_type() == CACHE_MODULE_MARROWLIGHT ? "Battery" : "Super-cap";
}

void show_backup_status(u8 code) {
  if (code != 0) sob_alert("  FBWC - backup_status = 0x%X [%s]\n", code, gb_pic_decode_backup_status(code));
}
void show_restore_status(u8 code) {
  if (code != 0)
    sob_alert("  FBWC - restore_status = 0x%X [%s]\n", code, gb_pic_decode_restore_status(code));
}

// A flash the board should have and does not is recorded in the cache NVRAM.
void if_flash_not_present_set_flag() {
  if (flash_present()) return;
  // The RAM copy is changed first and then written out whole. gb_pic_clear_error_flash_mem_present
  // looks for this mark when a later start finds a failed backup.
  cache_nvram_contents[cnv::cache_nvram_flags] |= CACHE_NVRAM_FLASH_MISSING;
  (void)nvram_hal.I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents);
}

// The registers are dumped before control and status 1 is written, so the dump shows them as the
// failed restore left them.
void record_restore_failure(const u8* fs) {
  show_restore_status(fs[FS_RESTORE_STATUS]);
  gb_pic_display_all_regs();
  pd[PD_FLASH] |= FLASH_FAILURE_SEEN;
  pd[PD_RESTORE_ERROR] = 1;
  if_flash_not_present_set_flag();
  (void)write_reg(PIC_REG_CSR1, CSR1_CLEAR_FCD);
}

// Start-up's reading of control and status 1: a backup that failed, a brown-out the memory
// survived, or flash that holds data to restore.
void evaluate_csr1(u8 csr1, u32* backup_was_on, const u8* fs) {
  // The branches exclude one another: BDTF alone is a failed backup, BDTF with BRN is a brown-out,
  // and FCD is looked at only when BDTF is clear.
  if ((csr1 & (PIC_CSR1_BDTF | PIC_CSR1_BRN)) == PIC_CSR1_BDTF) {
    // The second call has a side effect: it clears the flash-missing mark and answers 1 if the
    // mark was set. Flash that was missing and is now back thus gets its failure cleared rather
    // than recorded as a new backup error.
    if (flash_present() && gb_pic_clear_error_flash_mem_present()) {
      (void)write_reg(PIC_REG_FLASH_MISSING_CLEAR, FLASH_MISSING_CLEAR);
    } else {
      sob_alert("  FAILED: FBWC -- Backup Fail: Found BDtF set\n");
      show_backup_status(fs[FS_BACKUP_STATUS]);
      gb_pic_display_all_regs();
      pd[PD_FLASH] |= FLASH_FAILURE_SEEN;
      pd[PD_BACKUP_ERROR] = 1;
      if_flash_not_present_set_flag();
    }
  } else if ((csr1 & (PIC_CSR1_BDTF | PIC_CSR1_BRN)) == (PIC_CSR1_BDTF | PIC_CSR1_BRN)) {
    UART_Print(0, "FBWC -- Brown Out: Found BRN set\n");
    gb_pic_display_critical_reg();
    gb_pic_display_counters_reg(2);
    pd[PD_EVENTS] = EVENT_BROWNOUT;
    // This state is neither 0 nor started, so erase_handling will not begin an erase over it; one
    // has to be requested through gb_pic_flash_memory_erase_and_enable_preservation.
    pd[PD_ERASE_STATE] = ERASE_NEEDED;
    *backup_was_on = 1;
  } else if (csr1 & PIC_CSR1_FCD) {
    const u32 t = le32_at(fs, FS_RESTORE_TIME);
    // Both values mean no completed restore. They share the failure path and differ only in what
    // is printed.
    if (t == 0 || t == RESTORE_TIMED_OUT) {
      if (t == 0) {
        sob_alert("  FAILED: FBWC -- Restore Fail: Found FCD set and Restore Time at 0x0\n");
        // With no restore time, a nonzero restore status shows that the restore had at least
        // begun.
        if (fs[FS_RESTORE_STATUS] != 0) {
          sob_alert("      FBWC - The restore operation started but was aborted.\n");
        } else {
          sob_alert("      FBWC - The restore operation did not start.\n");
        }
      } else {
        sob_alert("  FAILED: FBWC -- Restore Fail: Timeout\n");
      }
      record_restore_failure(fs);
    } else {
      UART_Print(0, "  FBWC -- Restore FCD bit set\n");
      UART_Print(0, "  FBWC -- Restore Time =  0x%X\n", t);
      show_restore_status(fs[FS_RESTORE_STATUS]);
      gb_pic_display_critical_reg();
      gb_pic_display_counters_reg(1);
      *backup_was_on = 1;
      pd[PD_EVENTS] = EVENT_RESTORE;
      pd[PD_ERASE_STATE] = ERASE_NEEDED;
      // Needs PD_SOURCE_PRESENT to be current, which is why start-up sets it before calling this
      // function.
      if (!pd[PD_SOURCE_PRESENT]) pd[PD_FLASH] |= FLASH_RESTORE_WITHOUT_SOURCE;
    }
  }
  // Skipped after a restore or backup error, since those paths have already dumped the registers.
  if ((csr1 & PIC_CSR1_DUMP) && !pd[PD_RESTORE_ERROR] && !pd[PD_BACKUP_ERROR])
    gb_pic_display_all_regs();
}

// The PIC's erase bit decides first. With it clear, only flash that is both removable and detected
// is examined further, through the HAL's status. An unreadable PIC register answers no.
bool erase_needed() {
  u8 csr3 = 0;
  if (gb_pic_read_pic_register(PIC_REG_CSR3, &csr3) != 0) return false;
  if (csr3 & PIC_CSR3_ERASE) return flash_present();
  if ((pd[PD_FLASH] & FLASH_BITS) != FLASH_BITS) return false;
  u8 fs[GB_FLASH_STATUS_SIZE] = {};
  // A status that cannot be had counts as an erase being needed.
  if (HAL_API_FBWC_Flash_GetStatus(fs) != 0) return true;
  // The erase-needed bit counts only when the second flag word says the erase information is
  // valid.
  return (le32_at(fs, FS_FLAGS_B) & FS_B_ERASE_VALID) && (le32_at(fs, FS_FLAGS_A) & FS_A_ERASE_NEEDED);
}

// One step of the erase, run from each status poll that could read the PIC. When idle it may start
// an erase; when one is started it reads the HAL's erase status once and moves the state on, never
// waiting for the erase to finish.
void erase_handling() {
  u8& state = pd[PD_ERASE_STATE];
  if (state == 0) {
    // A pending brown-out or restore event, an earlier failed start, or a recorded backup or
    // restore failure each prevents an automatic erase, so flash contents that may still matter
    // are not wiped here.
    if (erase_needed() && pd[PD_EVENTS] == 0 && !(pd[PD_HAL_FAILURES] & HAL_FAILED_ERASE) &&
        !(pd[PD_FLASH] & FLASH_FAILURE_SEEN)) {
      UART_Print(0, "FBWC - Re-starting flash memory erase.\n");
      (void)gb_pic_flash_memory_erase_and_enable_preservation(1, 1);
    }
    return;
  }
  // Needed (1), failed (4) and clear-failed (8) all lack the started bit and end here.
  if (!(state & ERASE_STARTED) || (state & FLASH_ERASE_HELD)) return;
  u8 fs[GB_FLASH_STATUS_SIZE] = {};
  if (HAL_API_FBWC_Flash_GetStatus(fs) != 0) {
    pd[PD_HAL_FAILURES] |= HAL_FAILED_STATUS;
    UART_Print(0, "FAILED: FBWC - Error call to HAL_API_FBWC_Flash_GetStatus.\n");
    // With a source present the state stays as started and the next poll asks again; without one
    // the erase is no longer followed.
    if (!pd[PD_SOURCE_PRESENT]) state = 0;
    return;
  }
  switch (fs[FS_ERASE_STATUS]) {
    case ERASE_DONE:
      UART_Print(0, "FBWC - Flash memory erase has completed.\n");
      // erase_needed reads the erase bit of this register, so it has to be cleared once the erase
      // is done. If the write fails, the nonzero state left below keeps a new erase from being
      // started.
      if (!write_reg(PIC_REG_CSR3, CSR3_CLEAR_ERASE)) {
        state = FLASH_ERASE_CLEAR_FAILED;
        pd[PD_HW_ERROR] = 1;
        UART_Print(0, "FAILED: FBWC - Error clearing Erase bit.\n");
      } else if (pd[PD_SOURCE_PRESENT]) {
        // The completed state can be seen only while preservation is being enabled. The state then
        // returns to 0 whatever the call answers, because gb_pic_enable_preservation records its
        // own failures.
        state = FLASH_ERASE_COMPLETED;
        (void)gb_pic_enable_preservation();
        state = 0;
      } else {
        // Without a backup source, preservation is not switched on after the erase.
        state = 0;
      }
      break;
    case ERASE_RUNNING:
    case ERASE_RUNNING_TOO:
      // The state is kept, so the next poll looks again.
      break;
    case ERASE_FAILED:
      // Replaces the started bit, which ends the following of this erase.
      state = FLASH_ERASE_FAILED;
      pd[PD_HW_ERROR] = 1;
      UART_Print(0, "FAILED: FBWC - Flash memory erase failed.\n");
      break;
    case ERASE_VERIFIED:
      UART_Print(0, "FBWC - Flash memory erase verifcation completed.\n");
      // Also keeps the started state, so polling goes on until another status arrives.
      break;
    case ERASE_VERIFY_FAILED:
      state = FLASH_ERASE_FAILED;
      pd[PD_HW_ERROR] = 1;
      UART_Print(0, "FAILED: FBWC - Flash memory erase verification failed.\n");
      break;
    // The state is unchanged, so the message comes back on each poll for as long as the HAL gives
    // this value.
    default:
      UART_Print(0, "FBWC - Flash memory erase status value 0x%X not supported.\n",
                 fs[FS_ERASE_STATUS]);
  }
}

// Starts from the general error 1 and raises it to 2 only when the charger register can be read
// and shows a failure; a failed read leaves 1.
void record_charge_failure() {
  pd[PD_CHARGE_ERROR] = CHARGE_ERROR;
  u8 r = 0;
  if (gb_pic_read_pic_register(PIC_REG_CHARGER, &r) == 0 && (r & PIC_CHARGER_FAILURE)) {
    pd[PD_CHARGE_ERROR] = CHARGER_FAILURE;
    sob_alert("  Cache module charger circuit failure.\n\n");
  }
}

// Reports changes rather than conditions. A present error is reported if none is recorded or only
// a previous one was; a previous error is reported once; and a fully clean charged reading clears
// the recorded error. A lasting error therefore prints on the first poll and stays quiet on the
// next.
void charge_supervision(u8 csr3) {
  if ((csr3 & CSR3_CHARGE_FAULT_MASK) == PIC_CSR3_CHARGE_ERROR &&
      (pd[PD_CHARGE_ERROR] == 0 || (pd[PD_PREVIOUS_ERRORS] & PREVIOUS_CHARGE_NOTED))) {
    sob_alert("  FAILED: FBWC - Super-cap charge error!!\n\n");
    record_charge_failure();
    // Together with the nonzero charge error, clearing this bit makes the condition above false on
    // the next poll, so the same error is not reported again.
    pd[PD_PREVIOUS_ERRORS] &= static_cast<u8>(~PREVIOUS_CHARGE_NOTED);
  } else if ((csr3 & CSR3_PREVIOUS_FAULT_MASK) == PIC_CSR3_PREVIOUS_CHARGE_ERROR &&
             !(pd[PD_PREVIOUS_ERRORS] & PREVIOUS_CHARGE_NOTED) && pd[PD_CHARGE_ERROR] == 0) {
    sob_alert("  FBWC - Super-cap had a previous charge error.\n");
    record_charge_failure();
    // Not cleared when the charge recovers, so the same previous error is not announced a second
    // time.
    pd[PD_PREVIOUS_ERRORS] |= PREVIOUS_CHARGE_NOTED;
  } else if ((csr3 & CSR3_CHARGED_MASK) == PIC_CSR3_CHARGED && pd[PD_CHARGE_ERROR] != 0) {
    sob_alert("  FBWC - Super-cap had a previous charge error. But is OK now\n\n");
    pd[PD_CHARGE_ERROR] = 0;
  }
}

void unknown_flag(const char* fn, u8 id) { UART_Print(0, "%s: unknown flag 0x%X\n", fn, id); }

}  // namespace

// Also drops the buffered status, so a caller under the interrupt-disable lock is refused until a
// new poll has filled it, instead of getting a record from before the reset.
void gb_pic_reset_state() {
  std::memset(pd, 0, sizeof pd);
  status_broke = 0;
  std::memset(buffered, 0, sizeof buffered);
  buffered_valid = false;
}

// Leaves cleanup, minor_revision and backup_state as they were, which is null after
// init_green_backup_layer, so their wrappers give the fixed answers. Call it on a table that was
// just emptied.
void gb_pic_api_init(gb_api_table* t) {
  t->kind = GB_KIND_CACHE_PIC;
  t->init = HAL_API_Batt_Init;
  t->get_status = HAL_API_Batt_GetStatus;
  t->set_preservation = gb_pic_set_preservation;
  t->major_revision = gb_pic_get_major_revision;
  t->is_flag_set = gb_pic_api_is_flag_set;
  t->get_flag = gb_pic_api_get_flag;
  t->set_flag = gb_pic_api_set_flag;
  t->source_present = gb_pic_ps_present;
  t->source_charged = gb_pic_ps_charged;
  t->flash_status = [](u8* record) { return HAL_API_FBWC_Flash_GetStatus(record); };
  t->flash_erase = HAL_API_FBWC_Flash_StartErase;
  t->clear_pic_reg_bits = gb_pic_clear_reg_bit;
  t->validate_pic_image = gb_pic_validate_flash_fw;
  t->program_pic = gb_pic_program_pic;
  t->clear_pic_preserve_bits = gb_pic_clear_fcd_brn_bdtf_bits;
  t->erase_and_enable_preservation = gb_pic_flash_memory_erase_and_enable_preservation;
  t->verify_loaded_image = gb_pic_verify_pic_loaded_image;
  t->set_pic_brn_bit = gb_pic_set_brn_bit;
  t->clear_flash_present_error = gb_pic_clear_error_flash_mem_present;
  t->restore_without_source = gb_pic_restore_performed_without_supercap_present;
  t->decode_backup_status = gb_pic_decode_backup_status;
  t->set_restore_source_present = gb_pic_set_restore_energy_source_present;
  t->format_flash = HAL_API_FBWC_Flash_Format;
  t->read_pic_register = gb_pic_read_pic_register;
}

// Answers 0 for success and 1 for a null buffer or a failed read, the opposite sense of read_regs.
u32 gb_pic_read_pic_register(u8 reg, u8* out) {
  if (!out) return 1;
  if (read_regs(reg, out, 1)) return 0;
  UART_Print(0, "FAILED: FBWC - Error could not read register 0x%X. I2C read failure!\n", reg);
  return 1;
}

// Checks the board and the module size, reads the HAL's flash status, then the PIC's image id, and
// last the control and status registers that tell how the previous power loss went. Answers 0 when
// the PIC could be used, or on an early exit where there is nothing to start; 1 when it could not.
u32 HAL_API_Batt_Init(u32* kind, u32* backup_was_on, u32* min_good_units) {
  u32 k = 0, was_on = 0, min = 0;
  // Marks the revision as unknown until gb_pic_display_status reads it or a reflash reports it.
  pd[PD_FW_REVISION] = REVISION_UNKNOWN;
  status_broke = 0;
  // Each exit goes through this, so the outputs get whatever was settled by then, and a caller may
  // pass null for those it does not want.
  auto out = [&](u32 answer) {
    if (kind) *kind = k;
    if (backup_was_on) *backup_was_on = was_on;
    if (min_good_units) *min_good_units = min;
    return answer;
  };
  // Nothing to start here: the kind is still the cache PIC's, with a minimum of 0 good units, and
  // no register is read.
  if (!board_supports_data_preservation()) {
    k = GB_KIND_CACHE_PIC;
    return out(0);
  }
  const u32 size = cache_module_size_MiB();
  bool known = false;
  for (u32 s : CACHE_SIZES_MIB) known = known || s == size;
  if (!known) {
    UART_Print(0, "Unknown memory size.. cache_size_MiB=%u\n", size);
    // Leaves with kind 0 and, as status_broke was just cleared, the answer 0.
    return out(status_broke);
  }
  min = 1;
  u8 fs[GB_FLASH_STATUS_SIZE] = {};
  const u32 r = HAL_API_FBWC_Flash_GetStatus(fs);
  const u32 flags_a = le32_at(fs, FS_FLAGS_A);
  if (r == 0 && (flags_a & FS_A_VALID)) {
    pd[PD_FLASH_FLAGS] = static_cast<u8>(flags_a & ~FS_A_NOT_KEPT);
    // Tested on the full word because this bit, 0x100, does not fit the byte stored above.
    if (flags_a & FS_A_HW_ERROR) pd[PD_HW_ERROR] = 1;
  } else {
    // A status that arrived without its valid bit takes this path too, but without the message.
    // Either way, start-up goes on if the module has a flash-backed solution.
    if (r != 0) sob_alert("FAILED: HAL_API_Batt_Init: Error call to HAL_API_FBWC_Flash_GetStatus.\n");
    if (!cache_module_fbwc_solution()) {
      sob_alert("FAILED: HAL_API_Batt_Init - fbwc not initialized.\n");
      status_broke = 1;
      return out(1);
    }
    pd[PD_FLASH_FLAGS] = static_cast<u8>(flags_a & ~FS_A_NOT_KEPT);
  }
  k = GB_KIND_CACHE_PIC;
  UART_Print(0, "\nCache module detected, type=0x%X\n", cache_module_type());
  // Answers 0 only when an id was read and is not the application's. A failed id read passes here
  // and is caught by the register read below, which records the PIC as not responding.
  if (!gb_pic_verify_pic_loaded_image()) {
    pd[PD_HW_ERROR] = 1;
    pd[PD_PIC_STATE] = PIC_STUCK_IN_BOOTLOADER;
    sob_alert("FAILED: FBWC - PIC device stuck in bootloader.\n");
    status_broke = 1;
  } else {
    u8 csr[3] = {};
    if (!read_regs(PIC_REG_CSR1, csr, sizeof csr)) {
      status_broke |= 1;
      pd[PD_HW_ERROR] = 1;
      pd[PD_PIC_STATE] = PIC_NOT_RESPONDING;
      sob_alert("FAILED: FBWC - PIC device not responding.\n");
    } else {
      // Has to come before evaluate_csr1, which uses it to note a restore that ran without a
      // source.
      pd[PD_SOURCE_PRESENT] = (csr[2] & PIC_CSR3_DETACHED) ? 0 : 1;
      // Flash that cannot be told present (no removable-flash detection here) is always
      // judged by control and status 1.
      evaluate_csr1(csr[0], &was_on, fs);
    }
    // Only a silent PIC is skipped. One stuck in its bootloader has state 3, not 1, so its status
    // is still displayed.
    if (!(pd[PD_HW_ERROR] && pd[PD_PIC_STATE] == PIC_NOT_RESPONDING)) {
      gb_pic_display_status();
      if (pd[PD_FLASH_FLAGS] & FLASH_FLAGS_INTERRUPTS) {
        pd[PD_INTERRUPT_ASSERTED] = 0;
        HAL_API_FBWC_Flash_PIC_InterruptControl(1);
      }
    }
  }
  // Reached even when the PIC is silent or stuck in its bootloader, so the reflash command is on
  // the console in those cases too.
  cli_runtime.cli_register("hw", "pic", "reflash", cli_gb_pic_reflash_pic, "Reflash the PIC");
  return out(status_broke);
}

// The periodic poll: besides filling the record it drives the erase and the charge supervision and
// updates the shared state. The first checks answer 0 with the record untouched, so a caller
// should clear it beforehand.
u32 HAL_API_Batt_GetStatus(u32 kind, u8* record) {
  if (!record) return 1;
  if (!(sw_raid_feature_flags & SW_RAID_BACKUP_FEATURE_PRESENT)) return 0;
  if (!(sw_raid_feature_flags & SW_RAID_CACHE_MODULE_UP)) {
    UART_Print(0, "Exiting HAL_API_Batt_GetStatus because cache module not up yet\n");
    return 0;
  }
  // Has to stay ahead of the register reads. Such a caller gets the last buffered record, which
  // may be older than the PIC's present state.
  if (OS_interrupt_status_get() == 0) {  // under the interrupt-disable lock: no I2C
    if (!buffered_valid) {
      UART_Print(0, "BUG! No batt status available yet!\n");
      HAL_DEBUG_BREAK();
      return 1;
    }
    std::memcpy(record, buffered, sizeof buffered);
    return 0;
  }
  if (!board_supports_data_preservation()) return 0;
  if (kind != GB_KIND_CACHE_PIC || !cache_module_fbwc_solution()) return 1;
  u32 answer = 0;
  // From here an all-zero record, meaning no source present and not charged, is the answer unless
  // the registers say otherwise.
  std::memset(record, 0, GB_STATUS_RECORD_SIZE);
  // Once the PIC is recorded as silent its registers are not read again while that state stands,
  // and callers keep getting the zero record with answer 0.
  if (!(pd[PD_HW_ERROR] && pd[PD_PIC_STATE] == PIC_NOT_RESPONDING)) {
    u8 csr[3] = {};
    if (!read_regs(PIC_REG_CSR1, csr, sizeof csr)) {
      if (pd[PD_SOURCE_PRESENT]) {
        sob_alert("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present\n");
        UART_Print(0, "         Due to being unable to read status registers, the safe for caching will be set to FALSE.\n");
        // Only losing contact while a source was thought present is answered as a failure.
        answer = 1;
      } else {
        sob_alert(" FAILED: FBWC - Error Reading Health Status registers.\n");
        UART_Print(0, "           Due to being unable to read status registers, the safe for caching will be set to FALSE.\n");
      }
      zbytes::put_le32(record + REC_PRESENT, 0);
      // ORed in, so the bootloader bit survives: state 0 becomes 1, which stops further reads,
      // while state 2 becomes 3, which does not.
      pd[PD_PIC_STATE] |= PIC_NOT_RESPONDING;
      pd[PD_HW_ERROR] = 1;
    } else {
      std::memcpy(record + REC_CSR, csr, sizeof csr);
      if (pd[PD_SOURCE_PRESENT]) {
        u32 present = 1;
        if (csr[2] & PIC_CSR3_DETACHED) {
          present = 0;
          // One-way: within this back end only HAL_API_Batt_Init sets it again, so a source
          // plugged back in is not noticed by later polls.
          pd[PD_SOURCE_PRESENT] = 0;
          UART_Print(0, "  FBWC - Super-cap has been disconnected.\n");
        }
        zbytes::put_le32(record + REC_PRESENT, present);
        // The charge is taken from control and status 1 of this very read, and a source just found
        // detached is never called charged.
        zbytes::put_le32(record + REC_CHARGED,
                         present && !(csr[0] & PIC_CSR1_NOT_CHARGED) ? 1 : 0);
      }
      // A busy PIC is an error only when no backup, brown-out or restore flag explains it. The
      // hardware error set here also keeps the message from repeating on the next poll.
      if ((csr[0] & PIC_CSR1_STATE) != PIC_CSR1_IDLE && !pd[PD_HW_ERROR] &&
          !(csr[0] & CSR1_BACKUP_FLAGS)) {
        sob_alert("  FBWC - Write cache non-idle\n");
        sob_alert("  FBWC - State [2:0] 0x%X\n\n", csr[0] & PIC_CSR1_STATE);
        pd[PD_HW_ERROR] = 1;
      }
      erase_handling();
      // Tested again because the detach check above may just have cleared it.
      if (pd[PD_SOURCE_PRESENT]) charge_supervision(csr[2]);
    }
  }
  if ((pd[PD_FLASH_FLAGS] & FLASH_FLAGS_INTERRUPTS) && pd[PD_INTERRUPT_ASSERTED]) {
    pd[PD_INTERRUPT_ASSERTED] = 0;
    HAL_API_FBWC_Flash_PIC_InterruptControl(1);
  }
  // A failed read is buffered as well, as a record with no source present, so callers under the
  // lock do not go on seeing an old healthy one.
  std::memcpy(buffered, record, sizeof buffered);
  buffered_valid = true;
  return answer;
}

void HAL_API_Batt_Set(u32 on) {
  mrv_guard g;
  (void)HAL_API_GPIO_Write_Pin(GPIO_PIN_BATTERY_ENABLE, on ? 1 : 0);
}

void HAL_CO_FBWC_Flash_PIC_Interrupt() { pd[PD_INTERRUPT_ASSERTED] = 1; }

// Most ids answer 0 or 1, but the stored error bytes are returned as they are, so a charge error
// can read 2.
u8 gb_pic_api_is_flag_set(u8 id) {
  switch (id) {
    case GB_FLAG_HW_ERROR: return pd[PD_HW_ERROR];
    case GB_FLAG_BACKUP_ERROR: return pd[PD_BACKUP_ERROR];
    case GB_FLAG_RESTORE_ERROR: return pd[PD_RESTORE_ERROR];
    case GB_FLAG_PREVIOUS_BACKUP_ERROR: return (pd[PD_PREVIOUS_ERRORS] & 0x02) ? 1 : 0;
    case GB_FLAG_PREVIOUS_RESTORE_ERROR: return (pd[PD_PREVIOUS_ERRORS] & 0x04) ? 1 : 0;
    case GB_FLAG_CHARGE_ERROR: return pd[PD_CHARGE_ERROR];
    case GB_FLAG_BROWNOUT_EVENT: return (pd[PD_EVENTS] & EVENT_BROWNOUT) ? 1 : 0;
    case GB_FLAG_RESTORE_EVENT: return (pd[PD_EVENTS] & EVENT_RESTORE) ? 1 : 0;
    case GB_FLAG_ERASE_NEEDED: return (pd[PD_ERASE_STATE] & ERASE_NEEDED) ? 1 : 0;
    case GB_FLAG_ERASE_STARTED: return (pd[PD_ERASE_STATE] & ERASE_STARTED) ? 1 : 0;
    // Compares the whole state, so 3, stuck in the bootloader or failed programming, answers 0
    // here and for not responding; only the hardware error flag shows it.
    case GB_FLAG_PIC_IN_BOOTLOADER: return pd[PD_PIC_STATE] == PIC_IN_BOOTLOADER ? 1 : 0;
    case GB_FLAG_PIC_NOT_RESPONDING: return pd[PD_PIC_STATE] == PIC_NOT_RESPONDING ? 1 : 0;
    case GB_FLAG_PIC_INTERRUPTS_SUPPORTED:
      return (pd[PD_FLASH_FLAGS] & FLASH_FLAGS_INTERRUPTS) ? 1 : 0;
    case GB_FLAG_PIC_INTERRUPT_ASSERTED: return pd[PD_INTERRUPT_ASSERTED];
    case GB_FLAG_TRANSPORTABLE_FLASH: return (pd[PD_FLASH] & FLASH_REMOVABLE) ? 1 : 0;
    default: unknown_flag(__func__, id); return 0;
  }
}

// Returns whole bytes rather than single bits; both erase ids give the same erase state.
u8 gb_pic_api_get_flag(u8 id) {
  switch (id) {
    case GB_FLAG_PRESERVATION_DISABLED: return pd[PD_PRESERVATION_DISABLED];
    case GB_FLAG_ERASE_NEEDED:
    case GB_FLAG_ERASE_STARTED: return pd[PD_ERASE_STATE];
    case GB_FLAG_DATA_PRESERVATION_EVENT: return pd[PD_EVENTS];
    case GB_FLAG_FBWC_STATUS: return pd[PD_FLASH_FLAGS];
    default: unknown_flag(__func__, id); return 0;
  }
}

void gb_pic_api_set_flag(u8 id, u8 value) {
  switch (id) {
    case GB_FLAG_HW_ERROR: pd[PD_HW_ERROR] = value; break;
    case GB_FLAG_BACKUP_ERROR: pd[PD_BACKUP_ERROR] = value; break;
    case GB_FLAG_RESTORE_ERROR: pd[PD_RESTORE_ERROR] = value; break;
    case GB_FLAG_CHARGE_ERROR: pd[PD_CHARGE_ERROR] = value; break;
    case GB_FLAG_DATA_PRESERVATION_EVENT: pd[PD_EVENTS] = value; break;
    case GB_FLAG_PREVIOUS_BACKUP_ERROR:
    // ORs bits in, so value has to be the bit itself (2 or 4), either id can set either one, and a
    // value of 0 clears nothing.
    case GB_FLAG_PREVIOUS_RESTORE_ERROR: pd[PD_PREVIOUS_ERRORS] |= value; break;
    default: unknown_flag(__func__, id);
  }
}

// Leaves state 3 whatever it was before. gb_pic_note_flash_done undoes it after a later
// programming succeeds.
void gb_pic_note_flash_failure() {
  pd[PD_PIC_STATE] |= PIC_FLASH_FAILED;
  pd[PD_HW_ERROR] = 1;
}

void gb_pic_note_flash_done(u8 version) {
  pd[PD_FW_REVISION] = version;
  // The hardware error is cleared only if the bootloader bit ties it to the PIC's image; an error
  // from another cause stays recorded.
  if (pd[PD_HW_ERROR] && (pd[PD_PIC_STATE] & PIC_IN_BOOTLOADER)) {
    UART_Print(0, "Clearing FBWC hardware error\n");
    pd[PD_HW_ERROR] = 0;
    // Both bits the failed programming set: bit 0 alone would read as "not responding".
    pd[PD_PIC_STATE] &= static_cast<u8>(~PIC_FLASH_FAILED);
  }
}

u8 gb_pic_ps_present() { return pd[PD_SOURCE_PRESENT]; }
// Answers without reading the PIC; the charge seen by the hardware is in the status record.
u8 gb_pic_ps_charged() { return 1; }
// 255 means that no revision has been read yet.
u16 gb_pic_get_major_revision() { return pd[PD_FW_REVISION]; }

void gb_pic_set_preservation(u32 on) { HAL_API_Batt_Set(on); }

// Sets the region to back up first and enables preservation only if that worked. Answers 0 for
// success; each failure leaves its own bit and a hardware error.
u8 gb_pic_enable_preservation() {
  mrv_drop_scope interrupts_on;
  // This is 0 when no cache region is found, and the 0 is passed on to the HAL.
  const u32 size = get_backup_ram_size();
  if (HAL_API_FBWC_Flash_SetCacheRegionForBackup(size) != 0) {
    pd[PD_HAL_FAILURES] |= HAL_FAILED_REGION;
    pd[PD_HW_ERROR] = 1;
    sob_alert("FAILED: FBWC - %s: Failed to set cache memory region to backup. (0x%x, %d)\n",
              "gb_pic_enable_preservation", 0u, static_cast<int>(size));
    return 1;
  }
  if (HAL_API_FBWC_Flash_EnablePreservation() != 0) {
    pd[PD_HAL_FAILURES] |= HAL_FAILED_PRESERVATION;
    pd[PD_HW_ERROR] = 1;
    sob_alert("FAILED: FBWC - gb_pic_enable_preservation: Preservation Enabled failure.\n");
    return 1;
  }
  return 0;
}

// Only starts the erase. Preservation is enabled later, by erase_handling, when a poll finds the
// erase done and a source is present, so status polling must go on after this call. Both arguments
// are ignored. Answers 0 once started.
u8 gb_pic_flash_memory_erase_and_enable_preservation(u8, u8) {
  if (HAL_API_FBWC_Flash_StartErase() != 0) {
    // This bit stays set and keeps erase_handling from trying again on each poll.
    pd[PD_HAL_FAILURES] |= HAL_FAILED_ERASE;
    pd[PD_HW_ERROR] = 1;
    sob_alert("FAILED: gb_pic_flash_memory_erase_and_enable_preservation:  "
              "HAL_API_FBWC_Flash_StartErase failed.\n");
    return 1;
  }
  // Replaces the whole state, so the needed bit is dropped as soon as the erase is under way.
  pd[PD_ERASE_STATE] = ERASE_RUNNING;
  UART_Print(0, "FBWC -  Flash memory erase has started.\n");
  return 0;
}

// Tries the write at most twice and returns nothing, so a caller learns of a failure only from the
// console.
void gb_pic_set_brn_bit() {
  for (u32 i = 0; i < BRN_ATTEMPTS; ++i) {
    if (write_reg(PIC_REG_CSR1, CSR1_SET_BRN)) {
      UART_Print(0, "FBWC - BRN bit has been set.\n");
      return;
    }
    sob_alert("FAILED: FBWC write to set BRN bit.\n");
  }
}

// Writes the clear request and then waits for the PIC to report idle. Answers 1 for success and 0
// for failure, the opposite of the erase and preservation calls.
u8 gb_pic_clear_fcd_brn_bdtf_bits() {
  if (!write_reg(PIC_REG_CSR1, CSR1_CLEAR_FCD)) {
    sob_alert("FAILED: flshlt_clear_brnout_restore: Error writing control status 1 register FCD & BRN bit\n");
    return 0;
  }
  // Gives up after 200 reads with a sleep after each. The sleep means this must not be called
  // where the task may not block.
  for (u32 i = 0; i < IDLE_POLLS; ++i) {
    u8 csr[3] = {};
    if (!read_regs(PIC_REG_CSR1, csr, sizeof csr)) {
      sob_alert("  FAILED: gb_pic_clear_fcd_brn_bdtf_bits: Error reading Health register(s).\n");
      return 0;
    }
    if ((csr[0] & PIC_CSR1_STATE) == PIC_CSR1_IDLE) return 1;
    OS_sleep(1);
  }
  sob_alert("FAILED: gb_pic_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
  return 0;
}

// Writes value exactly as given and does not merge it with the byte read, so the caller supplies
// the complete register value. The reads before and after only prove that the register answers;
// their contents are not compared.
s32 gb_pic_clear_reg_bit(u8 reg, u8 value) {
  u8 v = 0;
  if (!read_regs(reg, &v, 1)) {
    sob_alert("  FAILED: gb_pic_clear_reg_bit: Error reading Health register offset 0x%X\n", reg);
    return -1;
  }
  if (!write_reg(reg, value)) {
    sob_alert("  FAILED: gb_pic_clear_reg_bit: Error writing Health register offset 0x%X, value 0x%X \n",
              reg, value);
    return -1;
  }
  if (!read_regs(reg, &v, 1)) {
    sob_alert("  FAILED: gb_pic_clear_reg_bit: Error reading Health register offset 0x%X\n", reg);
    return -1;
  }
  return 0;
}

// Answers 0 only for an id that was read and is not the application's.
u8 gb_pic_verify_pic_loaded_image() {
  u8 id = 0;
  if (!read_regs(PIC_REG_ID, &id, 1)) {
    sob_alert("FAILED: FBWC - Error could not read id register. I2C read failure!\n");
    sob_alert("FAILED: FBWC - gb_pic_verify_pic_loaded_image: Could not read ID.\n");
    // A failed read is no proof of a wrong image, so it does not answer 0; start-up detects a
    // silent PIC with its next read.
    return 1;
  }
  if (id == PIC_ID_APPLICATION) return 1;
  // These ids only change the message; they answer 0 like an unrecognized one.
  if (id == 'S' || id == 'T' || id == 'c') {
    UART_Print(0, "FBWC - gb_pic_verify_pic_loaded_image: PIC image id 0x%X\n", id);
  } else {
    UART_Print(0, "FBWC - gb_pic_verify_pic_loaded_image - Image ID is not recognized 0x%X", id);
  }
  return 0;
}

// Answers 1 once per mark: the mark is cleared in RAM and in NVRAM, so a second call answers 0.
u8 gb_pic_clear_error_flash_mem_present() {
  if (!(cache_nvram_contents[cnv::cache_nvram_flags] & CACHE_NVRAM_FLASH_MISSING)) return 0;
  cache_nvram_contents[cnv::cache_nvram_flags] &= static_cast<u8>(~CACHE_NVRAM_FLASH_MISSING);
  (void)nvram_hal.I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents);
  return 1;
}

u8 gb_pic_restore_performed_without_supercap_present() {
  return (pd[PD_FLASH] & FLASH_RESTORE_WITHOUT_SOURCE) ? 1 : 0;
}

// The stored bit has the opposite sense: it means the source was absent, so present clears it.
void gb_pic_set_restore_energy_source_present(u8 present) {
  if (present)
    pd[PD_FLASH] &= static_cast<u8>(~FLASH_RESTORE_WITHOUT_SOURCE);
  else
    pd[PD_FLASH] |= FLASH_RESTORE_WITHOUT_SOURCE;
}

// Backup and restore codes are numbered separately: 3 is a failed metadata update here but a
// metadata error in the restore table, so a code must go to its own decoder.
const char* gb_pic_decode_backup_status(u8 code) {
  switch (code) {
    case 0: return "Backup Success";
    case 1: return "Backup failure ecc error";
    case 2: return "Backup failure timeout error";
    case 3: return "Backup failure metadata update failed";
    case 4: return "Backup failure metadata error";
    case 5: return "Backup failure insufficient blocks";
    case 6: return "Backup failure energy source depleted";
    case 255: return "Backup failure unknown hardware error";
    default: return "Unkwown error code";
  }
}

const char* gb_pic_decode_restore_status(u8 code) {
  switch (code) {
    case 0: return "Restore Success";
    case 1: return "Restore failure ecc error";
    case 2: return "Restore failure timeout error";
    case 3: return "Restore failure metadata error";
    case 4: return "Restore failure force bad blocks";
    case 255: return "Restore failure unknown hardware error";
    default: return "Unkwown error code";
  }
}

// More than a display: it also stores the firmware version that gb_pic_get_major_revision returns,
// so start-up depends on this call for the revision.
void gb_pic_display_status() {
  const char* s = source_name();
  UART_Print(0, "  %s Status:\n", s);
  u8 csr[3] = {};
  if (!read_regs(PIC_REG_CSR1, csr, sizeof csr)) {
    UART_Print(0, "    FAILED: Reading Health register to determine the %s status.\n", s);
  } else if (csr[2] & PIC_CSR3_DETACHED) {
    UART_Print(0, "    %s not attached\n", s);
  } else {
    UART_Print(0, "    %s is attached\n", s);
    // Charged is tested before charging, and the fault bits are consulted only when the source is
    // neither.
    if (csr[2] & PIC_CSR3_CHARGED) {
      UART_Print(0, "    %s is charged\n", s);
    } else if (csr[2] & PIC_CSR3_CHARGING) {
      UART_Print(0, "    %s charge is low. %s is charging.\n", s, s);
    } else {
      switch (csr[1] & CSR2_FAULT) {
        case CSR2_OPEN: UART_Print(0, "    %s  open circuit has been detected.\n", s); break;
        case CSR2_VOLTAGE: UART_Print(0, "    %s  voltage out of range.\n", s); break;
        case CSR2_SHORT: UART_Print(0, "    %s short circuit has been detected.\n", s); break;
        default: UART_Print(0, "    %s not reporting problems.\n", s);
      }
    }
  }
  u8 version = 0;
  if (!read_regs(PIC_REG_FW_VERSION, &version, 1)) {
    UART_Print(0, "  FAILED: Reading revision register to determine the PIC Revision.\n");
  } else {
    pd[PD_FW_REVISION] = version;
    UART_Print(0, "  PIC running firmware version %02u", version);
    // Only an odd version has a subversion to print: 5 reads the second register, 4 does not.
    if (version & 1) {
      u8 sub = 0;
      if (read_regs(PIC_REG_FW_SUBVERSION, &sub, 1))
        UART_Print(0, ", subversion %02u\n", sub);
      else
        UART_Print(0, "  FAILED: Reading subversion register.\n");
    }
  }
  UART_Print(0, flash_present() ? "\n  Flash Memory is present\n" : "\n  Flash Memory is Not present\n");
  UART_Print(0, "\n\n");
}

void gb_pic_display_critical_reg() {
  u8 csr[3] = {};
  // Gives up silently, printing nothing at all.
  if (!read_regs(PIC_REG_CSR1, csr, sizeof csr)) return;
  UART_Print(0, "  Critical Register:\n");
  UART_Print(0, "    Control and Status 1 Register... 0x%X\n", csr[0]);
  UART_Print(0, "    Control and Status 2 Register... 0x%X\n", csr[1]);
  UART_Print(0, "    Control and Status 3 Register... 0x%X\n", csr[2]);
}

// Reads the whole health register block in one go from register 0, so one failed transfer means no
// dump.
void gb_pic_display_all_regs() {
  u8 regs[PIC_HEALTH_REGS] = {};
  if (!read_regs(0, regs, sizeof regs)) {
    UART_Print(0, "  FAILED: gb_pic_display_all_regs: Error reading Health registers\n");
    return;
  }
  UART_Print(0, "   Health Registers offset 0x00 to 0x27:\n");
  UART_Print(0, "\n");
  dump_hex(regs, sizeof regs, DUMP_HEX_OFFSET);
  UART_Print(0, "\n");
}

// Each counter is two bytes, high byte first. The low one is padded to two digits, so 0x01 and
// 0x05 print as 0x105, which is 261. The selector's order differs from the registers': 2 picks
// brown-outs from the last pair and 3 picks failures from the middle one; other values print all
// three.
void gb_pic_display_counters_reg(u32 which) {
  u8 c[6] = {};
  if (!read_regs(PIC_REG_COUNTERS, c, sizeof c)) {
    UART_Print(0, "  FAILED: gb_pic_display_total_backups_and_brn: Error reading Health register(s)\n");
    return;
  }
  switch (which) {
    case 1: UART_Print(0, "    \nTotal Number of Backups... 0x%X%02X\n", c[0], c[1]); break;
    case 2: UART_Print(0, "    \nTotal Number of Brownouts... 0x%X%02X\n", c[4], c[5]); break;
    case 3: UART_Print(0, "    \nTotal Number of Backup Failures... 0x%X%02X\n", c[2], c[3]); break;
    default:
      UART_Print(0, "    \nTotal Number of Backups... 0x%X%02X\n", c[0], c[1]);
      UART_Print(0, "    Total Number of Backup Failures... 0x%X%02X\n", c[2], c[3]);
      UART_Print(0, "    Total Number of Brownouts... 0x%X%02X\n", c[4], c[5]);
  }
}
