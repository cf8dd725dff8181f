// Marking a block bad on purpose: the drive is told the block is uncorrectable (WRITE LONG with
// WR_UNCOR), or its long sector is read, damaged and written back, and a read of the block must
// then fail; a remap's marking also enters the block in the media-error log as known bad.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/media_remap_io.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"

namespace {

constexpr const char* WHO = "mark_bad_permanently";
constexpr u8 PAL_DEV_SAS_0 = 0;  // physical-layer types 0 and 2 are SAS devices
constexpr u8 EXT_INQ_WR_UNCOR = 0x08;
constexpr u8 EXT_INQ_COR_DIS = 0x04;
constexpr u8 WR_UNCOR = 0x40;
constexpr u8 COR_DIS = 0x80;
constexpr u32 SATA_LONG_SECTOR_BYTES = 520;
constexpr u32 LONG_BUFFER_BYTES = 1024;
constexpr u32 MARK_TRIES = 2;
constexpr u8 REMAP_SPAN = 255;
constexpr u16 REMAP_START = 64;
constexpr u32 VERIFY_REQUEST_TYPE = 0x100000;
constexpr u8 MEDIA_FLAGS_MARKED = MEDIA_ERROR_INFO_VALID | MEDIA_ERROR_UNFIXABLE |
                                  MEDIA_ERROR_KNOWN_BAD | MEDIA_ERROR_MARKED;  // 0x3C
static_assert(MEDIA_FLAGS_MARKED == 0x3C);
constexpr u8 REMAPPABLE_ASCS[] = {0x03, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17, 0x18};

bool remappable(u8 asc) {
  for (u8 a : REMAPPABLE_ASCS)
    if (a == asc) return true;
  return false;
}

struct mark_target {
  u32 drive;
  u64 block;
  bool sata;
  bool wr_uncor;  // the drive can be told the block is uncorrectable
  bool cor_dis;   // ... with correction disabled too
  u64 drive_blocks;
  logical_request* request;
  u8* buffer;
};

// WRITE LONG of `length` bytes from the buffer with the given CDB byte-1 bits.
remap_answer write_long(const mark_target& t, u8 bits, u32 length) {
  if (t.block + 1 <= hw::SCSI_CDB10_LBA_END)
    return remap_command(t.drive, t.request, hw::SCSI_WRITE_LONG_10, bits, t.buffer, length,
                         t.block);
  return remap_command(t.drive, t.request, hw::SCSI_SERVICE_ACTION_OUT_16,
                       static_cast<u8>(hw::SCSI_SAO_WRITE_LONG_16 | bits), t.buffer, length,
                       t.block);
}

// The drive is told the block is uncorrectable. SATA drives get the 520-byte pattern (their
// translation sends it as an uncorrectable write).
bool write_uncorrectable(const mark_target& t) {
  u32 length = 0;
  if (t.sata) {
    for (u32 i = 0; i < SATA_LONG_SECTOR_BYTES; ++i) t.buffer[i] = static_cast<u8>(i);
    length = SATA_LONG_SECTOR_BYTES;
  }
  const u8 bits = static_cast<u8>(WR_UNCOR | (t.cor_dis ? COR_DIS : 0));
  const remap_answer a = write_long(t, bits, length);
  if (a.good()) return true;
  if (t.sata) return false;
  const bool invalid_field =
      a.check_condition_key(hw::SK_ILLEGAL_REQUEST) && a.asc == hw::ASC_INVALID_FIELD_IN_CDB;
  if (!t.cor_dis && !invalid_field) return false;
  return write_long(t, WR_UNCOR, 0).good();
}

enum class long_path { written, failed, use_wr_uncor };

// The long sector is read (its true length learnt from the drive), bytes [start, start + span)
// inverted and the sector written back.
long_path damage_long_sector(const mark_target& t, u8 span, u16 start) {
  u32 length = LONG_BUFFER_BYTES;
  bool read = false;
  for (u32 attempt = 0; attempt < REMAP_IO_ATTEMPTS && !read; ++attempt) {
    std::memset(t.buffer, 0, LONG_BUFFER_BYTES);
    const remap_answer a =
        remap_command(t.drive, t.request, hw::SCSI_READ_LONG_10, 0, t.buffer, length, t.block);
    if (a.good()) {
      read = true;
    } else if (a.check_condition_key(hw::SK_ILLEGAL_REQUEST) && a.ili &&
               a.asc == hw::ASC_INVALID_FIELD_IN_CDB) {
      // The information field says how much the asked length was too long (a negative
      // difference, too short, does not fit the buffer).
      if (!a.info_valid || a.info == 0 || a.info >= LONG_BUFFER_BYTES) return long_path::failed;
      length = LONG_BUFFER_BYTES - static_cast<u32>(a.info);
    } else if (a.check_condition_key(hw::SK_ILLEGAL_REQUEST)) {
      return long_path::use_wr_uncor;
    } else if (a.check_condition_key(hw::SK_MEDIUM_ERROR) && remappable(a.asc)) {
      read = true;  // the sector's bytes came back as far as the drive could read them
    } else {
      return long_path::failed;
    }
  }
  if (!read) return long_path::failed;
  for (u32 i = start; i < u32{start} + span && i < length; ++i)
    t.buffer[i] = static_cast<u8>(~t.buffer[i]);
  const u8 bits = t.wr_uncor ? WR_UNCOR : 0;
  for (u32 attempt = 0; attempt < REMAP_IO_ATTEMPTS; ++attempt) {
    const remap_answer w =
        t.block + 1 <= hw::SCSI_CDB10_LBA_END
            ? remap_command(t.drive, t.request, hw::SCSI_WRITE_LONG_10, bits, t.buffer, length,
                            t.block)
            : remap_command(t.drive, t.request, hw::SCSI_SERVICE_ACTION_OUT_16,
                            hw::SCSI_SAO_WRITE_LONG_16, t.buffer, length, t.block);
    if (w.good()) return long_path::written;
  }
  return long_path::failed;
}

// The read that must fail now: 0 when it failed, 4 when the block still reads.
u8 verify_unreadable(const mark_target& t) {
  logical_request* l = t.request;
  l->request_type = VERIFY_REQUEST_TYPE;
  const bool wide = t.block + 1 > hw::SCSI_CDB10_LBA_END;
  const remap_answer a =
      remap_command(t.drive, l, wide ? hw::SCSI_READ_16 : hw::SCSI_READ_10, ICB_KEEP_REQUEST_TYPE,
                    t.buffer, REMAP_SECTOR_BYTES, t.block);
  l->request_type = 0;
  if (a.good()) {
    sob_error("%s: D%03u LBA %llX marked bad but didn't return error after read-verify\n", WHO,
              t.drive, static_cast<unsigned long long>(t.block));
    return MARK_BAD_FAILED;
  }
  if (a.iop_error == IOP_ERR_CHECK && a.info_valid && a.info != t.block)
    UART_Print(0, "%s: D%03u reported wrong URE LBA, marked=0x%llX info=0x%llX!\n", WHO, t.drive,
               static_cast<unsigned long long>(t.block), static_cast<unsigned long long>(a.info));
  else if (!a.info_valid)
    UART_Print(0, "%s: No INFO data from D%03u when reading known URE block!\n", WHO, t.drive);
  return MARK_BAD_DONE;
}

}  // namespace

u8 mark_bad_permanently(u32 drive, u64 block, u8 span, u16 start, logical_request* request,
                        u8* buffer) {
  const drive_parms* d = drive_record(drive);
  const pal_device_info* e = pal_entry(drive);
  if (!d || !e || !request || !buffer) return MARK_BAD_FAILED;
  const u8 type = e->DeviceType;
  if (type != PAL_DEV_SAS_0 && type != PAL_DEV_SATA && type != PAL_DEV_SAS) return MARK_BAD_FAILED;
  if (bkgnd_pal.known_bad_block(drive, block)) return MARK_BAD_DONE;

  UART_Print(0, "%s: D%03u bad_block=0x%llX...\n", WHO, drive,
             static_cast<unsigned long long>(block));
  diag_io.mp_add(drive, MP_MARKED_BAD_BLOCKS, 1);
  const bool remapping = span == 0;
  if (remapping) {
    span = REMAP_SPAN;
    start = REMAP_START;
  }
  mark_target t{};
  t.drive = drive;
  t.block = block;
  t.sata = type == PAL_DEV_SATA;
  t.wr_uncor = t.sata || (d->ext_inq_support_flags & EXT_INQ_WR_UNCOR);
  t.cor_dis = t.sata || ((d->ext_inq_support_flags & (EXT_INQ_WR_UNCOR | EXT_INQ_COR_DIS)) ==
                         (EXT_INQ_WR_UNCOR | EXT_INQ_COR_DIS));
  t.drive_blocks = d->blocks;
  t.request = request;
  t.buffer = buffer;

  u8 result = MARK_BAD_FAILED;
  for (u32 attempt = 0; attempt < MARK_TRIES; ++attempt) {
    bool verify = remapping || t.wr_uncor;
    bool written = t.wr_uncor && write_uncorrectable(t);
    if (!written && t.drive_blocks <= hw::SCSI_CDB10_LBA_END) {
      switch (damage_long_sector(t, span, start)) {
        case long_path::written:
          written = true;
          break;
        case long_path::use_wr_uncor:
          written = write_long(t, WR_UNCOR, 0).good();
          verify = true;
          break;
        case long_path::failed:
          break;
      }
    }
    if (!written) {
      sob_error("%s: attempts to mark D%03u LBA %llX bad failed\n", WHO, drive,
                static_cast<unsigned long long>(block));
      result = MARK_BAD_FAILED;
      break;
    }
    if (!verify) {
      result = MARK_BAD_DONE;
      break;
    }
    result = verify_unreadable(t);
    if (result == MARK_BAD_DONE) break;
  }
  if (result == MARK_BAD_DONE && remapping)
    bkgnd_pal.log_bad_block(drive, block, block, 1, MEDIA_FLAGS_MARKED);
  return result;
}

u8 mark_ure(u32 drive, u64 block) {
  const drive_parms* d = drive_record(drive);
  if (!d || !d->drive_present) return MARK_BAD_FAILED;
  mem_block_desc* desc = nullptr;
  auto* buffer =
      static_cast<u8*>(XRRAM_Alloc_No_Wait(LONG_BUFFER_BYTES / XRRAM_SECTOR_SIZE, &desc, 1));
  if (!buffer) return MARK_BAD_FAILED;
  const bool pause = current_task_id() != TASK_BKGND;
  if (pause) bkgnd_pal.background_suspend();
  logical_request* l = alloc_logical_request();
  const u8 result =
      l ? mark_bad_permanently(drive, block, REMAP_SPAN, 0, l, buffer) : MARK_BAD_FAILED;
  if (l) free_logical_request(l);
  XRRAM_Free(desc);
  if (pause) bkgnd_pal.background_resume();
  return result;
}
