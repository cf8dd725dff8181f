// Least behaviour of the background-operation queries (bkgnd_drive_ops.h).
#include "firmware/drive/bkgnd_drive_ops.h"

#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

// The drive queries read this shared record with relaxed atomic loads and take no lock; pending
// expansion is asked of the RIS functions instead.
bkgnd_drive_ops_state bkgnd_drive_ops = {BKGND_NO_DRIVE, 0, 0};

namespace {
// The range test must come first, since shifting a u32 by 32 or more is undefined. Map 0x5 holds
// drives 0 and 2.
bool in_map(u32 map, u32 drive) { return drive < 32 && ((map >> drive) & 1u) != 0; }
}  // namespace

ZORVA_STANDIN bool drive_being_rebuilt(u32 drive) {
  // Without the first test, asking about BKGND_NO_DRIVE would match the record's idle value and
  // report a rebuild.
  return drive != BKGND_NO_DRIVE && drive == __atomic_load_n(&bkgnd_drive_ops.rebuild_drive,
                                                             __ATOMIC_RELAXED);
}

ZORVA_STANDIN bool drive_being_erased(u32 drive) {
  return in_map(__atomic_load_n(&bkgnd_drive_ops.erase_map, __ATOMIC_RELAXED), drive);
}

ZORVA_STANDIN bool drive_being_expanded(u32 drive) {
  return in_map(__atomic_load_n(&bkgnd_drive_ops.expand_map, __ATOMIC_RELAXED), drive);
}

ZORVA_STANDIN bool expand_pending(u32 unit) {
  // The wildcard is no unit number, so it becomes a scan that ends at the first pending unit.
  if (unit == EXPAND_ANY_UNIT) {
    for (u32 u = 0; u < RIS_UNITS; ++u)
      if (ris_expand_pending(u)) return true;
    return false;
  }
  return ris_expand_pending(unit);
}
