// Fault injection (INJECT_FAULTS and the heartbeat's injector) and marking blocks bad
// (MARK_BAD_SECTOR and the background task's random marking).
#include <cstring>

#include "firmware/drive/device_info.h"
#include "firmware/host/bmic.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/geometry.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

namespace il = inject_layout;
namespace ml = mark_bad_layout;

u8 fault_injection_settings[il::SIZE] = {};
u32 fault_injection_delay = 0;
std::atomic<u8> call_inject_fault_task{0};
u64 last_rand_lba = 0;

namespace {

constexpr u32 RAND_NEAR_BITS = 0x7FF;  // low 11 bits: a block within 1,024 of the last pick
constexpr u32 RAND_NEAR_EXCLUDED = 0x400;
constexpr u64 RAND_NEAR_BACK = 1024;

u32 setting(u32 offset) { return zbytes::le32(fault_injection_settings + offset); }
void set_setting(u32 offset, u32 v) { zbytes::put_le32(fault_injection_settings + offset, v); }

bool drive_selected(u32 d) {
  if (d >= 16 * il::DRIVE_BITMAP_WORDS) return false;
  const u16 w = zbytes::le16(fault_injection_settings + il::DRIVE_BITMAP + 2 * (d / 16));
  return (w >> (d % 16)) & 1u;
}
bool present(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present; }
bool idle(u32 d) {
  const pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;
  return e && e->DevState == 0;
}

void stop(const char* text, u32 d, u32 code) {
  UART_Print(0, text, d);
  HAL_LockUp(code, d, nullptr, __func__, __FILE__, __LINE__);
}

// The PAL's copy of the error a completing request receives.
void arm_io_error() {
  fault_injection_record& f = fault_injection_buffer;
  const u8* s = fault_injection_settings;
  f.iop_error = s[il::IOP_ERROR];
  f.iop_scsi_status = s[il::IOP_SCSI_STATUS];
  f.sense_key = s[il::IOP_SENSE_KEY];
  f.sense_code = s[il::IOP_SENSE_CODE];
  f.sense_qual = s[il::IOP_SENSE_QUAL];
  f.sense_byte_0 = s[il::IOP_SENSE_BYTE_0];
  std::memcpy(f.info, s + il::IOP_INFO_DWORD, sizeof f.info);
}

// One injection, in the order of the error-type bits.
void inject() {
  const u32 types = setting(il::ERROR_TYPES);
  if (types & INJECT_BUS_RESET) {
    const u32 chips = setting(il::SCSI_CHIP_BITMAP);
    const pal_root* root = PALMGR.PALRootCount != 0 ? PALMGR.PALRootPtr[0] : nullptr;
    if ((chips & 1u) && root && root->AdapterState == 0 && bus_reset_delay_counter[0] == 0) {
      if (PAL_API_ResetAllPorts(0) != 0)
        stop("FAILED: PAL_API ResetAllPorts %u (inject_fault)\n", 0, 172);
      return;
    }
  }
  if (types & INJECT_DEVICE_RESET) {
    display_link_rates();
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      if (drive_selected(d) && inject_reset_target(d) &&
          PAL_API_ResetDevice(d, PAL_ACTIVE_PATH) != 0)
        stop("FAILED: PAL_API ResetDev D%03u (inject_fault)\n", d, 171);
  }
  if (types & INJECT_IT_NEXUS_RESET) {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      if (drive_selected(d) && inject_reset_target(d) &&
          PAL_API_DeviceITNexusReset(d, PAL_ACTIVE_PATH) != 0)
        stop("FAILED: PAL_API DeviceITNexusReset D%03u (inject_fault)\n", d, 171);
  }
  if (types & INJECT_LU_RESET) {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      if (drive_selected(d) && present(d) && reset_logical_unit(d, PAL_ACTIVE_PATH, 0) != 0) {
        UART_Print(0, "FAILED: PAL_API ResetLU D%03u U%02u (inject_fault - SAS)\n", d, 0u);
        HAL_LockUp(171, d, nullptr, __func__, __FILE__, __LINE__);
      }
    }
  }
  if (types & INJECT_ABORT_TASK) inject_fault_tmf_task_single(INJECT_ABORT_TASK);
  if (types & INJECT_QUERY_TASK) inject_fault_tmf_task_single(INJECT_QUERY_TASK);
  if (types & INJECT_ABORT_TASK_SET) inject_fault_tmf_task_set(INJECT_ABORT_TASK_SET);
  if (types & INJECT_CLEAR_TASK_SET) inject_fault_tmf_task_set(INJECT_CLEAR_TASK_SET);
  if (types & INJECT_QUERY_TASK_SET) inject_fault_tmf_task_set(INJECT_QUERY_TASK_SET);
  if (types & INJECT_IO_ERROR) {
    // The physical completion reads the map atomically (it clears a drive's bit as it fails the
    // drive's next request).
    std::atomic_ref<u16>(fault_injection_drives[0])
        .store(zbytes::le16(fault_injection_settings + il::DRIVE_BITMAP));
    std::atomic_ref<u16>(fault_injection_drives[1])
        .store(zbytes::le16(fault_injection_settings + il::DRIVE_BITMAP + 2));
  }
  if (types & INJECT_BAD_BLOCKS) call_inject_fault_task.store(1);
}

// A 32 or 64-bit draw: drive blocks of random marking.
u64 pick_block(u64 blocks) {
  u64 pick = 0;
  if (last_rand_lba != 0) {
    u32 r = 0;
    do {
      r = bkgnd_pal.rand32();
    } while ((r & RAND_NEAR_BITS) == RAND_NEAR_EXCLUDED);
    pick = last_rand_lba + (r & RAND_NEAR_BITS) - RAND_NEAR_BACK;
    last_rand_lba = 0;
  } else {
    pick = bkgnd_pal.rand64();
    last_rand_lba = pick;
  }
  return pick % blocks;
}

// What both markings share: the block's stripe locked (when a unit holds it) while it is marked.
enum class mark_lock { none, taken, invalid, conflict };
struct stripe_hold {
  mark_lock state = mark_lock::none;
  u8 unit = 0;
  u64 first = 0;
  u32 count = 0;
  const u8* cfg = nullptr;
  u16 id = STRIPE_LOCK_NONE;
};

stripe_hold lock_block_stripe(u32 drive, u64 block, logical_request* L) {
  stripe_hold h;
  mrv_guard lock;
  u8 unit = 0;
  const u8* cfg = map_physical_block_to_logical_unit(static_cast<u8>(drive), block, &unit);
  if (!cfg) return h;
  if (cfg == GEOMETRY_IN_MOTION) {
    h.state = mark_lock::invalid;
    return h;
  }
  const u64 first = map_physical_block_to_stripe_logical_block(block, cfg);
  if (first == GEOMETRY_NO_BLOCK) {
    h.state = mark_lock::invalid;
    return h;
  }
  h.unit = unit;
  h.first = first;
  h.count = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  h.cfg = cfg;
  if (h.count == 0) h.count = 1;
  u16 id = STRIPE_LOCK_NONE;
  if (lock_unlocked_st_internal(first, h.count, unit, 1, L, &id) != nullptr ||
      id == STRIPE_LOCK_NONE) {
    h.state = mark_lock::conflict;
    return h;
  }
  h.id = id;
  h.state = mark_lock::taken;
  return h;
}

void unlock_block_stripe(const stripe_hold& h) {
  if (h.state == mark_lock::taken) unlock_stripe(h.first, h.count, h.unit, h.cfg, h.id);
}

}  // namespace

bool inject_reset_target(u32 d) {
  if (present(d)) return true;
  const pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;
  return e && e->DeviceType == PAL_DEV_SEP;
}

// ---- the injector ---------------------------------------------------------------------------

u32 bmic_inject_faults(logical_request* L) {
  u8 in[il::SIZE] = {};
  (void)bmic_fetch_parse_data(L, in, sizeof in);
  mrv_guard lock;
  std::memcpy(fault_injection_settings, in, sizeof in);
  if (setting(il::TIME_BETWEEN_ERRORS) < INJECT_INTERVAL_MIN)
    set_setting(il::TIME_BETWEEN_ERRORS, INJECT_INTERVAL_MIN);
  fault_injection_delay = setting(il::TIME_BETWEEN_ERRORS);
  const u32 types = setting(il::ERROR_TYPES);
  IoPathVars.fault_injection_mode.store(types);
  arm_io_error();
  PalIoVars.fault_injection_armed.store((types & INJECT_IO_ERROR) ? 1 : 0);
  fault_injection_enabled.store(setting(il::TIME_TO_FIRST_ERROR) != 0 ? 1 : 0);
  return 1;
}

void fault_injection_tick() {
  const u32 first = setting(il::TIME_TO_FIRST_ERROR);
  if (first != 0) {
    set_setting(il::TIME_TO_FIRST_ERROR, first - 1);
    if (first - 1 != 0) return;
  } else {
    if (fault_injection_delay != 0) --fault_injection_delay;
    if (fault_injection_delay != 0) return;
  }
  const u32 action = setting(il::ACTION);
  if (action & INJECT_ACTION_LOCKUP) {
    HAL_LockUp(LU_INJECTED_LOCKUP, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  if (action & INJECT_ACTION_HANG) {
    // The firmware stops answering: it is parked like a stop, but nothing is logged.
    UART_Print(0, "Controller hang requested (inject_fault)\n");
    HAL_LockUp(LU_NOT_LOGGED, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  inject();
  fault_injection_delay = setting(il::TIME_BETWEEN_ERRORS);
  if (fault_injection_delay == 0) fault_injection_enabled.store(0);
}

void inject_fault_tmf_task_single(u32 kind) {
  bool any = false;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT && !any; ++d) any = drive_selected(d) && present(d);
  if (!any || !PreqTimeoutList.outstanding_physicals_head) return;
  physical_request* r = nullptr;
  {
    os_spin_guard g(&preq_timeout_Lock);
    for (r = PreqTimeoutList.outstanding_physicals_head; r; r = r->next_outst)
      if (drive_selected(r->actual_drive)) break;
  }
  if (!r) return;
  const pal_root* root = r->PALPhyReq.PALRootPtr;
  const pal_dev_index d =
      root ? PAL_API_DevHandleToIndex(r->PALPhyReq.Handle, root->RootIndex) : PAL_INVALID_INDEX;
  if (d >= PAL_MAX_DEVICES || d == PAL_INVALID_INDEX) return;
  if (kind == INJECT_ABORT_TASK) {
    if (PAL_API_AbortTask(d, PAL_ACTIVE_PATH, r->scsi_lun, &r->PALPhyReq) != 0)
      stop("FAILED: PAL_API AbortTask D%03u (inject_fault)\n", d, LU_INJECTED_TMF_FAILED);
  } else if (PAL_API_QueryTask(d, PAL_ACTIVE_PATH, r->scsi_lun, &r->PALPhyReq,
                               &query_task_response) != 0) {
    stop("FAILED: PAL_API QueryTask D%03u (inject_fault)\n", d, LU_INJECTED_TMF_FAILED);
  }
}

void inject_fault_tmf_task_set(u32 kind) {
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!drive_selected(d) || !present(d) || !idle(d)) continue;
    if (kind == INJECT_ABORT_TASK_SET) {
      if (PAL_API_AbortTaskSet(d, PAL_ACTIVE_PATH, 0) != 0)
        stop("FAILED: PAL_API AbortTaskSet D%03u (inject_fault)\n", d, LU_INJECTED_TMF_FAILED);
    } else if (kind == INJECT_QUERY_TASK_SET) {
      if (PAL_API_QueryTaskSet(d, PAL_ACTIVE_PATH, 0, &query_task_response) != 0)
        stop("FAILED: PAL_API QueryTaskSet D%03u (inject_fault)\n", d, LU_INJECTED_TMF_FAILED);
    } else if (PAL_API_ClearTaskSet(d, PAL_ACTIVE_PATH, 0) != 0) {
      stop("FAILED: PAL_API ClearTaskSet D%03u (inject_fault)\n", d, LU_INJECTED_TMF_FAILED);
    }
  }
}

void inject_fault_from_bkgnd_task() {
  call_inject_fault_task.store(0);
  if (!(setting(il::ERROR_TYPES) & INJECT_BAD_BLOCKS)) return;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!present(d) || drive_params[d].blocks == 0 || !drive_selected(d)) continue;
    (void)mark_bad_with_stripe_locking(d, pick_block(drive_params[d].blocks));
  }
}

// ---- marking blocks bad ---------------------------------------------------------------------

u8 mark_bad_with_stripe_locking(u32 drive, u64 block) {
  mem_block_desc* desc = nullptr;
  auto* buffer = static_cast<u8*>(XRRAM_Alloc_No_Wait(MARK_BUFFER_SECTORS, &desc, 1));
  if (!buffer) return MARK_BAD_FAILED;
  const bool pause = current_task_id() != TASK_BKGND;
  if (pause) bkgnd_pal.background_suspend();
  u8 result = MARK_BAD_FAILED;
  if (logical_request* L = alloc_logical_request()) {
    const stripe_hold h = lock_block_stripe(drive, block, L);
    if (h.state == mark_lock::none || h.state == mark_lock::taken)
      result = mark_bad_permanently(drive, block, 255, 0, L, buffer);
    unlock_block_stripe(h);
    free_logical_request(L);
  }
  XRRAM_Free(desc);
  if (pause) bkgnd_pal.background_resume();
  return result;
}

u32 bmic_mark_bad_sector(logical_request* L) {
  constexpr const char* who = "bmic_mark_bad_sector";
  u8 p[ml::SIZE] = {};
  (void)bmic_fetch_parse_data(L, p, sizeof p);
  const u32 drive = p[ml::DRIVE];
  const u32 bytes = p[ml::BYTES];
  const u32 offset = zbytes::le16(p + ml::OFFSET);
  u64 block = zbytes::le64(p + ml::PBLOCK);
  if (!(L->cdb[2] & MARK_BAD_FULL_BLOCK)) block &= 0xFFFFFFFFull;
  const u32 max_drives =
      PALMGR.MaxDrivesOnCtlr < DRIVE_PARAMS_COUNT ? PALMGR.MaxDrivesOnCtlr : DRIVE_PARAMS_COUNT;
  if (drive >= max_drives) {
    sob_error("%s: bad drive index (%u >= %u)\n", who, drive, max_drives);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  if (offset + bytes > MARK_BAD_SPAN_LIMIT) {
    sob_error("%s: bytes to invert invalid (%u+%u >= 1024)\n", who, offset, bytes);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  if (!drive_params[drive].drive_present) {
    sob_error("%s: target drive (D%03u) is not present\n", who, drive);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  // A block past the drive's end cannot be marked.
  if (block >= drive_params[drive].blocks) {
    sob_error("%s: block 0x%llX is past the end of D%03u\n", who,
              static_cast<unsigned long long>(block), drive);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  mem_block_desc* desc = nullptr;
  auto* buffer = static_cast<u8*>(XRRAM_Alloc_No_Wait(MARK_BUFFER_SECTORS, &desc, 1));
  if (!buffer) {
    sob_warning("%s: unable to allocate required memory\n", who);
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  bkgnd_pal.background_suspend();
  logical_request* M = alloc_logical_request();
  if (!M) {
    L->status = BMIC_STATUS_FAILED;
  } else {
    const stripe_hold h = lock_block_stripe(drive, block, M);
    if (h.state == mark_lock::invalid) {
      sob_warning("%s: desired stripe is invalid or expanding\n", who);
      L->status = BMIC_STATUS_FAILED;
    } else if (h.state == mark_lock::conflict) {
      sob_warning("%s: desired stripe is already locked\n", who);
      L->status = BMIC_STATUS_FAILED;
    } else {
      L->status = mark_bad_permanently(drive, block, static_cast<u8>(bytes),
                                       static_cast<u16>(offset), M, buffer);
    }
    unlock_block_stripe(h);
    free_logical_request(M);
  }
  XRRAM_Free(desc);
  bkgnd_pal.background_resume();
  return 1;
}
