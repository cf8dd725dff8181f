// save_ris: readiness, spin-up, clearing the drives that left, clearing the legacy place, the
// record prepared once per repetition and written to every drive that must carry it, and the
// configuration signatures mirrored into the local NVRAM.
#include "firmware/ris/ris_save.h"

#include <atomic>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"

std::atomic<u8> save_ris_needed{0};
u8 save_ris_busy = 0;
u32 save_ris_again = 0;
std::atomic<u32> last_save_ris_time{0};
u32 drive_was_configured = 0;

namespace {

// Tasks that must not block (completion, DMA, the PAL event task) and callers outside the tasks.
constexpr u32 TASK_DMA = 12;
constexpr u32 TASK_CMPLT2 = 17;
constexpr u32 TASK_DMA2 = 18;

constexpr u32 CTLR_BOARD_SERIAL = 4192;
constexpr u32 CTLR_BOARD_SERIAL_SIZE = 15;
constexpr u32 CTLR_PCI_SUBSYSTEM_ID = 4236;
constexpr u32 CTLR_FW_REVISION = 4240;
constexpr u32 CTLR_FW_BUILD = 4242;
constexpr u32 LD_CONFIGURATION_SIGNATURE = 568;
constexpr u32 DRIVE_ID_PREFIX = 2;  // bytes of drive_id_buf written ahead of each copy

// The save counter of the copy being written, and of the newest copy a drive took during this
// save (0: none took one). Only the saver writes them, and one save runs at a time.
u32 counter_prepared = 0;
u32 counter_on_drives = 0;

struct drive_list {
  u32 drive[RIS_DRIVES];
  u32 count;
  void add(u32 d) {
    if (count < RIS_DRIVES) drive[count++] = d;
  }
};

bool bit(u32 map, u32 d) { return (map >> d) & 1u; }
bool kc_bit(u32 d) { return (possibly_kc_drive[d / 16] >> (d % 16)) & 1u; }
void clear_kc_bit(u32 d) { possibly_kc_drive[d / 16] &= static_cast<u16>(~(1u << (d % 16))); }

// Presence changes under the lock (a drive failed or pulled while the saver waits).
drive_parms* present(u32 d) {
  drive_parms* p = drive_record(d);
  mrv_guard g;
  return p && p->drive_present ? p : nullptr;
}
bool member(u32 d) { return drive_in_unit(d, RIS_UNITS) || drive_in_old_unit(d, RIS_UNITS); }
bool spare(u32 d) { return spare_for_unit(d, RIS_UNITS); }
bool failed_globally(u32 d) { return ris_global_drive_state(d) == member_state::failed; }

bool busy(const physical_request* p) {
  return p->driver_status > 2 && p->iop_scsi_status == hw::SCSI_STATUS_BUSY;
}

// A failure repeats the whole save so that the record written describes it; a drive the
// configuration already counts as failed changes nothing and repeats nothing.
void fail_and_repeat(u32 d, physical_request* p, u8 reason) {
  if (failed_globally(d)) return;
  fail_drive(d, p, reason);
  mrv_guard g;
  save_ris_again = 1;
}

// One round: every listed drive's command sent at once, one wait for all of them. The count
// starts one above the list so that no completion can end the wait before the last is sent.
template <typename Submit>
void run_round(const drive_list& list, logical_request* l, Submit submit) {
  std::atomic_ref<u32> outstanding(l->physical_count);
  outstanding.store(list.count + 1);
  for (u32 i = 0; i < list.count; ++i) {
    physical_request* p = ris_req[list.drive[i]];
    p->driver_status = DRIVER_STATUS_GOOD;
    p->iop_scsi_status = hw::SCSI_STATUS_GOOD;
    submit(list.drive[i], p);
  }
  // Each submission named this task as the one to wake.
  if (outstanding.fetch_sub(1) != 1) suspend_until_complete();
}

// After a round that is not the last, one pause when any drive answered BUSY.
void pause_on_busy(const drive_list& list, u32 round) {
  if (round == SAVE_ROUNDS_MAX) return;
  for (u32 i = 0; i < list.count; ++i) {
    if (busy(ris_req[list.drive[i]])) {
      (void)OS_sleep(SAVE_BUSY_SLEEP_TICKS);
      return;
    }
  }
}

// Whether a drive that failed this round has had its last chance: a BUSY drive every round, any
// other failure three.
bool out_of_rounds(const physical_request* p, u32 round) {
  return busy(p) ? round >= SAVE_ROUNDS_MAX : round >= SAVE_FAILED_ROUNDS_MAX;
}

// Rounds of writes until every listed drive is done or failed. `done` says which completions
// count as written; `written` runs for them. A drive that cannot be written is failed with
// `reason` (outside the ERROR task, whose recovery keeps trying the drive instead), and the save
// is repeated so the record it writes describes the failure.
template <typename Submit, typename Written>
void write_rounds(drive_list list, logical_request* l, u8 reason, u8 done_status_max, Submit submit,
                  Written written) {
  const bool error_task = current_task_id() == TASK_ERROR;
  for (u32 round = 1; round <= SAVE_ROUNDS_MAX && list.count; ++round) {
    run_round(list, l, submit);
    pause_on_busy(list, round);
    drive_list keep{};
    for (u32 i = 0; i < list.count; ++i) {
      const u32 d = list.drive[i];
      physical_request* p = ris_req[d];
      if (p->driver_status <= done_status_max) {
        written(d);
        continue;
      }
      if (!present(d)) continue;
      if (!error_task && out_of_rounds(p, round)) {
        fail_and_repeat(d, p, reason);
        continue;
      }
      keep.add(d);
    }
    list = keep;
  }
}

// Step 8: every drive that will be written answers TEST UNIT READY.
void readiness(logical_request* l) {
  drive_list list{};
  {
    mrv_guard g;  // membership and drive states change under the lock
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      drive_parms* p = present(d);
      if (!p || failed_globally(d)) continue;
      const bool raid = is_device_raid_mode(d);
      if (!raid && !spare(d)) continue;
      if (spare(d) && spin_state(*p) == DRIVE_SPUN_DOWN && p->disk_has_RIS_present) continue;
      list.add(d);
    }
  }
  for (u32 round = 1; round <= SAVE_ROUNDS_MAX && list.count; ++round) {
    run_round(list, l, [l](u32 d, physical_request* p) {
      internal_command_block b{};
      b.opcode = hw::SCSI_TEST_UNIT_READY;
      b.device = static_cast<u16>(d);
      b.logical = l;
      b.physical = p;
      (void)internal_command(&b);
    });
    pause_on_busy(list, round);
    drive_list keep{};
    for (u32 i = 0; i < list.count; ++i) {
      const u32 d = list.drive[i];
      physical_request* p = ris_req[d];
      if (p->driver_status <= 2 || !present(d) || p->iop_error == IOP_ERR_CHECK) continue;
      if (out_of_rounds(p, round)) {
        fail_and_repeat(d, p, RIS_FAIL_NOT_READY);
        continue;
      }
      keep.add(d);
    }
    list = keep;
  }
}

// Step 9.
void spin_up_drives() {
  drive_list list{};
  {
    mrv_guard g;
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      drive_parms* p = present(d);
      if (!p || spin_state(*p) == DRIVE_SPINNING || failed_globally(d)) continue;
      if (member(d) || (spare(d) && !p->disk_has_RIS_present)) list.add(d);
    }
  }
  for (u32 i = 0; i < list.count; ++i)
    (void)RequestDriveSpinUpOrDown(list.drive[i], 1, ris_request, nullptr);
}

u8 write_zeros(u32 d, physical_request* p, logical_request* l, reserved_place place, u32 bytes,
               u8 parameter) {
  return metadata_write_no_wait(d, reserved_sector(place), 0, nullptr, bytes, save_ris_buffer, p, l,
                                parameter);
}

// Step 10: a drive that left every unit loses its record (both places).
void clear_leavers(logical_request* l) {
  drive_list list{};
  drive_list spin{};
  {
    mrv_guard g;
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      drive_parms* p = present(d);
      if (!p || !is_device_raid_mode(d) || configured(d) || !bit(drive_was_configured, d)) continue;
      drive_was_configured &= ~(1u << d);
      list.add(d);
      if (spin_state(*p) != DRIVE_SPINNING) spin.add(d);
    }
  }
  for (u32 i = 0; i < spin.count; ++i)
    (void)RequestDriveSpinUpOrDown(spin.drive[i], 1, ris_request, nullptr);
  if (!list.count) return;
  std::memset(save_ris_buffer, 0, RIS_SIZE);
  write_rounds(
      list, l, RIS_FAIL_CLEAR, 3,
      [l](u32 d, physical_request* p) {
        (void)write_zeros(d, p, l, reserved_place::ris, RIS_SIZE, METADATA_TWO_COPIES);
      },
      [](u32 d) { drive_record(d)->disk_has_RIS_present = 0; });
}

// Step 11: a hot-added SATA drive that joined a unit loses what an older generation left at the
// legacy place, which a reader would otherwise find first.
void clear_legacy(logical_request* l) {
  drive_list list{};
  {
    mrv_guard g;
    for (u32 d = 0; d < RIS_DRIVES; ++d)
      if (present(d) && kc_bit(d) && member(d) && !failed_globally(d)) list.add(d);
  }
  if (!list.count) return;
  std::memset(save_ris_buffer, 0, reserved_bytes(reserved_place::ris_legacy));
  write_rounds(
      list, l, RIS_FAIL_CLEAR, 3,
      [l](u32 d, physical_request* p) {
        (void)write_zeros(d, p, l, reserved_place::ris_legacy,
                          reserved_bytes(reserved_place::ris_legacy), METADATA_ONE_COPY);
      },
      [](u32 d) { clear_kc_bit(d); });
}

void stamp_controller(u8* r) {
  zbytes::put_le32(r + CTLR_PCI_SUBSYSTEM_ID, GetPCISubsystemID());
  zbytes::put_le16(r + CTLR_FW_REVISION, static_cast<u16>(fw_rev_major * 100u + fw_rev_minor));
  zbytes::put_le16(r + CTLR_FW_BUILD, fw_build_num);
  if (const u8* serial = get_board_serial_number())
    std::memcpy(r + CTLR_BOARD_SERIAL, serial, CTLR_BOARD_SERIAL_SIZE);
}

// Step 12: the record numbered, copied whole under the lock, and turned into its stored form.
void prepare(ris_record* rec) {
  u8* r = rec->bytes;
  if (!cache_ris.fbwcflsh_brnout_restore()) {
    u32 counter;
    {
      // Other tasks may read the counter while this save runs; they read it under the lock.
      mrv_guard g;
      counter = zbytes::le32(r + RIS_SAVE_COUNTER) + 1;
      zbytes::put_le32(r + RIS_SAVE_COUNTER, counter);
    }
    if (cache_ris.cache_area_takes_save_counter())
      (void)cache_ris.local_cache_move(CACHE_AREA_SAVE_COUNTER, &counter, 1, 0);
  }
  {
    mrv_guard g;
    const ris_rec_view v = ris_view_of(rec);
    v.set<ris_hdr::valid_length>(ris_valid_length_for(v.get<ris_arr::last_unit_in_use>()));
    ris_copy_live(ris_intermediate_buffer->bytes, r);
    counter_prepared = zbytes::le32(r + RIS_SAVE_COUNTER);
  }
  ris_encode_for_disk(ris_intermediate_buffer);
  std::memcpy(save_ris_buffer, ris_intermediate_buffer->bytes, RIS_SIZE);
}

// Step 13.
void write_record(logical_request* l) {
  drive_list list{};
  {
    // Membership is read under the lock: a spare may be taken into a unit while a deferred save
    // runs.
    mrv_guard g;
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      drive_parms* p = present(d);
      if (!p || failed_globally(d)) continue;
      const bool target = member(d) || (spare(d) && spin_state(*p) != DRIVE_SPUN_DOWN);
      if (!target) continue;
      drive_was_configured |= 1u << d;
      drive_id_buf[d] = d;
      list.add(d);
    }
    for (u32 i = 0; i < list.count; ++i) drive_record(list.drive[i])->disk_has_RIS_present = 1;
  }
  write_rounds(
      list, l, RIS_FAIL_WRITE, 2,
      [l](u32 d, physical_request* p) {
        (void)metadata_write_no_wait(d, reserved_sector(reserved_place::ris), DRIVE_ID_PREFIX,
                                     &drive_id_buf[d], RIS_SIZE - DRIVE_ID_PREFIX,
                                     save_ris_buffer + DRIVE_ID_PREFIX, p, l, METADATA_TWO_COPIES);
      },
      [](u32) { counter_on_drives = counter_prepared; });
}

// Step 15.
void mirror_signatures(const ris_record* rec) {
  const u8* r = rec->bytes;
  lnv_set_global_config_sig(zbytes::le32(r + RIS_CONFIGURATION_SIGNATURE));
  // The number of the newest copy a drive holds: a later load takes a copy below it for one that
  // missed saves (load_config holds it rather than serve it). A save no drive took leaves the
  // number as it was, so the copies still on the drives are not mistaken for stale ones.
  if (counter_on_drives) lnv_set_last_save_counter(counter_on_drives);
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* ld = r + RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG;
    lnv_set_config_sig(u, ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED
                              ? 0
                              : zbytes::le32(ld + LD_CONFIGURATION_SIGNATURE));
  }
  (void)I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
}

bool take_again() {
  mrv_guard g;
  const bool again = save_ris_again != 0;
  save_ris_again = 0;
  return again;
}

}  // namespace

bool save_ris_deferred_for_task(u32 id) {
  switch (id) {
    case TASK_PAL_EVENT:
    case TASK_CMPLT:
    case TASK_DMA:
    case TASK_CMPLT2:
    case TASK_DMA2:
    case TASK_ID_NONE:
      return true;
    default:
      return false;
  }
}

void save_ris() {
  last_save_ris_time.store(OS_time_get(), std::memory_order_relaxed);
  ris_record* rec = ris_current();
  if (!rec) return;
  if (load_relaxed(RunFlags.abnormal_volume_state)) {
    UART_Print(0, "SAVE_RIS aborted due to abnormal_volume_state\n");
    return;
  }
  if (save_ris_deferred_for_task(current_task_id()) || load_relaxed(PalIoVars.driver_disabled) ||
      drive_bandwidth_test_running() || !ris_intermediate_buffer || !save_ris_buffer ||
      !ris_request || !ris_req[RIS_DRIVES - 1]) {
    save_ris_needed.store(1);
    return;
  }
  save_ris_needed.store(0);
  {
    mrv_guard g;
    if (save_ris_busy) {
      save_ris_again = 1;
      return;
    }
    save_ris_busy = 1;
  }

  const ris_version_facts facts{false, load_relaxed(RunFlags.rebuild_in_progress) != 0};
  {
    // The live record: PARSE changes unit states under the lock meanwhile (spare activation).
    mrv_guard g;
    ris_view_of(rec).set<ris_hdr::version>(ris_version_for(*rec, facts));
    stamp_controller(rec->bytes);
  }
  logical_request* l = get_thread_logical();
  counter_on_drives = 0;

  do {
    readiness(l);
    spin_up_drives();
    clear_leavers(l);
    clear_legacy(l);
    bool pending;
    {
      mrv_guard g;
      pending = save_ris_again != 0;
    }
    if (pending) continue;
    prepare(rec);
    write_record(l);
  } while (take_again());

  mirror_signatures(rec);
  mrv_guard g;
  save_ris_busy = 0;
}

void save_ris_if_needed() {
  if (save_ris_needed.load()) save_ris();
}
