// The configuration's queries and table updates that read the board, the PAL, the drive records
// and the I/O path state besides the record.
#include "firmware/ris/ris_queries.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/boot_volumes.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

u8 disable_vol_state_change_log = 0;

namespace {

constexpr u16 EVENT_VOLUME_STATE_CHANGE = 0;  // subclass 0, detail 0
constexpr u8 FT_RESTRICTED_A = RIS_FT_RAID6;
constexpr u8 FT_RESTRICTED_B = RIS_FT_NWAY;
constexpr u8 UNIT_FLAGS_CLEARED_BY_STATE = 0x03;  // bits 0..1

// States whose report and I/O permission ignore encryption.
bool state_is_final(u8 s) {
  return s == VOLUME_STATE_FAILED || s == VOLUME_STATE_UNUSED || s == VOLUME_STATE_WRONG_REPLACE ||
         s == VOLUME_STATE_LOOSE_CABLE || s == VOLUME_STATE_ERASING;
}

// States whose paths are not evaluated: the unit serves no I/O in them.
bool state_without_paths(u8 s) {
  return s == VOLUME_STATE_FAILED || s == VOLUME_STATE_UNUSED || s == VOLUME_STATE_WRONG_REPLACE ||
         s == VOLUME_STATE_LOOSE_CABLE || s == VOLUME_STATE_NOT_AVAILABLE;
}

constexpr u8 ENC_LOCKED_MASK = 0x31;      // needs controller-based encryption on
constexpr u8 ENC_TRANSITION_MASK = 0x3E;  // a key or conversion state
constexpr u8 ENC_NEED_KEY = 0x02;
constexpr u8 ENC_REKEY_QUEUED = 0x04;
constexpr u8 ENC_REKEYING = 0x08;
constexpr u8 ENC_PLAINTEXT_QUEUED = 0x10;

bool restricted_board() {
  return (board_get_marketing_restrictions() & BOARD_RESTRICT_NO_ADVANCED_RAID) != 0;
}

bool encryption_off() { return IoPathVars.encryption_enabled.load(std::memory_order_relaxed) == 0; }

ris_ld_cview cview(const u8* ld) { return {ld}; }

bool present_drive(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present;
}

bool enough_paths(u32 d) {
  const pal_device_info* e = pal_entry(d);
  return e && e->PathsPresent >= 2;
}

// A present serving drive or present assigned spare (0..31) of the layout has fewer than two
// paths.
bool lost_a_path(ris_ld_cview ld) {
  for (u32 m = 0, n = ris_members(ld); m < n; ++m) {
    const u8 member = ld.get<ris_ld::drive_map>(m);
    if (member >= RIS_DRIVES) continue;
    const u8 serving = ld.get<ris_ld::spare_map>(member);
    if (serving < RIS_DRIVES && present_drive(serving) && !enough_paths(serving)) return true;
  }
  for (u32 d = 0; d < RIS_DRIVES; ++d)
    if (ris_map_bit<ris_ld::spare_assignment_map>(ld, d) && present_drive(d) && !enough_paths(d))
      return true;
  return false;
}

}  // namespace

bool controller_supports_fault_tolerance(u8 mode) {
  return !((mode == FT_RESTRICTED_A || mode == FT_RESTRICTED_B) && restricted_board());
}

bool controller_supports_unit_cfg(u32 unit) {
  const u8* ld = get_current_logical_data(unit);
  return ld && controller_supports_fault_tolerance(ld[LD_FAULT_TOLERANCE_MODE]);
}

void set_unsupported_configs() {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    u8* p = get_current_logical_data(u);
    if (!p || ld_byte(p, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) continue;
    const ris_ld_view ld{p};
    u32 flags = ld.get<ris_ld::miscellaneous_unit_flags>();
    if (controller_supports_fault_tolerance(ld.get<ris_ld::fault_tolerance_mode>()))
      flags &= ~MUF_CONFIG_NOT_SUPPORTED;
    else
      flags |= MUF_CONFIG_NOT_SUPPORTED;
    ld.set<ris_ld::miscellaneous_unit_flags>(flags);
  }
}

u8 encryption_pseudo_unit_state(const u8* logical_data) {
  if (!logical_data) return VOLUME_STATE_UNUSED;
  const u8 s = ld_byte(logical_data, LD_VOLUME_STATE);
  const u8 f = logical_data[LD_UNIT_ENCRYPTION_FLAGS];
  if (state_is_final(s)) return s;
  if ((f & ENC_LOCKED_MASK) && encryption_off()) return VOLUME_STATE_CIPHERTEXT_LOCKOUT;
  if (!(f & ENC_TRANSITION_MASK)) return s;
  if (f & ENC_NEED_KEY) return VOLUME_STATE_NEED_CRYPTO_KEY;
  if (f & ENC_REKEY_QUEUED) return VOLUME_STATE_DEK_REKEY_QUEUED;
  if (f & ENC_REKEYING) return VOLUME_STATE_DEK_REKEYING;
  if (f & ENC_PLAINTEXT_QUEUED) return VOLUME_STATE_PLAINTEXT_CONVERSION_QUEUED;
  return VOLUME_STATE_PLAINTEXT_CONVERTING;
}

bool valid_unit_state_for_io(const u8* logical_data) {
  if (!logical_data) return false;
  const ris_ld_cview ld = cview(logical_data);
  if (ld.get<ris_ld::miscellaneous_unit_flags>() & MUF_CONFIG_NOT_SUPPORTED) return false;
  const u8 s = ld.get<ris_ld::volume_state>();
  const u8 f = ld.get<ris_ld::unit_encryption_flags>();
  if (!state_is_final(s)) {
    if ((f & ENC_LOCKED_MASK) && encryption_off()) return false;
    if (f & ENC_TRANSITION_MASK) return !(f & ENC_NEED_KEY);
  }
  return valid_unit_state_for_io(s);
}

u8 change_volume_state(u32 unit, u8 new_state) {
  u8* p = get_current_logical_data(unit);
  if (!p) return VOLUME_STATE_UNUSED;
  u8 old;
  bool changed;
  {
    mrv_guard lock;
    old = ld_byte(p, LD_VOLUME_STATE);
    changed = old != new_state;
    if (changed) {
      if (!disable_vol_state_change_log)
        host_drive._log_event(EVENT_CLASS_UNIT, EVENT_VOLUME_STATE_CHANGE, 0, unit, old, new_state,
                              p[ris_ld::spare_status::offset], 0);
      ld_set_byte(p, LD_VOLUME_STATE, new_state);
      if (new_state != VOLUME_STATE_DEGRADED && new_state != VOLUME_STATE_NEEDS_REBUILD)
        p[LD_UNIT_FLAGS] &= static_cast<u8>(~UNIT_FLAGS_CLEARED_BY_STATE);
    }
  }
  if (changed && new_state != VOLUME_STATE_OK) print_ris(unit);
  return old;
}

void update_last_unit_in_use() {
  ris_record* r = global_ris;
  if (!r) return;
  u8 last = 0;
  for (u32 u = 0; u < RIS_UNITS; ++u)
    if (ris_unit_volume_state(u) != VOLUME_STATE_UNUSED) last = static_cast<u8>(u);
  ris_view_of(r).set<ris_arr::last_unit_in_use>(last);
}

bool all_have_redundant_path(const u8* logical_data) {
  return logical_data && !lost_a_path(cview(logical_data));
}

bool update_logical_unit_redundant_path_flags(bool initial, u32 unit) {
  if (!ris_loaded()) return false;
  bool changed = false;
  {
    mrv_guard lock;
    const bool path_removed = (pal_mgr_flags() & MGRFLAG_PATH_REMOVED) != 0;
    pal_mgr_flags_clear(MGRFLAG_PATH_REMOVED);
    if (!initial && !path_removed) return false;
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      if (unit != RIS_UNITS && u != unit) continue;
      u8* p = get_current_logical_data(u);
      if (!p) continue;
      if (state_without_paths(ld_byte(p, LD_VOLUME_STATE))) continue;
      const ris_ld_view ld{p};
      const u8 flags = ld.get<ris_ld::redundant_path_flags>();
      if (lost_a_path(cview(p))) {
        if ((flags & RIS_RPF_REDUNDANT) && !initial) changed = true;
        ld.set<ris_ld::redundant_path_flags>(RIS_RPF_PATH_LOST);
      } else if (flags == 0 || (flags & RIS_RPF_NOT_REDUNDANT)) {
        changed = true;
        ld.set<ris_ld::redundant_path_flags>(RIS_RPF_REDUNDANT);
      }
    }
  }
  // A change the initial evaluation finds is saved with the load; a later one on its own.
  if (!initial && changed) save_ris_needed.store(1);
  return changed;
}

bool can_expand(u32 unit) {
  if (!ris_expand_pending(unit)) return false;
  const u8* old = get_old_logical_data(unit);
  const ris_ld_cview ld = cview(old);
  for (u32 m = 0, n = ris_members(ld); m < n; ++m) {
    const u8 member = ld.get<ris_ld::drive_map>(m);
    if (member < RIS_DRIVES && ld.get<ris_ld::drive_state>(member) == member_state::good &&
        ld.get<ris_ld::spare_map>(member) != member)
      return false;
  }
  // No unit's I/O takes the accelerated path on this controller, so none is outstanding there.
  return true;
}

void update_dev_tbl_in_ris(u32 drive) {
  ris_record* r = global_ris;
  if (!r) return;
  const ris_rec_view v = ris_view_of(r);
  const u32 first = drive == RIS_ALL_DRIVES ? 0 : drive;
  const u32 last = drive == RIS_ALL_DRIVES ? RIS_DRIVES : std::min(drive + 1, RIS_DRIVES);
  for (u32 d = first; d < last; ++d) {
    const drive_parms* p = drive_record(d);
    const bool present = p && p->drive_present;
    const bool is_configured = configured(d);
    if (!present && is_configured) continue;  // keep what identified the missing member
    const ris_device_view e = ris_device(v, d);
    std::memset(e.p, 0, ris_disk::DEVICE_ENTRY_SIZE);
    const pal_device_info* pe = pal_entry(d);
    if (pe) e.set<ris_dev::device_type>(pe->DeviceType);
    u8 flags = 0;
    if (present) {
      std::memcpy(e.at<ris_dev::identity>(), p->serial_number, ris_dev::identity::size);
      flags |= ris_dev::FLAG_PRESENT;
    } else if (p && p->non_disk_device_present) {
      if (pe && pe->ActivePath < PAL_MAX_PATHS)
        std::memcpy(e.at<ris_dev::identity>(), pe->Path[pe->ActivePath].WWN, 8);
      flags |= ris_dev::FLAG_NON_DISK;
    }
    if (p) {
      e.set<ris_dev::box>(p->box_index);
      e.set<ris_dev::bay>(p->phys_bay_in_box);
    }
    if (is_configured) flags |= ris_dev::FLAG_CONFIGURED;
    if (is_configured && spared(d)) flags |= ris_dev::FLAG_SPARE;
    e.set<ris_dev::flags>(flags);
  }
}

void update_box_tbl_in_ris(u32 box) {
  ris_record* r = global_ris;
  if (!r || box > RIS_ALL_BOXES) return;
  const ris_rec_view v = ris_view_of(r);
  const u32 first = box == RIS_ALL_BOXES ? 0 : box;
  const u32 last = box == RIS_ALL_BOXES ? RIS_ALL_BOXES : box + 1;
  for (u32 b = first; b < last; ++b) {
    const ris_box_view e = ris_box_entry(v, b);
    std::memset(e.p, 0, ris_disk::BOX_ENTRY_SIZE);
    const SAS_ENCLOSURE_DATA& x = sas_enclosure[b];
    if (!x.present) continue;
    u8 flags = ris_box::FLAG_PRESENT;
    if (x.external) flags |= ris_box::FLAG_EXTERNAL;
    e.set<ris_box::protocol>(x.protocol);
    char name[8] = {};
    char connector[sizeof x.connector_name + 1] = {};
    std::memcpy(connector, x.connector_name, sizeof x.connector_name);
    board_connector_name_to_qx_format(name, connector);
    std::memcpy(e.at<ris_box::connector>(), name, ris_box::connector::size);
    e.set<ris_box::box_on_port>(x.box_on_port);
    const u32 expanders = std::min<u32>(x.num_expanders, std::size(x.exp_dev_index));
    for (u32 i = 0; expanders && i < std::size(x.exp_dev_index); ++i) {
      const u16 dev = x.exp_dev_index[i];
      const pal_device_info* pe = dev ? pal_entry(dev) : nullptr;
      if (!pe || !pe->DevPresStatus || pe->DeviceType != PAL_DEV_EXPANDER) continue;
      const pal_exp_info* xi = pal_exp(dev);
      if ((pe->Flags & DEVFLAG_ENCLOSURE_ID_VALID) && xi) {
        zbytes::put_be64(e.at<ris_box::identity>(), xi->enclosure_id);
        flags |= ris_box::FLAG_WWID;
      } else if (pe->ActivePath < PAL_MAX_PATHS) {
        std::memcpy(e.at<ris_box::identity>(), pe->Path[pe->ActivePath].WWN,
                    ris_box::identity::size);
      }
      break;
    }
    e.set<ris_box::flags>(flags);
    e.set<ris_box::first_bay_index>(x.first_bay_index);
    e.set<ris_box::num_drive_entries>(x.num_drive_entries);
  }
}

void clear_dev_entry_in_ris(u32 drive) {
  const ris_device_view e = ris_device(ris_view_of(global_ris), drive);
  if (!e || drive >= RIS_DRIVES) return;
  e.set<ris_dev::flags>(
      static_cast<u8>(e.get<ris_dev::flags>() & ~(ris_dev::FLAG_PRESENT | ris_dev::FLAG_NON_DISK)));
}

void ris_record_drive_without_link(u32 drive, u8 reason) {
  if (drive >= RIS_DRIVES || !ris_current()) return;
  {
    mrv_guard lock;
    const ris_rec_view rec = ris_view_of(ris_current());
    if (!rec) return;
    clear_dev_entry_in_ris(drive);
    rec.set<ris_arr::drive_failure_reason>(drive, reason);
  }
  save_ris();
}

void ris_tray_unit_summary(u32 drive, drive_units_summary* out) {
  *out = {};
  s16 primary = BOOT_VOL_NONE, secondary = BOOT_VOL_NONE;
  if (ris_current()) find_internal_boot_vols(&primary, &secondary);
  mrv_guard lock;
  if (!ris_current()) return;
  u64 largest = 0;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (!drive_in_unit(drive, u)) continue;
    const u8* ld = get_current_logical_data(u);
    if (!ld) continue;
    const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME);
    if (out->units++ == 0 || blocks > largest) {
      largest = blocks;
      out->largest_unit = static_cast<u16>(u);
      out->largest_members = ld[LD_PHYSICAL_DRIVE_COUNT];
      out->largest_strip_bytes = u32{zbytes::le16(ld + LD_DISTRIBUTION_FACTOR)} * 512;
      out->largest_fault_tolerance = ld[LD_FAULT_TOLERANCE_MODE];
      out->largest_distribution = ld[LD_DATA_DISTRIBUTION_MODE];
    }
    if (primary >= 0 && static_cast<u32>(primary) == u) out->in_boot_unit = 1;
  }
}

u32 ris_global_config_sig() {
  const ris_record* r = global_ris;
  return r ? ris_view_of(r).get<ris_arr::configuration_signature>() : 0;
}

void ris_clear_remapped_sector_count(u32 drive) {
  if (drive >= ris_arr::remap_words::count) return;
  mrv_guard lock;  // a save copies the record whole under the global lock
  ris_record* r = global_ris;
  if (r) (void)ris_view_of(r).set<ris_arr::remap_words>(drive, 0);
}

void ris_set_cache_errors(u16 read_errors, u16 write_errors, const u8* error_log) {
  ris_record* r = global_ris;
  if (!r) return;
  const ris_rec_view rec = ris_view_of(r);
  (void)rec.set<ris_ctlr::cache_cfg_words>(ris_ctlr::RIS_CACHE_WORD_READ_ERRORS, read_errors);
  (void)rec.set<ris_ctlr::cache_cfg_words>(ris_ctlr::RIS_CACHE_WORD_WRITE_ERRORS, write_errors);
  if (!error_log) return;
  for (u32 i = 0; i < ris_ctlr::cache_error_log::count; ++i)
    (void)rec.set<ris_ctlr::cache_error_log>(i, zbytes::le32(error_log + 4 * i));
}
