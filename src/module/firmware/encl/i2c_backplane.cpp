// I2C backplanes of the direct-attach drive cages: handles, NVRAM cache, discovery, box records,
// bay numbering, install polling, LED and presence dispatch, the backplane display.
#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/i2c_backplane.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/i2c_addresses.h"
#include "interface/os_services.h"

u8 i2c_backplane_i2c_bus[BP_SIGNAL_GROUPS] = {255, 255, 255, 255};
u32 da_install_transition_time[32];
dt_auth_values authentication_data;
nv_device_params i2c_backplane_rows[I2C_BP_HANDLES];
s32 (*encl_read_platform_table)(u8* buffer, u32 size, u8 id) = nullptr;
u32 (*i2c_backplane_device_io)(u32 handle, u32 offset, u32 length, u8* in, const u8* out) = nullptr;

namespace {

constexpr u32 ONE_BYTE_TIMEOUT_MS = 2;
constexpr u8 LOCKUP_BACKPLANE = 0xE3;
constexpr u8 PLATFORM_TABLE_AUTH = 10;
constexpr u32 PLATFORM_TABLE_AUTH_SIZE = 36;
constexpr u32 INSTALL_DEBOUNCE_TICKS = 3000;

const u32 primary_nvram_handle[BP_SIGNAL_GROUPS] = {0, 2, 4, 6};
const u32 alternate_nvram_handle[BP_SIGNAL_GROUPS] = {1, 3, 5, 7};

bool rows_ready = false;

void ensure_rows() {
  if (rows_ready) return;
  std::copy(i2c_backplane_devices.begin(), i2c_backplane_devices.end(), i2c_backplane_rows);
  rows_ready = true;
}

// The bytes each kind of cage device really holds: the NVRAM's 256, a carrier's registers with
// its tray-data window at 128..255, a backplane PIC's registers up to its flash port. The table
// rows give a smaller transfer unit; no transfer may reach past the device itself.
u32 device_size(u32 handle) {
  if (handle < I2C_BP_CARRIER_FIRST) return hw::BACKPLANE_NVRAM_SIZE;
  if (handle < I2C_BP_PIC_FIRST) return hw::CARRIER_REG_SIZE;
  return hw::BACKPLANE_PIC_SIZE;
}

u32 transfer(u32 handle, u32 offset, u32 length, u8* in, const u8* out) {
  if (handle >= I2C_BP_HANDLES) {
    sob_alert("VRWP, caller provided invalid device handle (%u)\n", handle);
    return I2C_BP_BAD_HANDLE;
  }
  if (offset > device_size(handle) || length > device_size(handle) - offset) return 0;
  if (i2c_backplane_device_io) return i2c_backplane_device_io(handle, offset, length, in, out);
  ensure_rows();
  nv_device_params row = i2c_backplane_rows[handle];
  if (in && length == 1) row.access.timeout_ms = ONE_BYTE_TIMEOUT_MS;
  mrv_drop_scope unlocked;
  return in ? HAL_API_I2C_Direct_Read(&row, offset, length, in)
            : HAL_API_I2C_Direct_Write(&row, offset, length, out);
}

bool answers(u32 handle) {
  u8 b = 0;
  return i2c_backplane_read_device(handle, 0, 1, &b) == 1;
}

bp_data_cache_entry* entry(u32 group) { return group < BP_SIGNAL_GROUPS ? &bp_data_cache[group] : nullptr; }

bool entry_has_handle(u32 group) {
  const bp_data_cache_entry* e = entry(group);
  return e && e->handle != BP_NO_HANDLE;
}

u8 bays_of(const bp_data_cache_entry& e) {
  bounded_reader r(e.nvram, sizeof e.nvram);
  return r.u8_at(e.handle == primary_nvram_handle[(e.handle / 2) % 4] ? BPN_BAYS_PRIMARY
                                                                        : BPN_BAYS_ALTERNATE);
}


u8 nvram_byte(u32 group, u32 offset) {
  bounded_reader r(bp_data_cache[group].nvram, sizeof bp_data_cache[group].nvram);
  return r.u8_at(offset);
}

bool nvram_typed(u32 group) {
  return group < BP_SIGNAL_GROUPS && bp_data_cache[group].valid &&
         nvram_byte(group, BPN_TYPE) != BP_TYPE_LEGACY;
}

void reset_present_buses() {
  const u32 presence = board_get_int_bp_presence_map();
  bool any = false;
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g) {
    if (i2c_backplane_i2c_bus[g] == 255) break;
    if (!(presence & (1u << g))) continue;
    UART_Print(0, "   Resetting I2C bus %u\n", i2c_backplane_i2c_bus[g]);
    HAL_API_I2C_Reset_Bus(i2c_backplane_i2c_bus[g], I2C_CAGE_BUS_RESET_MS);
    any = true;
  }
  if (any) OS_sleep(I2C_CAGE_BUS_RESET_SETTLE_TICKS);
}

void load_authentication_values() {
  u8 table[PLATFORM_TABLE_AUTH_SIZE] = {};
  const s32 got = encl_read_platform_table
                      ? encl_read_platform_table(table, sizeof table, PLATFORM_TABLE_AUTH)
                      : -1;
  if (got < 0) {
    sob_alert(
        "Using default Dovetail Carrier authentication values because table could not be "
        "found\n");
    authentication_data = encl_secrets.default_auth;
    return;
  }
  bounded_reader r(table, sizeof table);
  dt_auth_values v{};
  v.key_index = r.u8_at(3);
  r.copy(4, DT_AUTH_BYTES, v.challenge);
  r.copy(20, DT_AUTH_BYTES, v.response);
  if (std::memcmp(v.challenge, v.response, DT_AUTH_BYTES) == 0) {
    sob_alert("Using default Dovetail Carrier authentication values\n");
    sob_alert("because challenge value equals response value\n");
    authentication_data = encl_secrets.default_auth;
    return;
  }
  authentication_data = v;
}

u32 group_bay_count(u32 group) {
  const bp_data_cache_entry& e = bp_data_cache[group];
  if (!e.valid) return I2C_BP_BAYS_PER_GROUP;
  return bays_of(e);
}

const char* rate_text(u8 v) { return v == 0 ? "6G" : v == 1 ? "12G" : "???"; }

}  // namespace

void i2c_cages_reset() {
  std::fill(std::begin(i2c_backplane_i2c_bus), std::end(i2c_backplane_i2c_bus), 255);
  std::memset(da_install_transition_time, 0, sizeof da_install_transition_time);
  authentication_data = {};
  rows_ready = false;
  i2c_backplane_api_initialized = 0;
  for (bp_data_cache_entry& e : bp_data_cache) {
    e.handle = BP_NO_HANDLE;
    e.valid = 0;
    std::memset(e.nvram, 0, sizeof e.nvram);
  }
}

u32 i2c_backplane_read_device(u32 handle, u32 offset, u32 length, u8* buffer) {
  if (!buffer) return 0;
  return transfer(handle, offset, length, buffer, nullptr);
}

u32 i2c_backplane_write_device(u32 handle, u32 offset, u32 length, const u8* buffer) {
  if (!buffer) return 0;
  return transfer(handle, offset, length, nullptr, buffer);
}

u32 validate_i2c_backplane_handle(u32 handle) { return handle < I2C_BP_HANDLES ? 1 : 0; }

u8 get_i2c_backplane_addr_from_handle(u32 handle) {
  if (handle >= I2C_BP_HANDLES) return 255;
  ensure_rows();
  return i2c_backplane_rows[handle].access.address;
}

u32 find_backplane_on_group(u32 group) {
  if (group >= BP_SIGNAL_GROUPS) return BP_NO_HANDLE;
  if (answers(primary_nvram_handle[group])) return primary_nvram_handle[group];
  if (answers(alternate_nvram_handle[group])) return alternate_nvram_handle[group];
  return BP_NO_HANDLE;
}

u32 get_i2c_handle_bp_nvram_by_group(u32 group) {
  if (group >= BP_SIGNAL_GROUPS) return BP_NO_HANDLE;
  if (answers(primary_nvram_handle[group])) return primary_nvram_handle[group];
  return alternate_nvram_handle[group];
}

u16 get_i2c_backplane_id(u32 group) {
  if (!entry_has_handle(group) || !bp_data_cache[group].valid) return 0;
  bounded_reader r(bp_data_cache[group].nvram, BP_NVRAM_SIZE);
  return r.be16_at(BPN_ID);
}

void get_i2c_backplane_name(u32 group, char* buffer, u32 length) {
  if (!buffer || group >= BP_SIGNAL_GROUPS || !bp_data_cache[group].valid) return;
  bounded_reader r(bp_data_cache[group].nvram, BP_NVRAM_SIZE);
  r.copy(BPN_NAME, std::min(length, BPN_NAME_SIZE), buffer);
}

u32 get_i2c_bay_count() {
  const u32 presence = board_get_int_bp_presence_map();
  u32 count = 0;
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g)
    if ((presence & (1u << g)) && entry_has_handle(g)) count += group_bay_count(g);
  return count;
}

u32 test_i2c_bay_present(u32 drive) {
  const u32 g = drive / I2C_BP_BAYS_PER_GROUP;
  if (g >= BP_SIGNAL_GROUPS || !(board_get_int_bp_presence_map() & (1u << g)) ||
      !entry_has_handle(g))
    return 0;
  return drive % I2C_BP_BAYS_PER_GROUP < group_bay_count(g) ? 1 : 0;
}

bool isI2Cbackplane() { return true; }

void i2c_backplane_init() {
  if (i2c_backplane_api_initialized) return;
  UART_Print(0, "I2C Backplane Initialization\n");
  ensure_rows();
  const u8 groups = board_get_internal_signal_group_count();
  if (groups > BP_SIGNAL_GROUPS)
    HAL_LockUp(LOCKUP_BACKPLANE, 0, "int_sig_grp_count <= MAX_I2C_SIGNAL_GROUPS", __func__,
               __FILE__, __LINE__);
  if (groups != 0) {
    for (bp_data_cache_entry& e : bp_data_cache) {
      e.handle = BP_NO_HANDLE;
      e.valid = 0;
    }
    u8 count = BP_SIGNAL_GROUPS;  // the room in the bus list; the board answers how many it has
    board_set_i2c_backplane_bus_nums(i2c_backplane_i2c_bus, &count);
    for (nv_device_params& row : i2c_backplane_rows) {
      if (row.bus_index >= count) {
        row.access.bus = 255;
      } else if (row.bus_index > 3) {
        UART_Print(0, "Unknown bus handle!\n");
      } else {
        row.access.bus = i2c_backplane_i2c_bus[row.bus_index];
      }
    }
    reset_present_buses();
  }
  load_authentication_values();
  for (u32 d = 0; d < PALMGR.MaxDirectAttachDevices && d < 32; ++d)
    drive_params[d].i2c_device_id = I2C_BP_NO_DEVICE;
  i2c_backplane_api_initialized = 1;
}

void discover_sas_backplanes(u8* no_bp_map, u8* map_6g, u8* map_12g) {
  u8 none = 0, six = 0, twelve = 0;
  const u32 presence = board_get_int_bp_presence_map();
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g) {
    const u8 bit = static_cast<u8>(1u << g);
    if (!(presence & bit)) {
      none |= bit;
      continue;
    }
    bp_data_cache_entry& e = bp_data_cache[g];
    const u32 handle = find_backplane_on_group(g);
    if (handle == BP_NO_HANDLE) {
      sob_alert("%s: group %u cannot find backplane.  Assuming 6G SAS\n", __func__, g);
      six |= bit;
      continue;
    }
    u8 image[BP_NVRAM_SIZE] = {};
    if (i2c_backplane_read_device(handle, 0, BP_NVRAM_SIZE, image) != BP_NVRAM_SIZE) {
      sob_alert("%s: group %u backplane read failure.  Assuming 6G SAS\n", __func__, g);
      six |= bit;
      continue;
    }
    std::memcpy(e.nvram, image, sizeof image);
    e.handle = handle;
    bounded_reader r(e.nvram, BP_NVRAM_SIZE);
    bool check_multipath = true;
    if (r.sum8(0, BP_NVRAM_SIZE) != 0) {
      sob_alert("%s: group %u backplane checksum not valid.  Assuming 6G SAS\n", __func__, g);
      six |= bit;
    } else {
      e.valid = 1;
      const u16 id = r.be16_at(BPN_ID);
      if (id < 0x0080 || id > 0xFFFE) {
        sob_alert("%s: group %u backplane ID not valid.  Assuming 6G SAS\n", __func__, g);
        six |= bit;
        check_multipath = false;
      } else if (r.u8_at(BPN_SAS_SPEED) == 1) {
        twelve |= bit;
      } else {
        six |= bit;
      }
    }
    if (!check_multipath) continue;
    u32 bays = bays_of(e);
    if (bays < 1 || bays > I2C_BP_BAYS_PER_GROUP) {
      sob_alert("%s: Bad bay count -- internal_sig_grp_index = %u bay_count = %lu\n",
                "init_i2c_multipath_backplane_params", g, static_cast<unsigned long>(bays));
      bays = I2C_BP_BAYS_PER_GROUP;
    }
    u8 multipath = 0;
    if (e.valid) {
      const u32 port = (get_i2c_backplane_addr_from_handle(handle) - 0xA0u) / 2;
      multipath = (r.u8_at(BPN_PORTS + BPN_PORT_SIZE * port + 1) & 0x10) ? 1 : 0;
    }
    for (u32 d = I2C_BP_BAYS_PER_GROUP * g; d < I2C_BP_BAYS_PER_GROUP * g + bays; ++d)
      drive_params[d].i2c_multipath_bp = multipath;
  }
  if (none & six & twelve) {
    sob_alert("BP SAS rate maps overlap (NoBP: 0x%X, 6G: 0x%X, 12G: 0x%X)\n", none, six, twelve);
    HAL_LockUp(LOCKUP_BACKPLANE, 0, "BP SAS rate maps overlap", __func__, __FILE__, __LINE__);
  }
  if (no_bp_map) *no_bp_map = none;
  if (map_6g) *map_6g = six;
  if (map_12g) *map_12g = twelve;
}

void init_i2c_enclosure() {
  const u32 presence = board_get_int_bp_presence_map();
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g) {
    if (!(presence & (1u << g))) continue;
    SAS_ENCLOSURE_DATA& box = sas_enclosure[g];
    box.box_on_port = 0;
    if (!entry_has_handle(g)) {
      sob_alert("No Backplane NVRAM found on I2C for signal group %u\n", g);
      continue;
    }
    const u32 phys = 0xFu << (I2C_BP_BAYS_PER_GROUP * g);
    bool named = false;
    for (u32 c = 0; c < board_get_internal_connector_count(); ++c) {
      if (!(board_get_internal_connector_logical_phy_map(c) & phys)) continue;
      const board_connector* con = board_get_connector_name(c, 0);
      if (!con) continue;
      std::memcpy(box.connector_name, con->name,
                  std::min<u32>(sizeof box.connector_name, sizeof con->name));
      named = true;
      break;
    }
    if (!named) {
      UART_Print(0, "Unknown connector name for internal signal group %u\n", g);
      std::memset(box.connector_name, 0, sizeof box.connector_name);
    }
    box.present = 1;
    box.first_bay_index = static_cast<u8>(I2C_BP_BAYS_PER_GROUP * g);
    const u8 phy = board_logical_to_physical_phy(static_cast<u8>(I2C_BP_BAYS_PER_GROUP * g));
    box.i2c_box_phy_rate = phy < sizeof PALMGR.PhyNegLinkRate ? PALMGR.PhyNegLinkRate[phy] : 0;
    const bp_data_cache_entry& e = bp_data_cache[g];
    u8 type = BP_TYPE_LEGACY;
    u32 bays = I2C_BP_BAYS_PER_GROUP;
    if (e.valid) {
      bounded_reader r(e.nvram, BP_NVRAM_SIZE);
      type = r.u8_at(BPN_TYPE);
      const u16 id = r.be16_at(BPN_ID);
      if (id < 0x0080 || id > 0xFFFE) {
        sob_alert("%s: Invalid backplane ID. id = 0x%04X\n", __func__, id);
      } else {
        bays = bays_of(e);
        if (bays < 1 || bays > I2C_BP_BAYS_PER_GROUP) {
          sob_alert("%s: Bad bay count -- internal_sig_grp_index = %u bay_count = %u\n",
                    __func__, g, bays);
          sob_alert("%s: Adjusting bay count to %u\n", __func__, I2C_BP_BAYS_PER_GROUP);
          bays = I2C_BP_BAYS_PER_GROUP;
        }
      }
    } else {
      sob_alert("%s: NVRAM contents are not valid (handle = %u)\n", __func__, e.handle);
    }
    box.bay_count = static_cast<u8>(bays);
    box.protocol = BOX_PROTOCOL_I2C_CARRIERS;
    if (type == BP_TYPE_PIC) {
      init_brisq_bkpl_enclosure(I2C_BP_BAYS_PER_GROUP * g, g, g);
      box.protocol = BOX_PROTOCOL_I2C_BACKPLANE;
    } else {
      init_dt_enclosure(I2C_BP_BAYS_PER_GROUP * g, g, g);
    }
    const u32 slot = get_io_module(g, 2);
    if (slot < 2) {
      box.io_module[slot].sep_index = I2C_BOX_PSEUDO_SEP;
      set_active_sep(g, slot);
    }
    box.i2c_drive_bp_id =
        static_cast<u16>(nvram_byte(g, BPN_ID) | nvram_byte(g, BPN_ID + 1) << 8);
    alloc_local_alarm_data(g);
    box.num_seps = 1;
    alloc_bay_hotplug_count(g, I2C_BP_BAYS_PER_GROUP);
  }
  drive_params[I2C_BOX_PSEUDO_SEP].box_index = 255;
  drive_params[I2C_BOX_PSEUDO_SEP].phys_bay_in_box = 0;
}

void i2c_reset_all_da_devices() { reset_present_buses(); }

u8 get_i2c_bay_numbering(u32 handle) {
  if (handle < I2C_BP_CARRIER_FIRST || handle >= I2C_BP_PIC_FIRST) return 0;
  const u32 g = handle / 8 - 1;
  const u32 s = handle % 8;
  if (nvram_typed(g)) return nvram_byte(g, 36 + 6 * (s >= 4 ? 1 : 0) + s % 4);
  return static_cast<u8>(s + 1);
}

u32 i2c_box_index_bay_to_handle(u32 box, u32 bay) {
  if (box > 3) return BP_NO_HANDLE;
  if (nvram_typed(box)) {
    for (u32 i = 0; i < 2; ++i)
      for (u32 j = 0; j < 4; ++j)
        if (nvram_byte(box, 36 + 6 * i + j) == bay) return 8 + 8 * box + 4 * i + j;
    return BP_NO_HANDLE;
  }
  if (bay < 1 || bay > 8) return BP_NO_HANDLE;
  const u32 found = find_backplane_on_group(box);
  if (found == BP_NO_HANDLE) return BP_NO_HANDLE;
  const u32 base = found == primary_nvram_handle[box] ? 0 : 4;
  return 8 + 8 * box + base + (bay - 1) % 4;
}

u8 i2c_pic_bay_number(u32 drive) {
  const u32 g = drive / I2C_BP_BAYS_PER_GROUP;
  if (g >= BP_SIGNAL_GROUPS || !bp_data_cache[g].valid || nvram_byte(g, BPN_TYPE) != BP_TYPE_PIC)
    return 0;
  const u8 address = get_i2c_backplane_addr_from_handle(bp_data_cache[g].handle);
  if (address < 0xA0 || address > 0xAE) return 0;
  return nvram_byte(g, 36 + 6 * ((address - 0xA0u) / 2) + drive % 4);
}

void i2c_check_drive_install_state(u32 box) {
  if (box > 3) {
    sob_alert("%s: invalid box_index = %d\n", __func__, static_cast<int>(box));
    return;
  }
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  const bool pic = b.protocol == BOX_PROTOCOL_I2C_BACKPLANE;
  {
    const mrv_guard lock;  // a flash changes the flag under the lock
    if (pic && b.brisq_pic_in_bootloader) return;
  }
  for (u32 j = 0; j < b.bay_count; ++j) {
    const u32 d = b.first_bay_index + j;
    if (d >= 32) break;
    const u64 m = 1ull << d;
    drive_parms& dp = drive_params[d];
    if (dp.drive_installed || dp.phys_bay_in_box == 0) {
      da_install_transition_time[d] = 0;
      continue;
    }
    if (b.bay_sensed_map & m) continue;
    u32 handle;
    u8 reg;
    if (!pic) {
      handle = i2c_box_index_bay_to_handle(box, dp.phys_bay_in_box);
      if (handle == BP_NO_HANDLE) {
        sob_error(
            "%s: bad handle from i2c_box_index_bay_to_handle: box_index = %d i = %u drive = "
            "D%03u bay = %d\n",
            __func__, static_cast<int>(box), j, d, dp.phys_bay_in_box);
        continue;
      }
      reg = DT_REG_ADDRESS;
    } else {
      handle = I2C_BP_PIC_FIRST + box;
      reg = BQ_REG_INSTALL;
    }
    u8 value = 0;
    if (i2c_backplane_read_device(handle, reg, 1, &value) != 1) {
      b.bay_sensed_map &= ~m;
      da_install_transition_time[d] = 0;
      dp.drive_installed = 0;
      continue;
    }
    const u32 now = OS_time_get();
    if (da_install_transition_time[d] == 0) {
      if (!pic || (value & (1u << j))) da_install_transition_time[d] = now ? now : 1;
      continue;
    }
    if (now - da_install_transition_time[d] <= INSTALL_DEBOUNCE_TICKS) continue;
    if (dp.drive_installed) {
      da_install_transition_time[d] = 0;
      continue;
    }
    if (!pic) {
      dp.authentic_qx_dovetail_carrier = DT_NOT_CHECKED;
      dp.authentic_qx_dovetail_carrier = authenticate_dovetail_carrier(handle, &authentication_data, 0);
      if (dp.authentic_qx_dovetail_carrier == DT_AUTHENTIC) {
        dp.i2c_device_id = static_cast<u8>(handle);
        u8 regs[DT_REGISTERS] = {};
        if (get_dovetail_carrier_registers_i2c(handle, regs)) {
          dp.dt_fw_version = regs[DT_REG_FW];
          dp.dt_bootloader_fw_version = regs[DT_REG_BOOT_FW];
        }
        dp.phys_bay_in_box = get_i2c_bay_numbering(handle);
        dp.box_index = static_cast<u8>(box);
        b.bay_sensed_map |= m;
      }
    } else {
      u8 again = 0;
      if (i2c_backplane_read_device(handle, reg, 1, &again) == 1 && (again & (1u << j)))
        b.bay_sensed_map |= m;
    }
    da_install_transition_time[d] = 0;
  }
  for (u32 j = 0; j < b.bay_count; ++j) {
    const u32 d = b.first_bay_index + j;
    if (d >= 32) break;
    const u64 m = 1ull << d;
    drive_parms& dp = drive_params[d];
    if (!pic && dp.authentic_qx_dovetail_carrier != DT_AUTHENTIC) continue;
    if ((b.bay_sensed_map & m) && !pal_present(pal_entry(d))) {
      if (dp.drive_installed) {
        if (pic)
          brisq_check_for_new_dead_drive(d);
        else
          dt_check_for_new_dead_drive(d);
      } else {
        drive_not_installed(box, d, dp.phys_bay_in_box);
        if (!pic) save_dovetail_carrier_tray_data(d, dp.init_failure_reason, TRAY_SAVE_FAILURE);
      }
    } else if (dp.drive_present) {
      b.bay_sensed_map &= ~m;
    }
  }
}

u8 i2c_led_byte(u32 drive) {
  if (drive >= 32) return 0;
  const drive_parms& dp = drive_params[drive];
  const u8 ctl = dp.led.DriveControlLed;
  u8 led = 0;
  if (ctl & LED_CTL_FAULT) led |= BAY_LED_FAULT | BAY_LED_PREDICTIVE;
  if (ctl & LED_CTL_PREDICTIVE) led |= BAY_LED_PREDICTIVE;
  if (ctl & LED_CTL_IDENTIFY) led |= BAY_LED_LOCATE;
  const u8 activity = ctl & LED_CTL_ACTIVITY_MASK;
  if (activity == LED_CTL_ACTIVITY_ONLINE) led |= BAY_LED_ONLINE;
  if (activity == LED_CTL_ACTIVITY_BUSY) led |= BAY_LED_REBUILD;
  if (dp.led.do_not_remove) led |= BAY_LED_DO_NOT_REMOVE;
  return led;
}

void i2c_led_set(u32 drive) {
  if (drive >= 32) return;
  const u8 led = i2c_led_byte(drive);
  const u32 box = drive / I2C_BP_BAYS_PER_GROUP;
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_BACKPLANE)
    brisq_set_led_state(drive, led);
  else
    dovetail_carrier_set_led_state(drive, led);
}

void i2c_bay_led_write(u32 drive, u8 led) {
  if (drive >= 32) return;
  const u32 box = drive / I2C_BP_BAYS_PER_GROUP;
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_BACKPLANE)
    brisq_set_led_state(drive, led);
  else
    (void)dovetail_carrier_set_led_state(drive, led);
}

void i2c_update_enclosure_drive_presentmap(u32 drive, u32 event) {
  const u32 box = drive / I2C_BP_BAYS_PER_GROUP;
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_BACKPLANE)
    brisq_update_enclosure_drive_presentmap(drive, event);
  else
    dt_update_enclosure_drive_presentmap(drive, event);
}

void display_da_backplane_info() {
  if (board_get_internal_connector_count() == 0) return;
  UART_Print(0, "\n***** Direct-Attach I2C Backplanes *****\n");
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g) {
    if (!sas_enclosure[g].present || !entry_has_handle(g)) continue;
    const bp_data_cache_entry& e = bp_data_cache[g];
    bounded_reader r(e.nvram, BP_NVRAM_SIZE);
    char name[BPN_NAME_SIZE + 1] = {};
    r.copy(BPN_NAME, BPN_NAME_SIZE, name);
    const u8 address = get_i2c_backplane_addr_from_handle(e.handle);
    char bays[8] = ",?";
    if (address == 0xA0 || address == 0xA2)
      snprintf(bays, sizeof bays, ",%1u",
               r.u8_at(address == 0xA0 ? BPN_BAYS_PRIMARY : BPN_BAYS_ALTERNATE));
    const u8 type = r.u8_at(BPN_TYPE);
    const char* type_text = type == 0   ? "Legacy"
                            : type == 1 ? "DTCage"
                            : type == 2 ? "Brisq "
                                        : "??????";
    const u8 sum = r.sum8(0, BP_NVRAM_SIZE);
    char check[64];
    if (sum == 0)
      snprintf(check, sizeof check, ", checksum OK\n");
    else
      snprintf(check, sizeof check, ", checksum INVALID (bp=0x%02X, actual=0x%02X)\n",
               r.u8_at(127), sum);
    UART_Print(0, "%.*s[%02u]:%.20s,0x%04X,RT=%u,v%u,%s%s bays,0x%02X,type:%s%s", 8,
               sas_enclosure[g].connector_name, sas_enclosure[g].box_on_port, name,
               r.be16_at(BPN_ID), r.u8_at(0), r.u8_at(1), rate_text(r.u8_at(BPN_SAS_SPEED)),
               bays, address, type_text, check);
  }
  UART_Print(0, "\n***** Expander-Attach I2C Backplanes *****\n");
}

u8 hatoh(const char* text) {
  if (!text) return 0;
  auto nib = [](char c) -> u8 {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    return 0;
  };
  if (!text[0]) return 0;
  return static_cast<u8>(nib(text[0]) << 4 | nib(text[1]));
}
