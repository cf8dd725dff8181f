// Box moves at load: the record's box table reconciled with the boxes found, and the absent
// configured drives renumbered to the boxes that hold them now.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "firmware/board/board_config.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u32 replaced_box_map = 0;

namespace {

constexpr u8 UNRESOLVED_MISSING_BOX = 16;
constexpr u8 BOX_FLAG_ABSENT_CONFIGURED = 0x04;  // missing, but holds configured drives
constexpr u8 FIRST_RENUMBERED_BOX = 2;           // boxes 0 and 1 are never reused

bool i2c_cage(u8 protocol) { return protocol == 1 || protocol == 4; }

bool drive_present(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present;
}

// The first used unit the drive is a member or assigned spare of; RIS_UNITS when none.
u32 first_unit_of(u32 d) {
  for (u32 u = 0; u < RIS_UNITS; ++u)
    if (drive_in_unit(d, u) || spare_for_unit(d, u)) return u;
  return RIS_UNITS;
}

struct box_plan {
  std::array<u8, RIS_BOXES> map{};  // the box number each record box takes now
  u32 changed = 0, missing = 0, rewrite = 0, holds_absent = 0;
};

void plan_box(ris_rec_view rec, u32 i, box_plan& plan) {
  const auto entry = ris_box_entry(rec, i);
  const u8 saved_protocol = entry.get<ris_box::protocol>();
  SAS_ENCLOSURE_DATA& now = sas_enclosure[i];
  const u32 bit = 1u << i;
  const auto missing_unless_replaced = [&] {
    if (!(replaced_box_map & bit)) plan.missing |= bit;
  };
  if (now.present && i2c_cage(saved_protocol)) {
    if (!i2c_cage(now.protocol)) {
      plan.changed |= bit;
      plan.rewrite |= bit;
      bool cage_elsewhere = false;
      for (u32 j = 0; j < RIS_BOXES; ++j)
        if (j != i && (ris_box_entry(rec, j).get<ris_box::flags>() & ris_box::FLAG_PRESENT) &&
            i2c_cage(ris_box_entry(rec, j).get<ris_box::protocol>()))
          cage_elsewhere = true;
      if (cage_elsewhere) {
        plan.missing |= bit;
        return;
      }
      u32 cage = RIS_BOXES;
      for (u32 j = 0; j < RIS_BOXES && cage == RIS_BOXES; ++j)
        if (sas_enclosure[j].present && i2c_cage(sas_enclosure[j].protocol)) cage = j;
      if (cage < RIS_BOXES)
        plan.map[i] = static_cast<u8>(cage);
      else
        missing_unless_replaced();
    } else if (std::memcmp(entry.at<ris_box::connector>(), now.connector_name, 2) != 0) {
      plan.rewrite |= bit;
    }
    return;
  }
  if (now.present) {
    if (!i2c_cage(now.protocol) && ris_box_id_matches_exp_in_box(i, i)) {
      if (std::memcmp(entry.at<ris_box::connector>(), now.connector_name, 2) != 0 ||
          entry.get<ris_box::first_bay_index>() != now.first_bay_index)
        plan.rewrite |= bit;
      return;
    }
    plan.changed |= bit;
    plan.rewrite |= bit;
    const u32 c = regd_box_in_current_tbl(i);
    if (c < RIS_BOXES)
      plan.map[i] = static_cast<u8>(c);
    else
      missing_unless_replaced();
    return;
  }
  if (saved_protocol == BOX_PROTOCOL_SES) {
    const u32 c = regd_box_in_current_tbl(i);
    if (c < RIS_BOXES) {
      plan.map[i] = static_cast<u8>(c);
      return;
    }
  }
  // The absent box keeps its recorded name and place, so that its drives can be reported.
  char shortname[3] = {};
  std::memcpy(shortname, entry.at<ris_box::connector>(), 2);
  board_convert_qx_connector_format(now.connector_name, shortname);
  now.box_on_port = entry.get<ris_box::box_on_port>();
  plan.missing |= bit;
}

}  // namespace

// ---- missing boxes ------------------------------------------------------------------------------
// A box of the record that is gone while some of its device indexes are still configured keeps
// its range of indexes: present boxes numbered or placed where it was are renumbered or have
// their drives moved above the reserved ranges, so that the record's members keep naming the
// missing box's drives.

namespace {

static_assert(RIS_DRIVES == PAL_MAX_DEVICES && RIS_DRIVES == DRIVE_PARAMS_COUNT,
              "a device index names the same slot in the record, the PAL and the drive records");
constexpr u32 FIRST_DISCOVERED_INDEX = 8;  // indexes 0 .. 7 are always reserved
static_assert(FIRST_DISCOVERED_INDEX <= RIS_DRIVES);
constexpr u16 FEI_NO_INDEX = 0xFFFF;

struct index_range {
  u32 first = 0, count = 0;
  bool holds(u32 i) const { return i >= first && i - first < count; }
};

index_range recorded_range(ris_rec_view rec, u32 box) {
  const auto entry = ris_box_entry(rec, box);
  return {entry.get<ris_box::first_bay_index>(), entry.get<ris_box::num_drive_entries>()};
}

bool range_configured(index_range r) {
  for (u32 i = r.first; i < r.first + r.count && i < RIS_DRIVES; ++i)
    if (configured(i)) return true;
  return false;
}

// A load entry outside `r` whose copy was found as a candidate and names device index u.
bool copy_found_elsewhere(const drive_ris_data* table, index_range r, u32 u) {
  for (u32 e = 0; e < RIS_DRIVES; ++e)
    if (!r.holds(e) && table[e].candidate && table[e].drive_id == u) return true;
  return false;
}

// Whether the box now numbered `box` took the place of the recorded box of that number, one that
// carried none of its configured drives away.
bool replaced_by_present_box(ris_rec_view rec, const drive_ris_data* table, u32 box) {
  const index_range was = recorded_range(rec, box);
  const SAS_ENCLOSURE_DATA& now = sas_enclosure[box];
  const index_range is{now.first_bay_index, now.num_drive_entries};
  if (is.first != was.first || is.count != was.count) {
    bool inside = false;
    for (u32 u = was.first; u < was.first + was.count && u < RIS_DRIVES; ++u) {
      if (!is.holds(u) && configured(u)) return false;
      inside |= is.holds(u);
    }
    if (!inside) return false;
  }
  for (u32 u = was.first; u < was.first + was.count && u < RIS_DRIVES; ++u) {
    if (table[u].record) {
      if (!was.holds(table[u].drive_id)) return false;
    } else if (configured(u) && !drive_present(u) && copy_found_elsewhere(table, was, u)) {
      return false;
    }
  }
  return true;
}

struct missing_box_plan {
  std::array<bool, RIS_DRIVES> reserved{};
  u32 highest_reserved = 0;
  u32 missing = 0;                        // box numbers of missing boxes with configured drives
  u32 taken_numbers = 0;                  // box numbers no present box may take
  u32 to_place = 0;                       // present boxes to renumber or whose drives move
  std::array<u8, RIS_BOXES> number{};     // the box number each present box takes
  std::array<u8, RIS_DRIVES> index{};     // the index each device index moves to
  std::array<u8, RIS_BOXES> first_bay{};  // the first bay index each placed box takes

  void reserve(index_range r) {
    for (u32 i = r.first; i < r.first + r.count && i < RIS_DRIVES; ++i) reserved[i] = true;
  }
  bool any_reserved(index_range r) const {
    for (u32 i = r.first; i < r.first + r.count && i < RIS_DRIVES; ++i)
      if (reserved[i]) return true;
    return false;
  }
};

// Steps of the plan that can fail: false after the message was printed.
bool number_present_boxes(missing_box_plan& plan) {
  u32 present = 0;
  for (u32 b = 0; b < RIS_BOXES; ++b) present += sas_enclosure[b].present ? 1 : 0;
  if (present + static_cast<u32>(std::popcount(plan.missing)) > RIS_BOXES) {
    UART_Print(0, "No room for missing configured boxes in box table!\n");
    return false;
  }
  // The numbers of the present boxes that keep theirs are not given to another one.
  u32 kept = 0;
  for (u32 b = FIRST_RENUMBERED_BOX; b < RIS_BOXES; ++b)
    if (sas_enclosure[b].present && !(plan.taken_numbers & (1u << b))) kept |= 1u << b;
  for (u32 b = FIRST_RENUMBERED_BOX; b < RIS_BOXES; ++b) {
    const SAS_ENCLOSURE_DATA& box = sas_enclosure[b];
    if (!box.present) continue;
    const index_range own{box.first_bay_index, box.num_drive_entries};
    if (plan.missing & (1u << b)) {
      u32 n = b + 1;
      while (n < RIS_BOXES && ((plan.taken_numbers | kept) & (1u << n))) ++n;
      if (n >= RIS_BOXES) {
        UART_Print(0, "No room for missing configured boxes in box table!\n");
        return false;
      }
      plan.number[b] = static_cast<u8>(n);
      plan.taken_numbers |= 1u << n;
      plan.to_place |= 1u << b;
    } else if (own.first < RIS_DRIVES && plan.reserved[own.first]) {
      plan.to_place |= 1u << b;
    } else {
      plan.reserve(own);
    }
  }
  return true;
}

bool place_drives(missing_box_plan& plan) {
  const u32 end = std::min<u32>(PALMGR.MgmtDevEndIndex, RIS_DRIVES);
  for (u32 b = FIRST_RENUMBERED_BOX; b < RIS_BOXES; ++b) {
    if (!(plan.to_place & (1u << b))) continue;
    const SAS_ENCLOSURE_DATA& box = sas_enclosure[b];
    const u32 count = box.num_drive_entries;
    u32 start = plan.highest_reserved + 1;
    while (start + count <= end && plan.any_reserved({start, count})) ++start;
    if (start + count > end) {
      UART_Print(0, "No room for drives of missing boxes in device table!\n");
      return false;
    }
    for (u32 j = 0; j < count; ++j)
      if (box.first_bay_index + j < RIS_DRIVES)
        plan.index[box.first_bay_index + j] = static_cast<u8>(start + j);
    plan.first_bay[b] = static_cast<u8>(start);
    plan.reserve({start, count});
  }
  return true;
}

u8 remapped_box(const missing_box_plan& plan, u8 box) {
  return box < RIS_BOXES ? plan.number[box] : box;
}

u16 remapped_index(const missing_box_plan& plan, u16 index) {
  return index < RIS_DRIVES ? plan.index[index] : index;
}

// The box's place on its connector after the moves: above every lower-numbered present box on the
// same connector and, for a managed box, past the missing boxes recorded on its connector.
void renumber_on_port(ris_rec_view rec, const missing_box_plan& plan) {
  for (u32 i = 0; i < RIS_BOXES; ++i) {
    SAS_ENCLOSURE_DATA& box = sas_enclosure[i];
    if (!box.present) continue;
    u32 v = box.box_on_port;
    for (u32 j = 0; j < i; ++j) {
      const SAS_ENCLOSURE_DATA& lower = sas_enclosure[j];
      if (lower.present &&
          std::memcmp(lower.connector_name, box.connector_name, sizeof box.connector_name) == 0 &&
          v <= lower.box_on_port)
        v = lower.box_on_port + 1u;
    }
    if (box.protocol != 0) {
      char name[sizeof box.connector_name + 1] = {};
      std::memcpy(name, box.connector_name, sizeof box.connector_name);
      char shortname[3] = {};
      board_connector_name_to_qx_format(shortname, name);
      for (u32 m = 0; m < i; ++m) {
        if (!(plan.missing & (1u << m))) continue;
        const auto entry = ris_box_entry(rec, m);
        if (std::memcmp(entry.at<ris_box::connector>(), shortname, 2) == 0 &&
            v == entry.get<ris_box::box_on_port>())
          ++v;
      }
    }
    box.box_on_port = static_cast<u8>(v);
  }
}

// What the moves read from: the tables as they were before the first move (PARSE task only).
struct move_snapshots {
  SAS_ENCLOSURE_DATA boxes[RIS_BOXES];
  pal_device_info devices[PAL_MAX_DEVICES];
  drive_parms drives[DRIVE_PARAMS_COUNT];
  drive_ris_data loads[RIS_DRIVES];
};
move_snapshots snapshots;

// Moves the box records, the device entries, the drive records and the load entries as planned,
// from snapshots (a box or index another one moves into is not cleared).
void apply_moves(ris_rec_view rec, drive_ris_data* table, const missing_box_plan& plan) {
  mrv_guard lock;
  move_snapshots& snap = snapshots;
  std::memcpy(static_cast<void*>(snap.boxes), sas_enclosure, sizeof snap.boxes);
  u32 moved_into = 0;
  u8 highest_number = 0;
  for (u32 b = 0; b < RIS_BOXES; ++b)
    if ((plan.to_place & (1u << b)) && plan.number[b] != b) moved_into |= 1u << plan.number[b];
  for (u32 b = 0; b < RIS_BOXES; ++b) {
    if (!(plan.to_place & (1u << b))) continue;
    const u8 n = plan.number[b];
    if (n != b) highest_number = std::max(highest_number, n);
    std::memcpy(static_cast<void*>(&sas_enclosure[n]), &snap.boxes[b], sizeof snap.boxes[b]);
    sas_enclosure[n].first_bay_index = plan.first_bay[b];
    if (n != b && !(moved_into & (1u << b)))
      std::memset(static_cast<void*>(&sas_enclosure[b]), 0, sizeof sas_enclosure[b]);
  }
  if (highest_number && PALMGR.NextBoxIndex <= highest_number)
    PALMGR.NextBoxIndex = static_cast<u8>(highest_number + 1);
  renumber_on_port(rec, plan);

  // Device indexes between the direct-attached ones and the management devices.
  const u32 low = std::min<u32>(PALMGR.MaxDirectAttachDevices, RIS_DRIVES);
  const u32 high = std::min<u32>(PALMGR.MgmtDevEndIndex, RIS_DRIVES);
  std::array<bool, RIS_DRIVES> target{};
  for (u32 i = low; i < high; ++i)
    if (plan.index[i] != i) target[plan.index[i]] = true;
  pal_device_info* devices = PALMGR.PALDeviceInfo;
  if (devices) std::memcpy(static_cast<void*>(snap.devices), devices, sizeof snap.devices);
  std::memcpy(static_cast<void*>(snap.drives), drive_params, sizeof snap.drives);
  std::memcpy(static_cast<void*>(snap.loads), table, sizeof snap.loads);
  for (u32 i = low; i < high; ++i) {
    const u32 to = plan.index[i];
    if (to == i || to >= high) continue;
    if (devices) {
      std::memcpy(static_cast<void*>(&devices[to]), &snap.devices[i], sizeof snap.devices[i]);
      if (!target[i]) std::memset(static_cast<void*>(&devices[i]), 0, sizeof devices[i]);
    }
    std::memcpy(static_cast<void*>(&drive_params[to]), &snap.drives[i], sizeof snap.drives[i]);
    if (!target[i]) std::memset(static_cast<void*>(&drive_params[i]), 0, sizeof drive_params[i]);
    table[to] = snap.loads[i];
    if (!target[i]) table[i] = drive_ris_data{};
  }

  // The box numbers and device indexes the drive and expander records hold (the persistent
  // records are discovery's: a missing box's one there keeps its number).
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
    drive_params[d].box_index = remapped_box(plan, drive_params[d].box_index);
  for (u32 x = 0; x < PAL_MAX_DEVICES; ++x) {
    pal_exp_info* info = PALMGR.PALExpInfo[x];
    if (!info) continue;
    info->box_index = remapped_box(plan, info->box_index);
    for (u16& i : info->phy_to_index) i = remapped_index(plan, i);
  }
}

// The missing boxes enter persistent expander records, so that discovery keeps their indexes.
void record_missing_boxes(ris_rec_view rec, const missing_box_plan& plan) {
  UART_Print(0, "\nFollowing boxes with configured drives missing:\n");
  for (u32 g = 0; g < RIS_BOXES; ++g) {
    if (!(plan.missing & (1u << g))) continue;
    const auto entry = ris_box_entry(rec, g);
    const index_range r = recorded_range(rec, g);
    {
      mrv_guard lock;
      pal_persistent_exp_info* target = pal_persistent_exp_slot();
      std::memcpy(target->WWN, entry.at<ris_box::identity>(), sizeof target->WWN);
      for (u32 k = 0; k < PAL_MAX_EXP_PHYS; ++k)
        target->phy_to_index[k] = k < r.count ? static_cast<u16>(r.first + k) : FEI_NO_INDEX;
      target->update_counter = PAL_FEI_UpdateCntr++;
      target->box_index = static_cast<u8>(g);
      target->valid = static_cast<u8>(
          FEI_VALID | FEI_PACKED |
          ((entry.get<ris_box::flags>() & ris_box::FLAG_WWID) ? FEI_WWN_IS_ENCLOSURE : 0));
    }
    sas_enclosure[g].active_io_module = ENCL_NO_IO_MODULE;
    const char* name = reinterpret_cast<const char*>(entry.at<ris_box::connector>());
    UART_Print(0, "  Box %02u: %.*s[%02u] D%03u - D%03u\n", g, 2, name,
               static_cast<u32>(entry.get<ris_box::box_on_port>()), r.first,
               r.count ? r.first + r.count - 1 : r.first);
  }
  UART_Print(0, " (present boxes and drives moved to accommodate the above!)\n\n");
}

}  // namespace

void HandleMissingBox(drive_ris_data* table) {
  replaced_box_map = 0;
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p || !table) return;
  missing_box_plan plan;
  for (u32 i = 0; i < FIRST_DISCOVERED_INDEX; ++i) plan.reserved[i] = true;
  plan.highest_reserved = PALMGR.MaxDirectAttachDevices ? PALMGR.MaxDirectAttachDevices - 1 : 0;
  plan.taken_numbers = (1u << FIRST_RENUMBERED_BOX) - 1;
  for (u32 b = 0; b < RIS_BOXES; ++b) plan.number[b] = static_cast<u8>(b);
  for (u32 i = 0; i < RIS_DRIVES; ++i) plan.index[i] = static_cast<u8>(i);

  for (u32 g = 0; g < RIS_BOXES; ++g) {
    const auto entry = ris_box_entry(rec, g);
    if (!(entry.get<ris_box::flags>() & ris_box::FLAG_PRESENT) ||
        entry.get<ris_box::protocol>() != BOX_PROTOCOL_SES ||
        regd_box_in_current_tbl(g) < RIS_BOXES)
      continue;
    if (sas_enclosure[g].present && !ris_box_behind_hba(g) &&
        replaced_by_present_box(rec, table, g)) {
      UART_Print(0, "Box %u replacement detected!\n", g);
      replaced_box_map |= 1u << g;
      continue;
    }
    const index_range r = recorded_range(rec, g);
    if (!range_configured(r)) continue;
    plan.missing |= 1u << g;
    plan.taken_numbers |= 1u << g;
    plan.reserve(r);
    if (r.count) plan.highest_reserved = std::max(plan.highest_reserved, r.first + r.count - 1);
  }
  if (!plan.missing) return;
  if (!number_present_boxes(plan) || !plan.to_place || !place_drives(plan)) return;
  apply_moves(rec, table, plan);
  record_missing_boxes(rec, plan);
}

bool UpdateBoxMove() {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return false;
  box_plan plan;
  for (u32 i = 0; i < RIS_BOXES; ++i) {
    plan.map[i] = static_cast<u8>(i);
    if (ris_box_behind_hba(i) ||
        !(ris_box_entry(rec, i).get<ris_box::flags>() & ris_box::FLAG_PRESENT))
      continue;
    plan_box(rec, i, plan);
  }

  for (u32 d = 0; d < RIS_DRIVES; ++d) {
    const pal_device_info* pe = pal_entry(d);
    drive_parms* p = drive_record(d);
    if (!p || drive_present(d) || (pe && pe->DevPresStatus == 1)) continue;
    const u32 u = first_unit_of(d);
    if (u == RIS_UNITS) continue;
    const auto dev = ris_device(rec, d);
    bool kc_member = false;
    for (u32 m = 0; m < RIS_DRIVES && !kc_member; ++m)
      kc_member = drive_in_unit(m, u) && ((possibly_kc_drive[m / 16] >> (m % 16)) & 1);
    if (kc_member) {
      dev.set<ris_dev::box>(p->box_index);
      dev.set<ris_dev::bay>(p->phys_bay_in_box);
    }
    pal_device_info* pw = pal_entry(d);
    const u8 type = pw ? pw->DeviceType : 0;
    if ((type != PAL_DEV_SATA && type != PAL_DEV_SAS) || !p->init_failure_reason) {
      const u8 rule = get_current_logical_data(u)[LD_DRIVE_TYPE_MIX_ALLOWANCE];
      const bool sata = rule == MIX_ROTATING_SATA || rule == MIX_SSD_SATA || rule == MIX_ANY_SATA;
      if (pw) pw->DeviceType = sata ? PAL_DEV_SATA : PAL_DEV_SAS;
      p->box_index = dev.get<ris_dev::box>();
      p->phys_bay_in_box = dev.get<ris_dev::bay>();
    } else if (!p->phys_bay_in_box) {
      p->phys_bay_in_box = dev.get<ris_dev::bay>();
      p->box_index = dev.get<ris_dev::box>();
    }
    // The box number comes from a drive's copy: only a box of the table is looked up.
    const u8 box = dev.get<ris_dev::box>();
    if (box >= RIS_BOXES) continue;
    if (plan.missing & (1u << box)) {
      plan.holds_absent |= 1u << box;
      if (plan.changed & (1u << box)) {
        p->box_index = UNRESOLVED_MISSING_BOX;
        dev.set<ris_dev::box>(UNRESOLVED_MISSING_BOX);
      }
    } else {
      p->box_index = plan.map[box];
      dev.set<ris_dev::box>(plan.map[box]);
    }
  }

  bool changed = false;
  for (u32 i = 0; i < RIS_BOXES; ++i) {
    const auto entry = ris_box_entry(rec, i);
    const u8 flags = entry.get<ris_box::flags>();
    const u32 bit = 1u << i;
    if (sas_enclosure[i].present) {
      if (!(flags & ris_box::FLAG_PRESENT) || (plan.rewrite & bit) ||
          (flags & BOX_FLAG_ABSENT_CONFIGURED)) {
        update_box_tbl_in_ris(i);
        changed = true;
      }
    } else if ((plan.missing & bit) || plan.map[i] != i) {
      // A box still missing from an earlier load is no change.
      u8 before[ris_disk::BOX_ENTRY_SIZE];
      std::memcpy(before, entry.p, sizeof before);
      if (plan.holds_absent & bit) {
        entry.set<ris_box::flags>(static_cast<u8>(flags | BOX_FLAG_ABSENT_CONFIGURED));
      } else {
        std::memset(entry.p, 0, ris_disk::BOX_ENTRY_SIZE);
      }
      changed |= std::memcmp(before, entry.p, sizeof before) != 0;
    }
  }

  u32 highest_valid = 0, lowest_invalid = RIS_BOXES;
  for (u32 i = FIRST_RENUMBERED_BOX; i < RIS_BOXES; ++i) {
    const u8 flags = ris_box_entry(rec, i).get<ris_box::flags>();
    if (flags & BOX_FLAG_ABSENT_CONFIGURED) return changed;
    if (flags & ris_box::FLAG_PRESENT)
      highest_valid = i;
    else if (lowest_invalid == RIS_BOXES)
      lowest_invalid = i;
  }
  if (highest_valid && highest_valid > lowest_invalid) {
    update_box_tbl_in_ris(RIS_ALL_BOXES);
    UART_Print(0, "Updated full box tbl in RIS\n");
    changed = true;
  }
  return changed;
}
