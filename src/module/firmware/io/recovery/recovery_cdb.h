// The READ, WRITE and VERIFY commands (10 and 16) that recovery retries, remaps and reads again,
// and the block range their CDB names.
#pragma once

#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "kernel/types.h"

constexpr bool cdb_is_read(u8 op) { return op == hw::SCSI_READ_10 || op == hw::SCSI_READ_16; }
constexpr bool cdb_is_write(u8 op) { return op == hw::SCSI_WRITE_10 || op == hw::SCSI_WRITE_16; }
constexpr bool cdb_is_verify(u8 op) { return op == hw::SCSI_VERIFY_10 || op == hw::SCSI_VERIFY_16; }

struct cdb_range {
  u64 first = 0;
  u64 count = 0;
};

// The first block and the block count of a READ, WRITE or VERIFY (10 or 16); empty otherwise.
inline cdb_range cdb_block_range(const u8* cdb) {
  const u8 op = cdb[0];
  if (op == hw::SCSI_READ_10 || op == hw::SCSI_WRITE_10 || op == hw::SCSI_VERIFY_10)
    return {zbytes::be32(cdb + 2), zbytes::be16(cdb + 7)};
  if (op == hw::SCSI_READ_16 || op == hw::SCSI_WRITE_16 || op == hw::SCSI_VERIFY_16)
    return {zbytes::be64(cdb + 2), zbytes::be32(cdb + 10)};
  return {};
}
