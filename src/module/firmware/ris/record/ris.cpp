/*
 * Owns the loaded configuration record through one global pointer and answers questions about its
 * units and drives. Installing publishes a private copy under the global lock and then frees the
 * previous buffer. Queries load the pointer atomically without taking the lock, and fall back to a
 * neutral value such as 0, null or false when none is loaded. Unit lookups go through
 * ris_logical_entry to the current or old layout, and membership questions run a per-unit test
 * through any_unit. Returned pointers aim into the live buffer, so they last only until the next
 * install or uninstall.
 */
#include "firmware/ris/record/ris.h"

#include <cstring>

#include "firmware/runtime/rtos.h"
#include "kernel/mem.h"

ris_record* global_ris = nullptr;

namespace {
// Readers in other tasks see a record installed by another thread whole.
ris_record* current_record() { return __atomic_load_n(&global_ris, __ATOMIC_ACQUIRE); }
}  // namespace

namespace {

bool valid_unit(u32 unit) { return unit < RIS_UNITS; }
bool valid_drive(u32 drive) { return drive < RIS_DRIVES; }

u8 ctlr_byte(u32 offset) {
  const ris_record* r = current_record();
  return r ? r->bytes[offset] : 0;
}

bool in_cfg(const u8* ld, u32 drive) { return ld_unit_used(ld) && ris_drive_serves(ld, drive); }

bool spare_of(const u8* ld, u32 drive) {
  return ld_unit_used(ld) && ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, drive);
}

// Stops at the first unit for which f holds. configured passes RIS_UNITS, which means any unit
// only while it equals RIS_ANY_UNIT (64).
template <typename F>
bool any_unit(u32 unit, F f) {
  if (!current_record()) return false;
  if (unit == RIS_ANY_UNIT) {
    for (u32 u = 0; u < RIS_UNITS; ++u)
      if (f(u)) return true;
    return false;
  }
  return valid_unit(unit) && f(unit);
}

}  // namespace

bool ris_drive_serves(const u8* logical_data, u32 drive) {
  if (!logical_data) return false;
  const ris_ld_cview ld{logical_data};
  for (u32 m = 0, n = ris_members(ld); m < n; ++m) {
    const u8 member = ld.get<ris_ld::drive_map>(m);
    if (!valid_drive(member)) continue;
    // The active spare standing in for the member serves the unit too.
    if (member == drive || ld.get<ris_ld::spare_map>(member) == drive) return true;
  }
  return false;
}

bool ris_install(const ris_record* image) {
  if (!image) {
    ris_uninstall();
    return true;
  }
  // Allocating and copying before the lock keeps the locked part to a pointer swap, and a failed
  // allocation leaves the old record loaded.
  auto* r = static_cast<ris_record*>(vmalloc(sizeof(ris_record)));
  if (!r) return false;
  std::memcpy(r->bytes, image->bytes, RIS_SIZE);
  ris_record* old;
  {
    // The configuration changes under the global lock, as every reader in the I/O path holds it.
    mrv_guard g;
    // Read under the lock so that two concurrent installs cannot both pick up, and free, the same
    // old buffer.
    old = current_record();
    __atomic_store_n(&global_ris, r, __ATOMIC_RELEASE);
  }
  if (old) vfree(old);
  return true;
}

void ris_uninstall() {
  ris_record* old;
  {
    mrv_guard g;
    old = current_record();
    __atomic_store_n(&global_ris, nullptr, __ATOMIC_RELEASE);
  }
  if (old) vfree(old);
}

bool ris_loaded() { return current_record() != nullptr; }

u32 ris_config_save_counter() {
  const ris_record* r = current_record();
  return r ? zbytes::le32(r->bytes + RIS_SAVE_COUNTER) : 0;
}

u8 ris_volume_count() { return ctlr_byte(RIS_LOGICAL_UNIT_COUNT); }

u8* ris_logical_entry(u32 unit) {
  ris_record* r = current_record();
  if (!r || !valid_unit(unit)) return nullptr;
  return r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE;
}

u8* get_current_logical_data(u32 unit) {
  u8* e = ris_logical_entry(unit);
  return e ? e + LOGICAL_CFG : nullptr;
}

u8* get_logical_data(u32 unit) {
  return ris_expand_pending(unit) ? get_old_logical_data(unit) : get_current_logical_data(unit);
}

u8* get_old_logical_data(u32 unit) {
  u8* e = ris_logical_entry(unit);
  return e ? e + LOGICAL_OLD_CFG : nullptr;
}

bool ris_expand_pending(u32 unit) {
  const ris_record* r = current_record();
  if (!r || !valid_unit(unit)) return false;
  // The queue changes under the global lock while the I/O path asks it without: its bytes are
  // read whole, as the record's accessors read them.
  u32 n = ris_detail::load_byte(r->bytes + RIS_EXPAND_PENDING_COUNT);
  // Bounds the scan whatever count is stored: a count of 200 still reads 64 entries.
  if (n > RIS_UNITS) n = RIS_UNITS;
  for (u32 i = 0; i < n; ++i)
    if (ris_detail::load_byte(r->bytes + RIS_EXPAND_PENDING_LIST + i) == unit) return true;
  return false;
}

u8 ris_unit_volume_state(u32 unit) {
  const u8* ld = get_current_logical_data(unit);
  return ld ? ld_byte(ld, LD_VOLUME_STATE) : VOLUME_STATE_UNUSED;
}

u8 ris_unit_bios_disable(u32 unit) {
  const u8* ld = get_current_logical_data(unit);
  return ld ? ld[LD_BIOS_DISABLE] : 0;
}

const u8* ris_unit_page_83_data(u32 unit) {
  const u8* ld = get_current_logical_data(unit);
  return ld ? ld + LD_PAGE_83_DATA : nullptr;
}

u8 ris_rebuild_priority() { return ctlr_byte(RIS_CTLR_REBUILD_PRIORITY); }
u8 ris_drive_cfg_flags() { return ctlr_byte(RIS_CTLR_DRIVE_CFG_FLAGS); }
u8 ris_cache_cfg_flags() { return ctlr_byte(RIS_CTLR_CACHE_CFG_FLAGS); }

bool drive_in_unit(u32 drive, u32 unit) {
  if (!valid_drive(drive)) return false;
  // The record pointer is loaded anew for each unit, so a layout can turn null midway; the used
  // check in in_cfg covers that.
  return any_unit(unit, [drive](u32 u) { return in_cfg(get_current_logical_data(u), drive); });
}

// The old layout counts only while the unit's expansion is queued; otherwise its bytes are
// ignored.
bool drive_in_old_unit(u32 drive, u32 unit) {
  if (!valid_drive(drive)) return false;
  return any_unit(unit, [drive](u32 u) {
    return ris_expand_pending(u) && in_cfg(get_old_logical_data(u), drive);
  });
}

// Tests assignment, so an idle spare counts too; ris_drive_serves sees a spare only once it stands
// in for a member.
bool spare_for_unit(u32 drive, u32 unit) {
  if (!valid_drive(drive)) return false;
  return any_unit(unit, [drive](u32 u) { return spare_of(get_current_logical_data(u), drive); });
}

bool configured(u32 drive) {
  return drive_in_unit(drive, RIS_UNITS) || drive_in_old_unit(drive, RIS_UNITS) ||
         spare_for_unit(drive, RIS_UNITS);
}

// Good is also the answer without a record or for an index of 32 or more, so it does not prove the
// drive is known.
member_state ris_global_drive_state(u32 drive) {
  const ris_record* r = current_record();
  return r && valid_drive(drive) ? ris_view_of(r).get<ris_arr::global_drive_state>(drive)
                                 : member_state::good;
}

// Accepts OK, degraded, needing rebuild, rebuilding, and the conversion and rekeying states,
// running (22, 23) or queued (25, 26). Others are refused, including EXPANDING (10) and
// CIPHERTEXT_LOCKOUT (24).
bool valid_unit_state_for_io(u8 s) {
  switch (s) {
    case 0:
    case 3:
    case 4:
    case 5:
    case 22:
    case 23:
    case 25:
    case 26:
      return true;
    default:
      return false;
  }
}
