// The unit layout map reply (BMIC 0xC8) and its console print.
#include "firmware/io/layout_map.h"

#include <cstring>

#include "firmware/io/raid/parity_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 LOGICAL_BLOCK_BYTES = 512;

struct level_shape {
  u32 data;    // disks per row
  u32 parity;  // disks per row
  u32 rows;
  u32 maps;
  bool rotates;  // entries follow the parity layout of each rotation step
};

// The header values of a level; false for a level without a layout.
bool shape_of(ris_ld_cview ld, level_shape* s) {
  const u32 p = ld.get<ris_ld::primary_drive_count>();
  const u32 q = ld.get<ris_ld::parity_drive_count>();
  const u32 dpg = ld.get<ris_ld::drives_per_parity_group>();
  switch (ld.get<ris_ld::fault_tolerance_mode>()) {
    case RIS_FT_RAID0:
      *s = {p, 0, 1, 1, false};
      return true;
    case RIS_FT_RAID4:
      *s = {p, q, 1, 1, true};
      return true;
    case RIS_FT_RAID1:
      *s = {p, 0, 1, 2, false};
      return true;
    case RIS_FT_RAID5:
    case RIS_FT_RAID6:
      *s = {p, q, dpg, ld.get<ris_ld::num_parity_groups>(), true};
      return true;
    case RIS_FT_RAID51:
      *s = {p, 1, p + 1, 2, true};
      return true;
    case RIS_FT_NWAY:
      *s = {p, 0, 1, ld.get<ris_ld::raid1>(), false};
      return true;
    default:
      return false;
  }
}

// The low half of the device handle of the drive serving a member position.
u32 handle_of(ris_ld_cview ld, u32 position) {
  const u8 member = ld.get<ris_ld::drive_map>(position);
  const u8 spare = ld.get<ris_ld::spare_map>(member);
  const u8 drive = spare < RIS_DRIVES ? spare : member;
  u64 handle = 0;
  (void)PAL_API_GetDeviceHandle(drive, &handle);
  return static_cast<u32>(handle);
}

u8* zero_reply(u32* length) {
  auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, layout_map::HEADER_SIZE));
  if (b) std::memset(b, 0, layout_map::HEADER_SIZE);
  *length = layout_map::HEADER_SIZE;
  return b;
}

}  // namespace

u8* build_raid_layout_map(u32 unit, u32* length) {
  const u8* cfg = ris_current() && unit < RIS_UNITS ? get_logical_data(unit) : nullptr;
  if (!cfg) return zero_reply(length);
  const ris_ld_cview ld{cfg};
  if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) return zero_reply(length);
  level_shape s{};
  if (!shape_of(ld, &s)) {
    UART_Print(0, "FAILED: CISS get_raid_layout_map unsupported fault tolerance mode (%d)\n",
               ld.get<ris_ld::fault_tolerance_mode>());
    return zero_reply(length);
  }
  const u32 members = ris_members(ld);
  const u32 per_row = s.data + s.parity;
  // A parity map covers one group of positions; the other maps cover per_row positions each.
  const u32 group = s.rotates ? (ld.get<ris_ld::drives_per_parity_group>()
                                     ? ld.get<ris_ld::drives_per_parity_group>()
                                     : members)
                              : per_row;
  // The record comes from the drives: a layout that names positions past its own drive map
  // answers as a unit without one.
  if (per_row == 0 || s.maps == 0 || s.rows == 0 || s.maps * group > members ||
      (s.rotates && per_row > group)) {
    UART_Print(0, "FAILED: CISS get_raid_layout_map unit %u layout does not fit its members\n",
               unit);
    return zero_reply(length);
  }
  const u32 entries = s.maps * s.rows * per_row;
  const u32 size = layout_map::HEADER_SIZE + entries * layout_map::ENTRY_SIZE;
  auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, size));
  if (!b) return nullptr;
  std::memset(b, 0, size);
  zbytes::put_le32(b + layout_map::STRUCT_SIZE, size);
  zbytes::put_le32(b + layout_map::LOGICAL_BLOCK_SIZE, LOGICAL_BLOCK_BYTES);
  zbytes::put_le64(b + layout_map::LOGICAL_BLOCK_COUNT, ld.get<ris_ld::blocks_on_volume>());
  b[layout_map::PHYSICAL_BLOCK_SHIFT] = ld.get<ris_ld::blk_size_shift_factor>();
  const u8 shift = ld.get<ris_ld::parity_shift_factor>();
  b[layout_map::PHYSICAL_ROTATION_SHIFT] = shift;
  zbytes::put_le16(b + layout_map::STRIP_SIZE, ld.get<ris_ld::distribution_factor>());
  zbytes::put_le64(b + layout_map::DISK_STARTING_BLOCK, ld.get<ris_ld::offset_to_data>());
  zbytes::put_le64(b + layout_map::DISK_BLOCK_COUNT, ld.get<ris_ld::blocks_per_drive>());
  zbytes::put_le16(b + layout_map::DATA_DISKS_PER_ROW, static_cast<u16>(s.data));
  zbytes::put_le16(b + layout_map::PARITY_DISKS_PER_ROW, static_cast<u16>(s.parity));
  zbytes::put_le16(b + layout_map::ROW_COUNT, static_cast<u16>(s.rows));
  zbytes::put_le16(b + layout_map::MAP_COUNT, static_cast<u16>(s.maps));
  const u16 flags = (ld.get<ris_ld::unit_encryption_flags>() & layout_map::FLAG_ENCRYPTED)
                        ? layout_map::FLAG_ENCRYPTED
                        : 0;
  zbytes::put_le16(b + layout_map::FLAGS, flags);
  u8* e = b + layout_map::HEADER_SIZE;
  auto put = [&](u32 position) {
    zbytes::put_le32(e, position < members ? handle_of(ld, position) : 0);
    e += layout_map::ENTRY_SIZE;
  };
  for (u32 g = 0; g < s.maps; ++g) {
    for (u32 j = 0; j < s.rows; ++j) {
      if (!s.rotates) {
        for (u32 k = 0; k < per_row; ++k) put(g * per_row + k);
        continue;
      }
      // Row j is rotation step j, which covers 2^shift physical rows.
      const u32 P = get_parity_drive_index(cfg, static_cast<u64>(j) << shift);
      for (u32 k = 0; k < s.data; ++k) put(g * group + data_drive_index(cfg, k, P));
      for (u32 k = 0; k < s.parity; ++k) put(g * group + next_parity_drive_index(cfg, P, k));
    }
  }
  *length = size;
  return b;
}

void print_layout_info(const u8* map, u32 length) {
  if (!map || length < layout_map::HEADER_SIZE) return;
  UART_Print(0, "RAID Layout Map\n");
  UART_Print(0, "  struct size          = %u\n", zbytes::le32(map + layout_map::STRUCT_SIZE));
  UART_Print(0, "  logical block size   = %u\n",
             zbytes::le32(map + layout_map::LOGICAL_BLOCK_SIZE));
  UART_Print(0, "  logical block count  = 0x%llX\n",
             static_cast<unsigned long long>(zbytes::le64(map + layout_map::LOGICAL_BLOCK_COUNT)));
  UART_Print(0, "  physical block shift = %u\n", map[layout_map::PHYSICAL_BLOCK_SHIFT]);
  UART_Print(0, "  rotation shift       = %u\n", map[layout_map::PHYSICAL_ROTATION_SHIFT]);
  UART_Print(0, "  strip size           = %u\n", zbytes::le16(map + layout_map::STRIP_SIZE));
  UART_Print(0, "  disk starting block  = 0x%llX\n",
             static_cast<unsigned long long>(zbytes::le64(map + layout_map::DISK_STARTING_BLOCK)));
  UART_Print(0, "  disk block count     = 0x%llX\n",
             static_cast<unsigned long long>(zbytes::le64(map + layout_map::DISK_BLOCK_COUNT)));
  const u32 data = zbytes::le16(map + layout_map::DATA_DISKS_PER_ROW);
  const u32 parity = zbytes::le16(map + layout_map::PARITY_DISKS_PER_ROW);
  const u32 rows = zbytes::le16(map + layout_map::ROW_COUNT);
  const u32 maps = zbytes::le16(map + layout_map::MAP_COUNT);
  UART_Print(0, "  data disks per row   = %u\n", data);
  UART_Print(0, "  parity disks per row = %u\n", parity);
  UART_Print(0, "  row count            = %u\n", rows);
  UART_Print(0, "  map count            = %u\n", maps);
  UART_Print(0, "  flags                = 0x%X\n", zbytes::le16(map + layout_map::FLAGS));
  const u8* e = map + layout_map::HEADER_SIZE;
  const u8* end = map + length;
  for (u32 g = 0; g < maps; ++g) {
    for (u32 j = 0; j < rows; ++j) {
      UART_Print(0, "  map %u row %u: ", g, j);
      for (u32 k = 0; k < data + parity && e + layout_map::ENTRY_SIZE <= end;
           ++k, e += layout_map::ENTRY_SIZE)
        UART_Print(0, k < data ? "0x%x(D) " : "0x%x(P) ", zbytes::le32(e));
      UART_Print(0, "\n");
    }
  }
}
