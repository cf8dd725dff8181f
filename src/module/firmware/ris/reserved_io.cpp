// Reserved-area reads and writes through internal commands.
#include "firmware/ris/reserved_io.h"

#include <atomic>

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/io_sense.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"

namespace {

bool drive_still_present(u32 device) {
  const drive_parms* d = drive_record(device);
  return d && d->drive_present;
}

// Builds the block for one transfer at `sector` of the device's reserved area. A drive without a
// record or with an area that does not fit gets no command.
bool build(internal_command_block* b, u32 device, u32 sector, u32 length, void* buffer,
           physical_request* physical, logical_request* logical, u8 parameter, bool write) {
  const drive_parms* d = drive_record(device);
  if (!d || !buffer || !physical || !logical) return false;
  const u64 lba = d->metadata_start + sector;
  // On a drive smaller than the area (its metadata start stays 0) a place may lie past the end.
  const u64 sectors = (u64{length} + RESERVED_SECTOR_SIZE - 1) / RESERVED_SECTOR_SIZE;
  if (lba + sectors > d->blocks) return false;
  *b = {};
  b->opcode = lba < hw::SCSI_CDB10_LBA_END ? (write ? hw::SCSI_WRITE_10 : hw::SCSI_READ_10)
                                           : (write ? hw::SCSI_WRITE_16 : hw::SCSI_READ_16);
  b->device = static_cast<u16>(device);
  b->parameter = parameter;
  b->buffer = buffer;
  b->lba = lba;
  b->length = length;
  b->logical = logical;
  b->physical = physical;
  return true;
}

u8 submit(internal_command_block* b) {
  std::atomic_ref<u32>(b->logical->physical_count).store(1);
  return internal_command(b);
}

// A failed attempt is worth repeating unless the drive did not answer, reported the medium bad,
// or left.
bool worth_retrying(u8 status, const physical_request* p, u32 device, bool read) {
  if (status <= 3) return false;
  if (p->iop_error == IOP_ERR_NOT_ANSWERING) return false;
  if (read && p->iop_error == IOP_ERR_CHECK) {
    u8 key = 0, asc = 0, ascq = 0, valid = 0;
    u64 info = 0;
    get_sense_info(p, &key, &asc, &ascq, &valid, &info);
    if (key == hw::SK_MEDIUM_ERROR) return false;
  }
  return drive_still_present(device);
}

// A waiting command, repeated while worth it, at most METADATA_ATTEMPTS_MAX times.
u8 submit_with_attempts(internal_command_block* b, u32 device, bool read) {
  const u32 length = b->length;
  b->wait = 1;
  u8 status = DRIVER_STATUS_FAILED;
  for (u32 attempt = 0; attempt < METADATA_ATTEMPTS_MAX; ++attempt) {
    b->length = length;  // a pass may shorten it
    status = submit(b);
    if (!worth_retrying(status, b->physical, device, read)) break;
  }
  return status;
}

}  // namespace

u8 metadata_read(u32 device, u32 sector, u32 length, void* buffer, physical_request* physical,
                 logical_request* logical, u8 parameter, u8 wait) {
  internal_command_block b;
  if (!build(&b, device, sector, length, buffer, physical, logical, parameter, false))
    return DRIVER_STATUS_FAILED;
  if (!wait) return submit(&b);
  return submit_with_attempts(&b, device, true);
}

u8 metadata_read_wait(u32 device, u32 sector, u32 length, void* buffer, physical_request* physical,
                      logical_request* logical, u8 parameter) {
  return metadata_read(device, sector, length, buffer, physical, logical, parameter, 1);
}

u8 metadata_read_no_wait(u32 device, u32 sector, u32 length, void* buffer,
                         physical_request* physical, logical_request* logical, u8 parameter) {
  return metadata_read(device, sector, length, buffer, physical, logical, parameter, 0);
}

u8 metadata_write(u32 device, u32 sector, u32 length, void* buffer, physical_request* physical,
                  logical_request* logical, u8 parameter) {
  if (!is_device_raid_mode(device)) {
    UART_Print(0, "RIS write requested to drive with HBA-only access (D%03u, offset %u)\n", device,
               sector);
    return 0;
  }
  internal_command_block b;
  if (!build(&b, device, sector, length, buffer, physical, logical, parameter, true))
    return DRIVER_STATUS_FAILED;
  return submit_with_attempts(&b, device, false);
}

u8 metadata_write_no_wait(u32 device, u32 sector, u32 second_length, void* second_buffer,
                          u32 length, void* buffer, physical_request* physical,
                          logical_request* logical, u8 parameter) {
  internal_command_block b;
  if (!build(&b, device, sector, length, buffer, physical, logical, parameter, true))
    return DRIVER_STATUS_FAILED;
  if (second_length) {
    b.second_buffer = second_buffer;
    b.second_length = second_length;
    b.parameter = static_cast<u8>(b.parameter | METADATA_SECOND_BUFFER);
  }
  b.wait = 0;
  return internal_command(&b);
}
