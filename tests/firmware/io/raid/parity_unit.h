// A parity unit configuration for the tests of the parity operations.
#pragma once

#include <vector>

#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"

namespace {

// A parity unit of `groups` groups of `dpg` members (drives 0 ..), one parity strip a group row.
std::vector<u8> parity_unit(u32 dpg, u16 strip, u32 groups = 1) {
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  ld[LD_DATA_DISTRIBUTION_MODE] = groups > 1 ? 7 : 2;
  ld[LD_FAULT_TOLERANCE_MODE] = FT_RAID5;
  ld[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(dpg * groups);
  ld[LD_PRIMARY_DRIVE_COUNT] = static_cast<u8>(dpg - 1);
  ld[LD_NUM_PARITY_GROUPS] = static_cast<u8>(groups);
  ld[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(dpg);
  ld[LD_PARITY_DRIVE_COUNT] = 1;
  for (u32 m = 0; m < dpg * groups; ++m) ld[LD_DRIVE_MAP + m] = static_cast<u8>(m);
  for (u32 i = 0; i < 256; ++i) ld[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(ld.data() + LD_DISTRIBUTION_FACTOR, strip);
  zbytes::put_le32(ld.data() + LD_BLOCKS_PER_ROW, (dpg - 1) * strip);
  zbytes::put_le64(ld.data() + LD_OFFSET_TO_DATA, 2048);
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, 1u << 20);
  return ld;
}

}  // namespace
