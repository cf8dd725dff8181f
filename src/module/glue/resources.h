// The driver callback record and the host memory resources: the SMBIOS OEM records that locate
// the memory the platform reserved for the controller, the resource record built from them and
// from the registry, and the services the physical layer asks of the driver.
#pragma once

#include "glue/zorva.h"
#include "interface/glue_entry.h"
#include "interface/resource_info.h"

// The callback record, the resource record's copy and print, and the physical layer's requests
// (register block, interrupt routine, SG mapping) are declared in interface/glue_entry.h.

inline constexpr u8 SMBIOS_TYPE_PLATFORM = 219;   // 0xDB
inline constexpr u8 SMBIOS_TYPE_RESOURCES = 229;  // 0xE5
inline constexpr u32 SMBIOS_229_HEAD = 20;
inline constexpr u32 SMBIOS_229_ENTRY = 16;
inline constexpr u32 SMBIOS_219_COPY = 20;
inline constexpr u32 SMBIOS_SIZE_IN_KIB = 0x80000000u;
inline constexpr u32 XFER_BUFFER_MIN = 0x4000000;  // 64 MiB
inline constexpr u64 XFER_BUFFER_DEFAULT_PHYS = 0x40000000;

void initialize_pal();
void pal_init(void* parent_root, u32 unused);
void pal_get_raid_resource_info();
void pal_get_cache_info();
// Finds the first structure of `type`: 219 copies `length` bytes of it; 229 copies the 16-byte
// entry whose signature matches. 1 found, 0 not.
u8 get_SMBIOS_record(u8 type, const char* signature, u8* buffer, u32 length);
// Walks a structure table already in memory (bounded by its length and string terminators).
u8 smbios_find_in_table(const u8* table, u32 table_len, u8 type, const char* signature, u8* buffer,
                        u32 length);
u64 zorva_smbios_get_raid_resources(const char* signature, u32* size);
u8 zorva_smbios_check_cache_module_support();
void* zorva_map_read_cache(u64 phys, u32 size);
void VPAL_OS_Sleep(u32 ticks);
u32 VPAL_HwInterrupt_stub();
// Unmaps the record's regions and forgets it (module removal, after the runtime is released).
void zorva_release_resources();
