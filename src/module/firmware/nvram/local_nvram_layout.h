// The local NVRAM image: the one table of offsets, little-endian field access, and one named
// accessor per field and per flag bit. Every subsystem reads and changes the working image
// (`local_nvram_contents`) through these, so a field moves in one place only.
//
// Locking: the image has no lock of its own; every change to it is made under the global interrupt
// lock (the setters here take it), and the write to the device copies the image under the same
// lock, so the background flush never carries a half-changed field. A caller that changes several
// fields together holds the lock across them; the write that follows is then deferred by the HAL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "firmware/hal/nvram_entry.h"
#include "interface/byteorder.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

// ---- byte order ---------------------------------------------------------------------------------
// Stored numbers are little-endian; these are the only readers and writers of them.
inline u16 nv_le16(const u8* p) { return zbytes::le16(p); }
inline u32 nv_le32(const u8* p) { return zbytes::le32(p); }
inline void nv_put_le16(u8* p, u32 v) { zbytes::put_le16(p, static_cast<u16>(v)); }
inline void nv_put_le32(u8* p, u32 v) { zbytes::put_le32(p, v); }
// 8-bit sum of the bytes, and the two's-complement byte that makes them sum to 0.
inline u8 nv_sum8(std::span<const u8> bytes) {
  u32 s = 0;
  for (u8 b : bytes) s += b;
  return static_cast<u8>(s);
}
inline u8 nv_checksum8(std::span<const u8> bytes) { return static_cast<u8>(0u - nv_sum8(bytes)); }

// ---- the table of offsets -----------------------------------------------------------------------
struct lnv_field {
  u32 offset;
  u32 size;
};

namespace lnv {
inline constexpr lnv_field HAL{0, 32};
inline constexpr u32 HAL_PRESERVED_BYTES = 6;  // bytes 0..5: never written by the firmware
inline constexpr lnv_field version_major{6, 2};
inline constexpr lnv_field version_minor{8, 2};
inline constexpr lnv_field nvram_flags{10, 1};
inline constexpr lnv_field misc_flags{11, 1};
inline constexpr lnv_field more_nvram_flags{12, 4};
inline constexpr lnv_field tdp_level{30, 1};
inline constexpr lnv_field hal_checksum{255, 1};
inline constexpr lnv_field image_version{256, 4};
inline constexpr lnv_field global_config_sig{260, 4};
inline constexpr lnv_field config_sigs{264, 256};
inline constexpr u32 CONFIG_SIG_COUNT = 64;
inline constexpr lnv_field incarnation_number{520, 2};
inline constexpr lnv_field primary_boot_unit_id{522, 16};
inline constexpr lnv_field secondary_boot_unit_id{538, 16};
inline constexpr lnv_field ram_drive_mb_bak{554, 2};
inline constexpr lnv_field ram_drive_number_bak{556, 2};
inline constexpr lnv_field service_flags{558, 4};
inline constexpr lnv_field bridge_revision{562, 1};
inline constexpr lnv_field access_id{564, 16};
inline constexpr lnv_field host_serial_number{580, 16};
inline constexpr lnv_field old_host_serial_numbers{596, 48};
inline constexpr u32 HOST_SERIAL_SIZE = 16;
inline constexpr u32 OLD_HOST_SERIAL_COUNT = 3;
inline constexpr lnv_field pci{644, 4};  // slot, bus, device, function
inline constexpr lnv_field ovk_addr_l{648, 4};
inline constexpr lnv_field ovk_addr_h{652, 4};
inline constexpr lnv_field vrkd_addr_l{656, 4};
inline constexpr lnv_field vrkd_addr_h{660, 4};
inline constexpr lnv_field error_log{764, 192};
inline constexpr u32 ERROR_LOG_ENTRIES = 16;
inline constexpr u32 ERROR_LOG_ENTRY_SIZE = 12;
inline constexpr lnv_field clp_flags{958, 1};
inline constexpr lnv_field phy_enable{959, 1};
inline constexpr lnv_field clpdefined_boot_unit_id{960, 16};
inline constexpr lnv_field clp_wwid_number{976, 32};
inline constexpr lnv_field sas_phy_settings{1008, 384};
inline constexpr lnv_field last_lockup_context{1392, 73};
inline constexpr u32 LOCKUP_REGISTERS_AT = 0;     // 10 x u32
inline constexpr u32 LOCKUP_CALL_STACK_AT = 40;   // 8 x u32
inline constexpr u32 LOCKUP_CODE_AT = 72;         // u8, 0 = none
inline constexpr lnv_field phy_map{1465, 5};      // enable u8, disable_map u32
inline constexpr lnv_field bandwidth{1470, 4};    // flags u8, three more bytes
inline constexpr lnv_field power_mode{1474, 13};  // mode u32 at +0, nine more bytes
inline constexpr lnv_field rvl_crash_dump_log_time{1487, 4};
inline constexpr lnv_field rvl_crash_dump_lockup{1491, 73};
inline constexpr lnv_field ctrlr_mode{1564, 17};  // an unused byte, then 16 connector modes
inline constexpr lnv_field connector_mode{1565, 16};
inline constexpr lnv_field io_log_flags{1601, 4};
inline constexpr lnv_field io_log_logical_entries{1605, 4};
inline constexpr lnv_field io_log_physical_entries{1609, 4};
inline constexpr lnv_field default_marker{1613, 1};
// The save counter the configuration saver wrote last (0: none known). Without backed cache
// memory no other part of the controller remembers it, and a drive's copy older than it cannot
// be told from a current one by the signature alone.
inline constexpr lnv_field last_save_counter{1616, 4};
inline constexpr lnv_field image_checksum{4094, 1};
inline constexpr lnv_field must_be_zero{4095, 1};

inline constexpr u16 FORMAT_MAJOR = 2;
inline constexpr u16 FORMAT_MINOR = 0;
inline constexpr u8 DEFAULT_MARKER = 0xDE;
// The checksummed ranges: the HAL block and the whole image.
inline constexpr u32 SUM_START = 6;
inline constexpr u32 HAL_SUM_END = 256;     // bytes 6..255
inline constexpr u32 IMAGE_SUM_END = 4096;  // bytes 6..4095 (byte 4095 must be 0)

// The PCI location the firmware keeps.
inline constexpr u8 PCI_SLOT = 31, PCI_BUS = 1, PCI_DEVICE = 0, PCI_FUNCTION = 7;

// Bits of nvram_flags (byte 10).
inline constexpr u8 NVF_HOST_SERIAL_CHANGED = 1u << 0;  // cleared when the host serial changes
inline constexpr u8 NVF_DATA_PRESERVATION_FORBID = 1u << 2;
inline constexpr u8 NVF_UPGRADE_CLEARED = (1u << 2) | (1u << 3);  // cleared by the 1 -> 2 upgrade
inline constexpr u8 NVF_EXPOSE_DRIVES = 1u << 7;                  // with all connectors HBA
// Bits of misc_flags (byte 11).
inline constexpr u8 MISC_PL_SSP_INITIATOR_CONFIG = 1u << 6;
// Bits of more_nvram_flags (bytes 12..15).
inline constexpr u32 MORE_FVB = 1u << 2;
inline constexpr u32 MORE_OVERRIDE_SAS_SPEED = 1u << 3;
inline constexpr u32 MORE_CFG_TRANSPORT_METHOD = 1u << 4;
inline constexpr u32 MORE_INITIATOR_PASS_THROUGH = 1u << 6;  // with all connectors HBA
inline constexpr u32 MORE_FORCED_QNR = 1u << 7;
}  // namespace lnv

static_assert(lnv::error_log.size == lnv::ERROR_LOG_ENTRIES * lnv::ERROR_LOG_ENTRY_SIZE);
static_assert(lnv::config_sigs.size == lnv::CONFIG_SIG_COUNT * 4);
static_assert(lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT == 1464);
static_assert(lnv::phy_map.offset ==
              lnv::last_lockup_context.offset + lnv::last_lockup_context.size);
static_assert(lnv::rvl_crash_dump_lockup.offset + lnv::rvl_crash_dump_lockup.size ==
              lnv::ctrlr_mode.offset);
static_assert(lnv::io_log_physical_entries.offset + 4 == lnv::default_marker.offset);
static_assert(lnv::last_save_counter.offset > lnv::default_marker.offset &&
              lnv::last_save_counter.offset + lnv::last_save_counter.size <=
                  lnv::image_checksum.offset);

// ---- field access on the working image
// -----------------------------------------------------------
inline u8* lnv_at(lnv_field f) { return local_nvram_contents + f.offset; }
inline std::span<u8> lnv_bytes(lnv_field f) { return {local_nvram_contents + f.offset, f.size}; }
inline u8 lnv_get8(lnv_field f) { return local_nvram_contents[f.offset]; }
inline void lnv_set8(lnv_field f, u8 v) {
  mrv_guard g;
  local_nvram_contents[f.offset] = v;
}
inline u16 lnv_get16(lnv_field f) { return nv_le16(lnv_at(f)); }
inline void lnv_set16(lnv_field f, u32 v) {
  mrv_guard g;
  nv_put_le16(lnv_at(f), v);
}
inline u32 lnv_get32(lnv_field f) { return nv_le32(lnv_at(f)); }
inline void lnv_set32(lnv_field f, u32 v) {
  mrv_guard g;
  nv_put_le32(lnv_at(f), v);
}
// Bytes into a field (at most its size from `at` on), under the lock as every change is.
inline void lnv_store(lnv_field f, u32 at, std::span<const u8> bytes) {
  if (at > f.size) return;
  mrv_guard g;
  std::memcpy(lnv_at(f) + at, bytes.data(), std::min<size_t>(bytes.size(), f.size - at));
}
inline void lnv_clear(lnv_field f) {
  mrv_guard g;
  std::memset(lnv_at(f), 0, f.size);
}

// Named fields.
inline u16 lnv_version_major() { return lnv_get16(lnv::version_major); }
inline u16 lnv_version_minor() { return lnv_get16(lnv::version_minor); }
inline u8 lnv_nvram_flags() { return lnv_get8(lnv::nvram_flags); }
inline void lnv_set_nvram_flags(u8 v) { lnv_set8(lnv::nvram_flags, v); }
inline u8 lnv_misc_flags() { return lnv_get8(lnv::misc_flags); }
inline u32 lnv_more_nvram_flags() { return lnv_get32(lnv::more_nvram_flags); }
inline void lnv_set_more_nvram_flags(u32 v) { lnv_set32(lnv::more_nvram_flags, v); }
inline u8 lnv_tdp_level() { return lnv_get8(lnv::tdp_level); }
inline u32 lnv_global_config_sig() { return lnv_get32(lnv::global_config_sig); }
inline void lnv_set_global_config_sig(u32 v) { lnv_set32(lnv::global_config_sig, v); }
inline u32 lnv_last_save_counter() { return lnv_get32(lnv::last_save_counter); }
inline void lnv_set_last_save_counter(u32 v) { lnv_set32(lnv::last_save_counter, v); }
// Per-unit signatures; an index past the 64 units reads 0 and is not stored.
inline u32 lnv_config_sig(u32 unit) {
  return unit < lnv::CONFIG_SIG_COUNT ? nv_le32(lnv_at(lnv::config_sigs) + unit * 4) : 0;
}
inline void lnv_set_config_sig(u32 unit, u32 v) {
  if (unit >= lnv::CONFIG_SIG_COUNT) return;
  mrv_guard g;
  nv_put_le32(lnv_at(lnv::config_sigs) + unit * 4, v);
}
inline u16 lnv_incarnation_number() { return lnv_get16(lnv::incarnation_number); }
inline void lnv_set_incarnation_number(u32 v) { lnv_set16(lnv::incarnation_number, v); }
inline u8* lnv_primary_boot_unit_id() { return lnv_at(lnv::primary_boot_unit_id); }
inline u8* lnv_secondary_boot_unit_id() { return lnv_at(lnv::secondary_boot_unit_id); }
inline u32 lnv_service_flags() { return lnv_get32(lnv::service_flags); }
inline void lnv_set_service_flags(u32 v) { lnv_set32(lnv::service_flags, v); }
inline u8 lnv_bridge_revision() { return lnv_get8(lnv::bridge_revision); }
inline u8* lnv_access_id() { return lnv_at(lnv::access_id); }
inline u8* lnv_host_serial_number() { return lnv_at(lnv::host_serial_number); }
// Earlier host serial numbers, newest first; null past the third.
inline u8* lnv_old_host_serial_number(u32 i) {
  return i < lnv::OLD_HOST_SERIAL_COUNT
             ? lnv_at(lnv::old_host_serial_numbers) + i * lnv::HOST_SERIAL_SIZE
             : nullptr;
}
inline u8 lnv_pci_slot() { return lnv_at(lnv::pci)[0]; }
inline u8 lnv_pci_bus() { return lnv_at(lnv::pci)[1]; }
inline u8 lnv_pci_device() { return lnv_at(lnv::pci)[2]; }
inline u8 lnv_pci_function() { return lnv_at(lnv::pci)[3]; }
inline u32 lnv_pci_word() { return lnv_get32(lnv::pci); }  // as the logs print it
inline u32 lnv_ovk_addr_l() { return lnv_get32(lnv::ovk_addr_l); }
inline u32 lnv_ovk_addr_h() { return lnv_get32(lnv::ovk_addr_h); }
inline void lnv_set_ovk_addr(u32 lo, u32 hi) {
  lnv_set32(lnv::ovk_addr_l, lo);
  lnv_set32(lnv::ovk_addr_h, hi);
}
inline u32 lnv_vrkd_addr_l() { return lnv_get32(lnv::vrkd_addr_l); }
inline u32 lnv_vrkd_addr_h() { return lnv_get32(lnv::vrkd_addr_h); }
inline void lnv_set_vrkd_addr(u32 lo, u32 hi) {
  lnv_set32(lnv::vrkd_addr_l, lo);
  lnv_set32(lnv::vrkd_addr_h, hi);
}
// Lockup log entry i (12 bytes); null past the 16th.
inline u8* lnv_error_log_entry(u32 i) {
  return i < lnv::ERROR_LOG_ENTRIES ? lnv_at(lnv::error_log) + i * lnv::ERROR_LOG_ENTRY_SIZE
                                    : nullptr;
}
inline u8* lnv_last_lockup_context() { return lnv_at(lnv::last_lockup_context); }
inline u8 lnv_last_lockup_code() {
  return local_nvram_contents[lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT];
}
inline void lnv_set_last_lockup_code(u8 v) {
  mrv_guard g;
  local_nvram_contents[lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT] = v;
}
inline u8 lnv_phy_map_enable() { return lnv_at(lnv::phy_map)[0]; }
inline u32 lnv_phy_map_disable_map() { return nv_le32(lnv_at(lnv::phy_map) + 1); }
inline void lnv_set_phy_map(u8 enable, u32 disable_map) {
  mrv_guard g;
  lnv_at(lnv::phy_map)[0] = enable;
  nv_put_le32(lnv_at(lnv::phy_map) + 1, disable_map);
}
inline u8 lnv_bandwidth_flags() { return lnv_at(lnv::bandwidth)[0]; }
inline u8* lnv_bandwidth() { return lnv_at(lnv::bandwidth); }
inline u32 lnv_power_mode() { return lnv_get32(lnv::power_mode); }
inline u8* lnv_power_mode_record() { return lnv_at(lnv::power_mode); }
inline void lnv_set_power_mode(u32 v) { lnv_set32(lnv::power_mode, v); }
inline u8* lnv_sas_phy_settings() { return lnv_at(lnv::sas_phy_settings); }
// Connector c's mode (16 connectors); 0 past the last, and not stored.
inline u8 lnv_connector_mode(u32 c) { return c < 16 ? lnv_at(lnv::connector_mode)[c] : 0; }
inline void lnv_set_connector_mode(u32 c, u8 mode) {
  if (c >= 16) return;
  mrv_guard g;
  lnv_at(lnv::connector_mode)[c] = mode;
}
inline u8* lnv_ctrlr_mode_record() { return lnv_at(lnv::ctrlr_mode); }
inline u32 lnv_io_log_flags() { return lnv_get32(lnv::io_log_flags); }
inline u32 lnv_io_log_logical_entries() { return lnv_get32(lnv::io_log_logical_entries); }
inline u32 lnv_io_log_physical_entries() { return lnv_get32(lnv::io_log_physical_entries); }
inline void lnv_set_io_log_params(u32 flags, u32 logical, u32 physical) {
  lnv_set32(lnv::io_log_flags, flags);
  lnv_set32(lnv::io_log_logical_entries, logical);
  lnv_set32(lnv::io_log_physical_entries, physical);
}

// Named flag bits.
inline bool lnv_flag(lnv_field f, u32 bit) {
  return (f.size == 4 ? lnv_get32(f) : lnv_get8(f)) & bit;
}
inline void lnv_set_flag(lnv_field f, u32 bit, bool on) {
  mrv_guard g;
  if (f.size == 4)
    lnv_set32(f, on ? lnv_get32(f) | bit : lnv_get32(f) & ~bit);
  else
    lnv_set8(f, static_cast<u8>(on ? lnv_get8(f) | bit : lnv_get8(f) & ~bit));
}
inline bool lnv_expose_drives_bit() { return lnv_flag(lnv::nvram_flags, lnv::NVF_EXPOSE_DRIVES); }
inline bool lnv_data_preservation_forbidden() {
  return lnv_flag(lnv::nvram_flags, lnv::NVF_DATA_PRESERVATION_FORBID);
}
inline bool lnv_pl_ssp_initiator_config() {
  return lnv_flag(lnv::misc_flags, lnv::MISC_PL_SSP_INITIATOR_CONFIG);
}
inline bool lnv_override_sas_speed() {
  return lnv_flag(lnv::more_nvram_flags, lnv::MORE_OVERRIDE_SAS_SPEED);
}
inline bool lnv_cfg_transport_method() {
  return lnv_flag(lnv::more_nvram_flags, lnv::MORE_CFG_TRANSPORT_METHOD);
}
// The FVB flag and the initiator / pass-through mode bit (reduced event mode together with all
// connectors HBA), which the board layer reads through nvram_board (board/board_neighbours.h).
bool lnv_fvb();
bool lnv_initiator_pass_through();
inline void lnv_set_initiator_pass_through(bool on) {
  lnv_set_flag(lnv::more_nvram_flags, lnv::MORE_INITIATOR_PASS_THROUGH, on);
}
inline bool lnv_forced_qnr_mode() { return lnv_flag(lnv::more_nvram_flags, lnv::MORE_FORCED_QNR); }
