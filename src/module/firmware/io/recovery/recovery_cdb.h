// The READ, WRITE and VERIFY commands (10 and 16) that recovery retries, remaps and reads again,
// and the block range the request carries for them.
#pragma once

#include "firmware/runtime/physical_request.h"
#include "hw/scsi.h"
#include "kernel/types.h"

constexpr bool cdb_is_read(u8 op) { return op == hw::SCSI_READ_10 || op == hw::SCSI_READ_16; }
constexpr bool cdb_is_write(u8 op) { return op == hw::SCSI_WRITE_10 || op == hw::SCSI_WRITE_16; }
constexpr bool cdb_is_verify(u8 op) { return op == hw::SCSI_VERIFY_10 || op == hw::SCSI_VERIFY_16; }

struct cdb_range {
  u64 first = 0;
  u64 count = 0;
};

// The first block and the block count of a READ, WRITE or VERIFY (10 or 16), as the request
// carries them; empty for other commands.
inline cdb_range cdb_block_range(const physical_request* r) {
  const u8 op = r->cdb[0];
  if (!cdb_is_read(op) && !cdb_is_write(op) && !cdb_is_verify(op)) return {};
  return {r->block, r->block_count};
}
