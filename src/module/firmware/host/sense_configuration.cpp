// SENSE_CONFIG and SENSE_ORIG_CONFIG: a unit's configuration in the layout SET_CONFIG takes, so
// that a host tool can read a unit, change a field and send it back.
#include <cstring>

#include "firmware/host/bmic.h"
#include "firmware/host/config_buffer.h"
#include "firmware/host/set_configuration.h"
#include "firmware/io/geometry.h"
#include "firmware/io/geometry_limits.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u8 BMIC_SENSE_ORIG_CONFIG = 0x55;
constexpr u16 COMPATIBILITY_PORT = 2;

u32 clamp32(u64 v) { return v < 0xFFFFFFFFull ? static_cast<u32>(v) : 0xFFFFFFFFu; }

void fill(config_buffer_view b, u32 unit, ris_ld_cview c) {
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  const u8 shift = c.get<ris_ld::blk_size_shift_factor>();
  const u8 ddm = c.get<ris_ld::data_distribution_mode>();
  const u8 d = c.get<ris_ld::physical_drive_count>();
  const u8 primary = c.get<ris_ld::primary_drive_count>();
  const u8 groups = c.get<ris_ld::num_parity_groups>();
  b.set<cfgbuf::configuration_signature>(c.get<ris_ld::configuration_signature>());
  b.set<cfgbuf::compatibility_port_address>(COMPATIBILITY_PORT);
  b.set<cfgbuf::data_distribution_mode>(ddm);
  b.set<cfgbuf::surface_analysis_control>(c.at<ris_ld::surface>()[0]);
  b.set<cfgbuf::controller_physical_drive_count>(rec.get<ris_arr::configured_drive_count>());
  b.set<cfgbuf::logical_unit_physical_drive_count>(d);
  b.set<cfgbuf::fault_tolerance_mode>(c.get<ris_ld::fault_tolerance_mode>());
  const u32 data_drives = ddm == RIS_DDM_MULTI_GROUP ? u32{groups} * primary : primary;
  b.set<cfgbuf::logical_unit_parity_drive_count>(
      static_cast<u16>(d >= data_drives ? d - data_drives : 0));
  const u64 blocks = shift < 64 ? c.get<ris_ld::blocks_on_volume>() >> shift : 0;
  b.set<cfgbuf::big_blocks_on_volume>(blocks);
  b.set<cfgbuf::block_size_in_bytes>(static_cast<u16>(shift < 7 ? LREQ_BLOCK_BYTES << shift : 0));
  b.set<cfgbuf::more_unit_flags>(c.get<ris_ld::more_unit_flags>());
  b.set<cfgbuf::num_parity_groups>(groups);
  std::memcpy(b.at<cfgbuf::drive_parameter_table>(), c.at<ris_ld::drive_parameter_table>(),
              ris_ld::drive_parameter_table::size);
  b.set<cfgbuf::distribution_factor>(c.get<ris_ld::distribution_factor>());
  u8 flags = 0;
  if (ris_expand_pending(unit)) flags |= cfgbuf::CF_SENSE_EXPAND_PENDING;
  if (get_max_safe_parity_stripe_blocks() <
      parity_stripe_blocks(c.get<ris_ld::fault_tolerance_mode>(), c.get<ris_ld::blocks_per_row>(),
                           c.get<ris_ld::drives_per_parity_group>(), primary,
                           c.get<ris_ld::distribution_factor>()))
    flags |= cfgbuf::CF_SENSE_PARITY_ROW_UNSAFE;
  b.set<cfgbuf::configuration_flags>(flags);
  b.set<cfgbuf::split_config_sig>(c.get<ris_ld::split_config_sig>());
  b.set<cfgbuf::operating_system>(c.get<ris_ld::operating_system>());
  b.set<cfgbuf::controller_order>(c.get<ris_ld::controller_order>());
  b.set<cfgbuf::additional_information>(c.get<ris_ld::additional_information>());
  b.set<cfgbuf::offset_to_data>(clamp32(c.get<ris_ld::offset_to_data>()));
  b.set<cfgbuf::backed_out_write_drives>(c.get<ris_ld::backed_out_write_drives>());
  b.set<cfgbuf::parity_distribution_mode>(c.get<ris_ld::parity_distribution_mode>());
  b.set<cfgbuf::parity_shift_factor>(c.get<ris_ld::parity_shift_factor>());
  b.set<cfgbuf::bios_disable>(c.get<ris_ld::bios_disable>());
  b.set<cfgbuf::blocks_on_volume>(clamp32(blocks));
  b.set<cfgbuf::blocks_per_drive>(clamp32(c.get<ris_ld::blocks_per_drive>()));
  std::memcpy(b.at<cfgbuf::scratch_pad>(), c.at<ris_ld::scratch_pad>(), ris_ld::scratch_pad::size);
  std::memset(setcfg.drive_map, 0, sizeof setcfg.drive_map);
  for (u32 i = 0; i < ris_members(c); ++i) {
    const u8 m = c.get<ris_ld::drive_map>(i);
    if (m < 128)
      setcfg.drive_map[m / 16] = static_cast<u16>(setcfg.drive_map[m / 16] | (1u << (m % 16)));
  }
  for (u32 w = 0; w < 8; ++w) {
    b.set<cfgbuf::big_drive_assignment_map>(w, setcfg.drive_map[w]);
    b.set<cfgbuf::big_spare_assignment_map>(w, c.get<ris_ld::spare_assignment_map>(w));
  }
  b.set<cfgbuf::drive_type_mix_flags>(c.get<ris_ld::drive_type_mix_allowance>());
  b.set<cfgbuf::extended_offset_to_data>(c.get<ris_ld::offset_to_data>());
  b.set<cfgbuf::extended_blocks_per_drive>(c.get<ris_ld::blocks_per_drive>());
  for (u32 w = 0; w < 2; ++w) {
    b.set<cfgbuf::extended_drive_assignment_map>(w, setcfg.drive_map[w]);
    b.set<cfgbuf::extended_spare_assignment_map>(w, c.get<ris_ld::spare_assignment_map>(w));
  }
  for (u32 i = 0; i < cfgbuf::extended_physical_drive_list::count; ++i)
    b.set<cfgbuf::extended_physical_drive_list>(i, i < d ? c.get<ris_ld::drive_map>(i) : 0);
}

}  // namespace

u32 bmic_sense_configuration(logical_request* L) {
  u8 buffer[CONFIG_BUFFER_SIZE] = {};
  const config_buffer_view b{buffer};
  b.set<cfgbuf::offset_to_eda_map>(cfgbuf::EDA_AT);
  b.set<cfgbuf::offset_to_esa_map>(cfgbuf::ESA_AT);
  b.set<cfgbuf::offset_to_epdl_array>(cfgbuf::EPDL_AT);
  b.set<cfgbuf::total_structure_length>(CONFIG_BUFFER_SIZE);
  b.set<cfgbuf::max_physical_devices_supported>(SETCFG_DRIVES);
  b.set<cfgbuf::max_drives_per_logical_unit>(SETCFG_DRIVES);
  b.set<cfgbuf::fixed_fields_length>(cfgbuf::FIXED_FIELDS);
  const u32 u = L->unit;
  {
    // The unit changes under the global lock (a drive failing in another task): read it whole.
    mrv_guard lock;
    const u8* p =
        L->command == BMIC_SENSE_ORIG_CONFIG ? get_logical_data(u) : get_current_logical_data(u);
    if (p && ld_byte(p, LD_VOLUME_STATE) != VOLUME_STATE_UNUSED) fill(b, u, ris_ld_cview{p});
  }
  bmic_send_reply(L, buffer, CONFIG_BUFFER_SIZE);
  return 1;
}
