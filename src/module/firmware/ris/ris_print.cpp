// The configuration summary lines, the record's field tables for the structure dumps and the
// "ris" console menu.
#include "firmware/ris/ris_print.h"

#include <array>
#include <cinttypes>

#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/drive_record.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"

namespace {

constexpr u32 ALL_UNITS = 64;
constexpr u8 UNIT_ENCRYPTED = 0x01;
constexpr u32 GIB_SHIFT = 21;

// ---- field tables of the structure dumps (offsets within the table's record) ----------------
constexpr field_desc_record entry_header_fields[] = {
    {"crc", 1, 4, 0, nullptr},
    {"signature", 1, 8, 4, nullptr},
    {"version", 1, 2, 12, nullptr},
    {"size_in_blks", 1, 2, 14, nullptr},
    {"update_counter", 1, 4, 16, nullptr},
    {"valid_length", 1, 4, 20, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
constexpr field_desc_record ris_header_fields[] = {
    {"drive_id", 1, 1, 0, nullptr},
    {"header", 1, 32, RIS_MAIN_HEADER, entry_header_fields},
    {nullptr, 0, 0, 0, nullptr},
};
constexpr field_desc_record device_entry_fields[] = {
    {"identity", 1, 20, 0, nullptr}, {"device_type", 1, 1, 20, nullptr},
    {"box", 1, 1, 21, nullptr},      {"bay", 1, 1, 22, nullptr},
    {"flags", 1, 1, 23, nullptr},    {nullptr, 0, 0, 0, nullptr},
};
constexpr field_desc_record box_entry_fields[] = {
    {"identity", 1, 8, 0, nullptr},
    {"protocol", 1, 1, 8, nullptr},
    {"connector", 1, 2, 10, nullptr},
    {"box_on_port", 1, 1, 12, nullptr},
    {"flags", 1, 1, 14, nullptr},
    {"first_bay_index", 1, 1, 18, nullptr},
    {"num_drive_entries", 1, 1, 19, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
// Offsets from the start of the disk section.
constexpr field_desc_record ris_disk_fields[] = {
    {"header", 1, 32, 0, entry_header_fields},
    {"device", ris_disk::DEVICE_ENTRIES, ris_disk::DEVICE_ENTRY_SIZE,
     ris_disk::DEVICE - RIS_SEC_DISK, device_entry_fields},
    {"erase", ris_disk::erase::count, 2, ris_disk::erase::offset - RIS_SEC_DISK, nullptr},
    {"box", ris_disk::BOX_ENTRIES, ris_disk::BOX_ENTRY_SIZE, ris_disk::BOX - RIS_SEC_DISK,
     box_entry_fields},
    {nullptr, 0, 0, 0, nullptr},
};
template <class F>
constexpr field_desc_record ld_row(const char* name) {
  return {name, static_cast<u16>(F::count), F::width, F::offset, nullptr};
}
constexpr field_desc_record logical_data_fields[] = {
    ld_row<ris_ld::drive_type_mix_allowance>("drive_type_mix_allowance"),
    ld_row<ris_ld::volume_state>("volume_state"),
    ld_row<ris_ld::data_distribution_mode>("data_distribution_mode"),
    ld_row<ris_ld::backed_out_write_drives>("backed_out_write_drives"),
    ld_row<ris_ld::parity_distribution_mode>("parity_distribution_mode"),
    ld_row<ris_ld::unit_flags>("unit_flags"),
    ld_row<ris_ld::physical_drive_count>("physical_drive_count"),
    ld_row<ris_ld::primary_drive_count>("primary_drive_count"),
    ld_row<ris_ld::fault_tolerance_mode>("fault_tolerance_mode"),
    ld_row<ris_ld::parity_shift_factor>("parity_shift_factor"),
    ld_row<ris_ld::spare_status>("spare_status"),
    ld_row<ris_ld::additional_information>("additional_information"),
    ld_row<ris_ld::bios_disable>("bios_disable"),
    ld_row<ris_ld::drive_map>("drive_map"),
    ld_row<ris_ld::spare_assignment_map>("spare_assignment_map"),
    ld_row<ris_ld::drive_state>("drive_state"),
    ld_row<ris_ld::replaced_marked_ok_map>("replaced_marked_ok_map"),
    ld_row<ris_ld::operating_system>("operating_system"),
    ld_row<ris_ld::distribution_factor>("distribution_factor"),
    ld_row<ris_ld::alignment_adjust>("alignment_adjust"),
    ld_row<ris_ld::no_access_yet_zones>("no_access_yet_zones"),
    ld_row<ris_ld::no_write_yet_zones>("no_write_yet_zones"),
    ld_row<ris_ld::num_parity_groups>("num_parity_groups"),
    ld_row<ris_ld::blocks_on_volume>("blocks_on_volume"),
    ld_row<ris_ld::blocks_per_row>("blocks_per_row"),
    ld_row<ris_ld::more_unit_flags>("more_unit_flags"),
    ld_row<ris_ld::blk_size_shift_factor>("blk_size_shift_factor"),
    ld_row<ris_ld::offset_to_data>("offset_to_data"),
    ld_row<ris_ld::blocks_per_drive>("blocks_per_drive"),
    ld_row<ris_ld::drive_parameter_table>("drive_parameter_table"),
    ld_row<ris_ld::miscellaneous_unit_flags>("miscellaneous_unit_flags"),
    ld_row<ris_ld::surface>("surface"),
    ld_row<ris_ld::configuration_signature>("configuration_signature"),
    ld_row<ris_ld::page_83_data>("page_83_data"),
    ld_row<ris_ld::unit_encryption_flags>("unit_encryption_flags"),
    ld_row<ris_ld::spare_map>("spare_map"),
    {nullptr, 0, 0, 0, nullptr},
};
constexpr field_desc_record logical_fields[] = {
    {"volume_label", 1, 64, 0, nullptr},
    {"volume_identifier", 1, 4, 64, nullptr},
    {"expand", 1, 32, 68, nullptr},
    {"cfg", 1, ris_ld::SIZE, ris_lu::CFG, logical_data_fields},
    {"old_cfg", 1, ris_ld::SIZE, ris_lu::OLD_CFG, logical_data_fields},
    {nullptr, 0, 0, 0, nullptr},
};
constexpr field_desc_record ris_fields[] = {
    {"header", 1, 4096, RIS_SEC_HEADER, ris_header_fields},
    {"ctlr", 1, 4096, RIS_SEC_CTLR, nullptr},
    {"event_log", 1, 8192, RIS_SEC_EVENT_LOG, nullptr},
    {"disk", 1, 8192, RIS_SEC_DISK, ris_disk_fields},
    {"logical", RIS_UNITS, ris_lu::SIZE, ris_arr::LOGICAL, logical_fields},
    {nullptr, 0, 0, 0, nullptr},
};

bool predictive_failure(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->predictive_failure_logged;
}

void print_members(u32 unit, ris_ld_cview ld) {
  const u32 n = ld.get<ris_ld::physical_drive_count>();
  const u32 groups = ld.get<ris_ld::num_parity_groups>();
  const bool grouped = groups > 1;
  const u32 per_group = grouped ? n / groups : n;
  UART_Print(0, "  U%02u from %u drives:", unit, n);
  for (u32 k = 0; k < n && k < ris_ld::drive_map::count; ++k) {
    // A group's first member opens it; every other member follows a space.
    if (grouped && per_group && k % per_group == 0) {
      UART_Print(0, k == 0 ? " {" : "},{");
    } else {
      UART_Print(0, " ");
    }
    const u32 d = ld.get<ris_ld::drive_map>(k);
    switch (ld.get<ris_ld::drive_state>(d)) {
      case member_state::good:
        UART_Print(0, "D%03u", d);
        if (predictive_failure(d)) UART_Print(0, "[PF]");
        break;
      case member_state::failed:
        UART_Print(0, " D%03u[F]", d);
        break;
      case member_state::rebuild:
        UART_Print(0, " D%03u[R]", d);
        break;
      default:
        UART_Print(0, " D%03u[WR]", d);
        break;
    }
    const u32 s = ld.get<ris_ld::spare_map>(d);
    if (d < SPARE_INDEXES && s != d) UART_Print(0, "[S=D%03u]", s);
  }
  UART_Print(0, grouped ? "}\n" : "\n");
}

void print_spares(u32 unit, ris_ld_cview ld) {
  const u8 status = ld.get<ris_ld::spare_status>();
  if (!status) return;
  UART_Print(0, "  U%02u spare status = 0x%X; spare drives:", unit, status);
  for (u32 s = 0; s < SPARE_INDEXES; ++s) {
    if (!ris_map_bit<ris_ld::spare_assignment_map>(ld, s)) continue;
    UART_Print(0, " D%03u", s);
    const drive_parms* p = s < RIS_DRIVES ? drive_record(s) : nullptr;
    bool present = false, predicted = false;
    if (p) {
      mrv_guard lock;  // a failing or removed drive's record changes under the lock
      present = p->drive_present != 0;
      predicted = p->predictive_failure_logged != 0;
    }
    if (!present) {
      UART_Print(0, "[F]");
    } else if (predicted) {
      UART_Print(0, "[PF]");
    }
  }
  UART_Print(0, "\n");
}

void print_configuration(const ris_record* rec, u32 unit, ris_ld_cview ld, bool old) {
  const ris_rec_cview r = ris_view_of(rec);
  const u8 state = ld.get<ris_ld::volume_state>();
  const u16 array = unit_to_array[unit];
  const char array_letter = array == RIS_NO_ARRAY ? '?' : static_cast<char>('A' + array);
  UART_Print(0, "Array %c Unit U%02u%s: RAID %s\n", array_letter, unit, old ? "(OLD)" : "",
             raid_level_ascii(ld.get<ris_ld::fault_tolerance_mode>(),
                              ld.get<ris_ld::data_distribution_mode>()));
  print_members(unit, ld);
  print_spares(unit, ld);

  const u16 df = ld.get<ris_ld::distribution_factor>();
  const u8 reported = encryption_pseudo_unit_state(ld.p);
  const bool expanding = ris_expand_pending(unit);
  const bool unit_cache_off = (r.get<ris_ctlr::cache_disable_map>(unit / 32) >> (unit % 32)) & 1;
  const bool cache_off =
      !(r.get<ris_ctlr::cache_flags>() & CACHE_FLAG_POSTED_WRITES) || unit_cache_off;
  const u8 groups = ld.get<ris_ld::num_parity_groups>();
  UART_Print(0,
             "  stripsize=%u (%u KiB) volstate=%s%s%s%s datadrives=%u paritygroups=%u cache=%s "
             "BQ=%s/%s\n",
             df, df / 2u, volume_state_ascii(state), expanding ? "(EXP)" : "",
             (ld.get<ris_ld::unit_flags>() & UNIT_FLAG_MEDIA_EXCHANGED) ? "(MEx)" : "",
             reported != state ? "**" : "", groups * u32{ld.get<ris_ld::primary_drive_count>()},
             u32{groups}, cache_off ? "dis" : "en",
             (ld.get<ris_ld::more_unit_flags>() & MORE_UNIT_FLAG_RAID_OFFLOAD) ? "al" : "dis",
             "dis");
  const u64 blocks = ld.get<ris_ld::blocks_on_volume>();
  UART_Print(0, "  offset=0x%" PRIX64 " logical_blocks=0x%" PRIX64 " (%u GiB)\n",
             ld.get<ris_ld::offset_to_data>(), blocks, static_cast<u32>(blocks >> GIB_SHIFT));
  UART_Print(
      0, "  uf=0x%X srf=0x%X dt=%u pdm=%u psf=%u bd=0x%X naz=0x%X nwz=0x%X bsf=%u muf=0x%X\n",
      ld.get<ris_ld::unit_flags>(), ld.get<ris_ld::surface_flags>(),
      ld.get<ris_ld::drive_type_mix_allowance>(), ld.get<ris_ld::parity_distribution_mode>(),
      ld.get<ris_ld::parity_shift_factor>(), ld.get<ris_ld::bios_disable>(),
      ld.get<ris_ld::no_access_yet_zones>(), ld.get<ris_ld::no_write_yet_zones>(),
      512u << (ld.get<ris_ld::blk_size_shift_factor>() & 31), ld.get<ris_ld::more_unit_flags>());
  const u8 uef = ld.get<ris_ld::unit_encryption_flags>();
  const bool ctlr_encryption = load_relaxed(IoPathVars.encryption_enabled) != 0;
  if (reported != state || ctlr_encryption || (uef & UNIT_ENCRYPTED)) {
    UART_Print(0, "  %s unit, iee=%u, uef=0x%X auef=0x%X %s%s\n",
               (uef & UNIT_ENCRYPTED) ? "encryption-enabled" : "plaintext",
               ctlr_encryption ? 1u : 0u, uef, ld.get<ris_ld::additional_unit_encryption_flags>(),
               reported != state ? "**" : "",
               reported != state ? volume_state_ascii(reported) : "");
  }
}

void print_unit(const ris_record* rec, u32 u) {
  const ris_lu_cview e = ris_unit(ris_view_of(rec), u);
  const ris_ld_cview cfg = ris_cfg(e);
  if (cfg.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED)
    print_configuration(rec, u, cfg, false);
  if (!ris_expand_pending(u)) return;
  const ris_ld_cview old = ris_old_cfg(e);
  if (old.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED)
    print_configuration(rec, u, old, true);
}

// ---- console -----------------------------------------------------------------------------------
const ris_record* record_or_refuse() {
  const ris_record* r = ris_current();
  if (!r) UART_Print(0, "RIS is not present\n");
  return r;
}

void pointer_line(const ris_record* r) {
  UART_Print(0, "global_ris ptr = 0x%p\n", static_cast<const void*>(r));
}

void print_logicals(const ris_record* r) {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_lu_cview e = ris_unit(ris_view_of(r), u);
    if (ris_cfg(e).get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    UART_Print(0, "global_ris->array.logical[%d]:\n", static_cast<int>(u));
    dump_data_struct(e.p, ris_lu::SIZE, logical_fields, 0, 0);
  }
}

int cli_show_all(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  pointer_line(r);
  print_ris(ALL_UNITS);
  return 0;
}
int cli_show_hex(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  pointer_line(r);
  dump_hex(r->bytes, RIS_SIZE, DUMP_HEX_OFFSET);
  return 0;
}
int cli_show_structure(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  pointer_line(r);
  print_ris(ALL_UNITS);
  dump_data_struct(r->bytes, RIS_SIZE, ris_fields, 0, 0);
  print_logicals(r);
  return 0;
}
int cli_show_header(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  dump_data_struct(r->bytes, RIS_SEC_CTLR, ris_header_fields, 0, 0);
  return 0;
}
int cli_show_disk(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  dump_data_struct(r->bytes + RIS_SEC_DISK, RIS_SEC_ARRAY_CONFIG - RIS_SEC_DISK, ris_disk_fields, 0,
                   0);
  return 0;
}
int cli_show_logicals(int, char**) {
  const ris_record* r = record_or_refuse();
  if (!r) return -1;
  print_logicals(r);
  return 0;
}

}  // namespace

void print_ris(u32 unit) {
  const ris_record* rec = ris_current();
  if (!rec) {
    UART_Print(0, "global_ris=NULL\n");
    return;
  }
  const ris_rec_cview r = ris_view_of(rec);
  if (unit == ALL_UNITS) {
    UART_Print(0, "\n***** Configured logical drives (count=%u) *****\n",
               r.get<ris_arr::logical_unit_count>());
    UART_Print(0,
               "ccf=0x%02X mccf=0x%08X mscf=0x%02X mocf=0x%08X dcf=0x%02X xp=%u rp=%u std=%u "
               "ris_ver=%u\n",
               r.get<ris_ctlr::cache_cfg_flags>(), r.get<ris_ctlr::more_cache_cfg_flags>(),
               r.get<ris_ctlr::misc_cfg_flags>(), r.get<ris_ctlr::more_cfg_flags>(),
               r.get<ris_ctlr::drive_cfg_flags>(), r.get<ris_ctlr::expand_priority>(),
               r.get<ris_ctlr::rebuild_priority>(), r.get<ris_ctlr::surface_delay>(),
               r.get<ris_hdr::version>());
    UART_Print(0, "Controller-based encryption is %s",
               load_relaxed(IoPathVars.encryption_enabled) ? "enabled" : "disabled");
    UART_Print(0, "\n");
    for (u32 u = 0; u < RIS_UNITS; ++u) print_unit(rec, u);
  } else if (unit < RIS_UNITS) {
    print_unit(rec, unit);
  }
  if (load_relaxed(RunFlags.abnormal_volume_state)) UART_Print(0, "abnormal_volume_state=TRUE\n");
  UART_Print(0, "\n");
}

void print_ris_all() { print_ris(ALL_UNITS); }

void ris_print_init() {
  cli_runtime.cli_register("ris", nullptr, "show_all", cli_show_all, "Print all of the RIS");
  cli_runtime.cli_register("ris", nullptr, "show_hex", cli_show_hex, "Print all of the RIS in hex");
  cli_runtime.cli_register("ris", nullptr, "show_structure", cli_show_structure,
                           "Print all of the RIS in structure format");
  cli_runtime.cli_register("ris", nullptr, "show_header", cli_show_header,
                           "Print the global RIS header");
  cli_runtime.cli_register("ris", nullptr, "show_disk", cli_show_disk,
                           "Print the global RIS disk section");
  cli_runtime.cli_register("ris", nullptr, "show_logicals", cli_show_logicals,
                           "Print the global RIS logicals");
  cli_runtime.cli_register("set", nullptr, "verbose_failure", cli_set_verbose_failure,
                           "Usage: set verbose_failure <1|0>");
  ris_fail_cli_init();
  // The test menu's record check lives with the reader.
  cli_runtime.cli_register("test", nullptr, "has_ris", cli_test_drive_has_metadata,
                           "Does Drive have a RIS?");
  drive_specific_init();
}
