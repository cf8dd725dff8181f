// SMBIOS tables of the emulated server: a 32-bit entry point ("_SM_" / "_DMI_") and a structure
// table with the BIOS and system records and the OEM records that locate the host memory
// reserved for the controller: type 219 (platform capabilities; byte 16 bit 3 = the platform
// supports the cache module) and type 229 (a 20-byte head, then 16-byte entries: 4-character
// signature, u64 physical location, u32 size in bytes, or in KiB with bit 31 set).
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace emu {

inline constexpr u8 SMBIOS_TYPE_OEM_CAPS = 219;
inline constexpr u8 SMBIOS_TYPE_OEM_REGIONS = 229;
inline constexpr unsigned SMBIOS_OEM_CAPS_LENGTH = 20;
inline constexpr unsigned SMBIOS_REGIONS_HEAD = 20;
inline constexpr unsigned SMBIOS_REGION_ENTRY = 16;
inline constexpr u8 SMBIOS_CAPS_CACHE_MODULE = 1u << 3;  // byte 16 of type 219
inline constexpr unsigned SMBIOS_ENTRY_POINT_LENGTH = 0x1F;
inline constexpr u32 SMBIOS_SIZE_IN_KIB = 1u << 31;

struct smbios_oem_region {
  std::string signature;  // 4 characters, e.g. "$XFB" (transfer buffer), "$RAC" (cache area)
  u64 phys;
  u64 size_bytes;
  bool size_in_kib;  // store the size in KiB with bit 31 set
};

struct smbios_desc {
  bool present = true;
  std::string bios_vendor = "Emulated Platform Firmware";
  std::string bios_version = "1.00";
  std::string system_maker = "Emulated Systems";
  std::string system_product = "Storage Server";
  bool oem_caps = true;  // a type-219 record
  bool cache_module_supported = false;
  bool oem_regions = true;  // a type-229 record
  std::vector<smbios_oem_region> regions;
  // Further raw structures (formatted part and string set), appended before the end record.
  std::vector<std::vector<u8>> extra;
};

struct smbios_tables {
  std::vector<u8> entry_point;  // SMBIOS_ENTRY_POINT_LENGTH bytes
  std::vector<u8> table;
};

// Builds the tables for a structure table placed at table_phys.
smbios_tables smbios_build(const smbios_desc& d, u32 table_phys);

// Writes the entry point at BIOS-area offset entry_offset (16-byte aligned) and the table at
// table_offset into the 64 KiB BIOS area; false when they do not fit.
bool smbios_install(const smbios_desc& d, u8* bios_area, u32 bios_phys, u32 entry_offset,
                    u32 table_offset);

// Raw record helpers for tests that build odd tables.
std::vector<u8> smbios_record(u8 type, u16 handle, const std::vector<u8>& formatted_tail,
                              const std::vector<std::string>& strings);

}  // namespace emu
