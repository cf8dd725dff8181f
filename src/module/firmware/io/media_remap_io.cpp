// Drive commands of remapping and bad-block marking.
#include "firmware/io/media_remap_io.h"

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"

namespace {

// Sends one drive command at a time, waits for it, and returns its outcome as a remap_answer.
// remap_command does the sending and sense parsing; remap_blocks_io picks the 10- or 16-byte form
// and repeats it while another try may help, and remap_sector_io is the one-sector case.
constexpr u32 XFER_NO_RETRY = 0x4;  // physical transfer flags bit 2
constexpr u8 SENSE_ILI = 0x20;      // fixed sense byte 2

bool present(u32 drive) {
  const drive_parms* d = drive_record(drive);
  return d && d->drive_present;
}

}  // namespace

bool remap_answer::check_condition_key(u8 k) const {
  return iop_error == IOP_ERR_CHECK && key == k;
}

remap_answer remap_command(u32 drive, logical_request* l, u8 opcode, u8 parameter, void* buffer,
                           u32 length, u64 lba) {
  remap_answer a{};
  a.status = DRIVER_STATUS_FAILED;
  if (!l || !drive_index_valid(drive)) return a;
  physical_request* p = get_physical_from_logical(l);
  a.status = ic_wait_command(drive, l, p, opcode, parameter, buffer, length, lba);
  a.iop_error = p->iop_error;
  // Sense fields are filled only for a check condition and stay zero otherwise, which is why
  // check_condition_key tests the error code before the key.
  if (!a.good() && p->iop_error == IOP_ERR_CHECK) {
    u8 valid = 0;
    get_sense_info(p, &a.key, &a.asc, &a.ascq, &valid, &a.info);
    a.info_valid = valid != 0;
    // Bit 7 of sense byte 0 is the valid flag, so 0xF0 counts as 0x70. The length bit has this
    // place only in the fixed formats 0x70 and 0x71.
    const u8 format = p->iop_sense_byte_0 & 0x7F;
    a.ili = (format == 0x70 || format == 0x71) && (p->iop_sense_key & SENSE_ILI);
  }
  a.no_retry = (p->physical_transfer.flags & XFER_NO_RETRY) != 0;
  finished_with_physical(l);
  return a;
}

remap_answer remap_blocks_io(u32 drive, u64 block, u32 blocks, bool write, void* buffer,
                             logical_request* l) {
  const bool wide = block + blocks > hw::SCSI_CDB10_LBA_END;
  const u8 opcode = write ? (wide ? hw::SCSI_WRITE_16 : hw::SCSI_WRITE_10)
                          : (wide ? hw::SCSI_READ_16 : hw::SCSI_READ_10);
  remap_answer a{};
  for (u32 attempt = 0; attempt < REMAP_IO_ATTEMPTS; ++attempt) {
    a = remap_command(drive, l, opcode, 0, buffer, blocks * REMAP_SECTOR_BYTES, block);
    // A medium error ends the tries at once, so that save_block can go on to regeneration.
    if (a.good() || a.no_retry || a.iop_error == IOP_ERR_NOT_ANSWERING || !present(drive) ||
        a.check_condition_key(hw::SK_MEDIUM_ERROR))
      break;
  }
  return a;
}

remap_answer remap_sector_io(u32 drive, u64 block, bool write, void* buffer, logical_request* l) {
  return remap_blocks_io(drive, block, 1, write, buffer, l);
}
