// Spare selection, activation and status.
#include "firmware/ris/ris_spares.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/pal/bkgnd_services.h"

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/ris_entry.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

namespace {

bool present_online(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present && !p->offline;
}

bool box_matches(u32 failed, u32 j) {
  const drive_parms* f = drive_record(failed);
  const drive_parms* c = drive_record(j);
  return f && c && f->box_index == c->box_index;
}

// Modes in the order callers try them: same box first, predictive-failed spares last.
constexpr u32 SEARCH_ORDER[] = {2, 0, 3, 1};

u32 search(const u8* ld, u32 failed, u32 tries) {
  for (u32 i = 0; i < tries; ++i) {
    const u32 s = find_available_spare(ld, failed, SEARCH_ORDER[i]);
    if (s < RIS_DRIVES) return s;
  }
  return RIS_DRIVES;
}

// Makes spare g member d's active spare, to be filled by rebuild.
void take_spare(u32 u, u8* ld, u32 d, u32 g) {
  map_spare_drive(ld, d, g);
  ris_ld_view{ld}.set<ris_ld::drive_state>(g, member_state::rebuild);
  update_logical_unit_state(u);
  bkgnd_drive.RPI_add_drive(g, u);
  __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
}

void wake_parse() { (void)OS_event_flags_set(ParseVars.parse_event, EVENT_PARSE, 0); }

// Hands the pending activations to PARSE unless a spin-up pass was asked for meanwhile (that pass
// hands them on after it).
void ask_parse_to_activate() {
  bool wake = false;
  {
    mrv_guard lock;
    if (load_relaxed(IoPathVars.spare_service_state) == SPARE_SERVICE_IDLE) {
      IoPathVars.spare_service_state.store(SPARE_SERVICE_ACTIVATE, std::memory_order_relaxed);
      wake = true;
    }
  }
  if (wake) wake_parse();
}

// The roaming exchange: spare g takes member d's place in every unit that has g assigned, and d
// becomes an assigned spare there. With keep, d goes on serving the data as g's active spare
// until g is filled.
void swap_data_spare_drive(u32 d, u32 g, bool keep) {
  for (u32 i = 0; i < RIS_UNITS; ++i) {
    u8* ld = get_current_logical_data(i);
    if (!ld) continue;
    const ris_ld_view v{ld};
    if (!ris_map_bit<ris_ld::spare_assignment_map>(v, g)) continue;
    if (v.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED) {
      for (u32 m = 0, n = ris_members(v); m < n; ++m) {
        if (v.get<ris_ld::drive_map>(m) != d) continue;
        v.set<ris_ld::drive_map>(m, static_cast<u8>(g));
        v.set<ris_ld::drive_state>(g, member_state::rebuild);
        if (keep) map_spare_drive(ld, g, d);
        update_unit_to_array();
        break;
      }
    }
    ris_set_map_bit<ris_ld::spare_assignment_map>(v, g, false);
    ris_set_map_bit<ris_ld::spare_assignment_map>(v, d, true);
    bkgnd_drive.RPI_add_drive(g, i);
    update_logical_unit_state(i);
  }
}

}  // namespace

u32 find_available_spare(const u8* logical_data, u32 failed, u32 mode) {
  if (!logical_data) return RIS_DRIVES;
  const ris_ld_cview ld{logical_data};
  // Spares stay in the failed drive's box only when it sits behind an external connector.
  const pal_device_info* f = failed < RIS_DRIVES ? pal_entry(failed) : nullptr;
  const bool same_box = (mode & 2) && f && f->External;
  const u64 first = ld.get<ris_ld::offset_to_data>();
  const u64 count = ld.get<ris_ld::blocks_per_drive>();
  for (u32 j = 0; j < RIS_DRIVES; ++j) {
    if (!ris_map_bit<ris_ld::spare_assignment_map>(ld, j)) continue;
    if (same_box && !box_matches(failed, j)) continue;
    if (!present_online(j)) continue;
    if (!(mode & 1) && drive_record(j)->predictive_failure_logged) continue;
    bool collides = false;
    for (u32 k = 0; k < RIS_UNITS && !collides; ++k) {
      const u8* other = get_current_logical_data(k);
      if (!other || ld_byte(other, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) continue;
      const ris_ld_cview o{other};
      for (u32 m = 0, n = ris_members(o); m < n && !collides; ++m) {
        const u32 g = o.get<ris_ld::drive_map>(m);
        if (g >= RIS_DRIVES || g == j || o.get<ris_ld::spare_map>(g) != j) continue;
        const u16 map[2] = {static_cast<u16>(g < 16 ? 1u << g : 0),
                            static_cast<u16>(g >= 16 ? 1u << (g - 16) : 0)};
        collides = overlapping_volumes(k, map, first, count);
      }
    }
    if (!collides) return j;
  }
  return RIS_DRIVES;
}

u32 spare_to_replaced_drive(const u8* logical_data, u32 spare) {
  if (!logical_data || spare >= RIS_DRIVES) return RIS_DRIVES;
  const ris_ld_cview ld{logical_data};
  for (u32 k = 0, n = ris_members(ld); k < n; ++k) {
    const u32 m = ld.get<ris_ld::drive_map>(k);
    if (m < RIS_DRIVES && m != spare && ld.get<ris_ld::spare_map>(m) == spare) return m;
  }
  return RIS_DRIVES;
}

bool inactive_spare(u32 drive) {
  if (drive >= RIS_DRIVES || !spared(drive)) return false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* ld = get_current_logical_data(u);
    if (!ld || ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) continue;
    if (ris_in_drive_map(ris_ld_cview{ld}, drive) || drive_in_old_unit(drive, u) ||
        spare_to_replaced_drive(ld, drive) != RIS_DRIVES)
      return false;
  }
  return true;
}

void activate_spare_needed(u32 unit) {
  if (unit > RIS_UNITS) return;
  mrv_guard lock;
  if (unit == RIS_UNITS) {
    for (unit_runtime& r : sldd) r.spare_activation_needed = 1;
  } else {
    sldd[unit].spare_activation_needed = 1;
  }
  IoPathVars.spare_service_state.store(SPARE_SERVICE_SPIN_UP, std::memory_order_relaxed);
}

void service_spare_drives_spinup() {
  if (!ris_current() || load_relaxed(IoPathVars.spare_service_state) != SPARE_SERVICE_SPIN_UP)
    return;
  IoPathVars.spare_service_state.store(SPARE_SERVICE_IDLE, std::memory_order_relaxed);
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (!sldd[u].spare_activation_needed) continue;
    sldd[u].spare_activation_needed = 0;
    // A sleeping spare is woken before PARSE looks for one: selection takes only drives that
    // are present and online, and spinning up waits, which PARSE must not.
    if (const u8* ld = get_current_logical_data(u)) {
      const ris_ld_cview v{ld};
      for (u32 j = 0; j < RIS_DRIVES; ++j) {
        const drive_parms* p = drive_record(j);
        if (ris_map_bit<ris_ld::spare_assignment_map>(v, j) && present_online(j) &&
            spin_state(*p) != DRIVE_SPINNING)
          (void)RequestDriveSpinUpOrDown(j, 1, nullptr, nullptr);
      }
    }
    sldd[u].spare_activation_pending = 1;
  }
  ask_parse_to_activate();
}

void service_activate_spare() {
  if (load_relaxed(IoPathVars.spare_service_state) != SPARE_SERVICE_ACTIVATE) return;
  {
    mrv_guard lock;
    IoPathVars.spare_service_state.store(SPARE_SERVICE_IDLE, std::memory_order_relaxed);
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      if (!sldd[u].spare_activation_pending) continue;
      sldd[u].spare_activation_pending = 0;
      if (ris_unit_roaming_spare(u))
        activate_roaming_spare(u);
      else
        activate_spare(u);
    }
  }
  update_drive_leds_in_background();
}

namespace {

// Gives a spare to each member of unit u that needs one, through take(member, spare, predictive):
// failed members without an active spare first (any spare, predictive-failed ones last), then,
// when the controller copies predictive-failed drives away, good members that reported a
// predictive failure (never to a spare that reported one). Answers whether any spare was given.
template <class Take>
bool give_spares(u32 u, Take take) {
  u8* ld = get_current_logical_data(u);
  if (!ld) return false;
  const ris_ld_view v{ld};
  const u8 state = v.get<ris_ld::volume_state>();
  if (state == VOLUME_STATE_FAILED || state == VOLUME_STATE_UNUSED) return false;
  bool given = false;
  const auto pass = [&](bool predictive) {
    for (u32 m = 0, n = ris_members(v); m < n; ++m) {
      const u32 d = v.get<ris_ld::drive_map>(m);
      if (d >= RIS_DRIVES || ris_active_spare(ld, d) != d) continue;
      const member_state ds = v.get<ris_ld::drive_state>(d);
      if (predictive ? ds != member_state::good || !drive_record(d)->predictive_failure_logged
                     : ds != member_state::failed)
        continue;
      const u32 g = search(ld, d, predictive ? 2 : 4);
      if (g >= RIS_DRIVES) continue;
      take(ld, d, g, predictive);
      given = true;
    }
  };
  pass(false);
  if (ris_drive_cfg_flags() & 0x80) pass(true);
  return given;
}

}  // namespace

void activate_spare(u32 u) {
  const bool activated =
      give_spares(u, [u](u8* ld, u32 d, u32 g, bool) { take_spare(u, ld, d, g); });
  // The saved record shows the spare standing in, so a restart resumes filling it.
  if (activated && ris_load_complete) save_ris();
}

void activate_roaming_spare(u32 u) {
  if (u >= RIS_UNITS) return;
  if (current_task_id() != TASK_PARSE) {
    sldd[u].spare_activation_pending = 1;
    ask_parse_to_activate();
    return;
  }
  const bool swapped = give_spares(u, [](u8*, u32 d, u32 g, bool predictive) {
    if (!predictive) {
      swap_data_spare_drive(d, g, false);
      return;
    }
    // The member still serves its data while the spare fills: nothing may be in flight on
    // the old map when the map changes.
    bkgnd_pal.background_suspend();
    (void)quiesce_other_host_requests(nullptr, 0);
    swap_data_spare_drive(d, g, true);
    bkgnd_pal.background_resume();
  });
  if (swapped) {
    __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
    if (ris_load_complete) save_ris();
  }
}

bool ris_unit_roaming_spare(u32 unit) {
  const u8* ld = unit < RIS_UNITS ? get_current_logical_data(unit) : nullptr;
  return ld && (ris_ld_cview{ld}.get<ris_ld::more_unit_flags>() & 1);
}

bool spared(u32 drive) { return spare_for_unit(drive, RIS_UNITS); }

void update_spare_status(u32 unit) {
  if (unit == RIS_UNITS) {
    for (u32 u = 0; u < RIS_UNITS; ++u) update_spare_status(u);
    return;
  }
  u8* ld = get_current_logical_data(unit);
  if (!ld) return;
  const ris_ld_view v{ld};
  if (v.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) return;
  u8 s = v.get<ris_ld::spare_status>() &
         (SPARE_STATUS_ASSIGNED | SPARE_STATUS_COPYING | SPARE_STATUS_COPY_FROM_GOOD);
  for (u32 m = 0, n = ris_members(v); m < n; ++m) {
    const u32 d = v.get<ris_ld::drive_map>(m);
    const u32 a = ris_active_spare(ld, d);
    if (a >= RIS_DRIVES || a == d) continue;
    s |= SPARE_STATUS_ACTIVE;
    const member_state as = v.get<ris_ld::drive_state>(a);
    if (as == member_state::good) {
      s |= SPARE_STATUS_GOOD;
      const drive_parms* p = drive_record(d);
      if (p && p->predictive_failure_logged &&
          (v.get<ris_ld::drive_state>(d) == member_state::good || p->init_failure_reason == 55))
        s |= SPARE_STATUS_PREDICTIVE;
    } else if (as == member_state::failed) {
      s |= SPARE_STATUS_FAILED;
    }
  }
  for (u32 j = 0; j < RIS_DRIVES; ++j)
    if (ris_map_bit<ris_ld::spare_assignment_map>(v, j) &&
        ris_global_drive_state(j) == member_state::failed)
      s |= SPARE_STATUS_FAILED;
  if (search(ld, RIS_DRIVES, 4) < RIS_DRIVES) s |= SPARE_STATUS_AVAILABLE;
  v.set<ris_ld::spare_status>(s);
}
