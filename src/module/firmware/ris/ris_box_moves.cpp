// Box moves at load: the record's box table reconciled with the boxes found, and the absent
// configured drives renumbered to the boxes that hold them now.
#include <array>
#include <cstring>

#include "firmware/board/board_config.h"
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
#include "firmware/runtime/standin.h"

u32 replaced_box_map = 0;

namespace {

constexpr u8 UNRESOLVED_MISSING_BOX = 16;
constexpr u8 PROTOCOL_SES = 3;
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
  if (saved_protocol == PROTOCOL_SES) {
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

// Not built yet: boxes of the record that vanished would keep their drives' index ranges free by
// renumbering the present boxes and moving their drives, and a replaced box would be noted for
// UpdateBoxMove. Until then nothing is reserved or moved.
ZORVA_PLACEHOLDER void HandleMissingBox(drive_ris_data*) {}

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
