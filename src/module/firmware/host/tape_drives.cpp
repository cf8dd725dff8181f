// Tape drives: the stored identification record (standard INQUIRY, unit serial number page and
// vendor page 0xCC with the status of each fetch) and the BMIC TAPE_INQ reply built from it.
//
// A tape's record is fetched when the device is found and refreshed only while no command is
// outstanding on the device, so the three INQUIRY commands never queue behind host tape
// commands. A busy tape whose record is missing (it was cleared under a racing discovery)
// answers with a fresh fetch rather than stopping the controller.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/host/bmic.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

u8* spl_inq_struct_ptr[32] = {};

namespace {

constexpr u32 SERIAL_PAGE_LENGTH_AT = TAPE_SERIAL_AT + TAPE_STATUS_HEADER + 3;  // 91
constexpr u32 SERIAL_TEXT_AT = SERIAL_PAGE_LENGTH_AT + 1;                       // 92
static_assert(SERIAL_PAGE_LENGTH_AT == 91);
constexpr u32 TRANSFER_SECTORS = 1;
constexpr u32 SECTION_COUNT = 3;

// Status header bytes.
constexpr u32 SH_IOP_ERROR = 0;
constexpr u32 SH_SCSI_STATUS = 1;
constexpr u32 SH_ASC = 2;
constexpr u32 SH_SENSE_KEY = 3;
constexpr u32 SH_INFO = 4;
constexpr u32 SH_ASCQ = 9;

struct section {
  u32 at;     // of the status header in the record
  u32 bytes;  // data bytes the record keeps
  u8 page;    // 0: standard INQUIRY
};
constexpr section sections[SECTION_COUNT] = {
    {TAPE_INQUIRY_AT, TAPE_INQUIRY_BYTES, 0},
    {TAPE_SERIAL_AT, TAPE_SERIAL_BYTES, 0x80},
    {TAPE_VENDOR_AT, TAPE_VENDOR_BYTES, TAPE_VENDOR_PAGE},
};

// One section: zeroed, the INQUIRY sent as a waiting internal command, the data kept when the
// command gave any, the status header written when it failed with a physical-layer code.
void fetch_section(u32 device, const section& s, u8* record, u8* buffer) {
  u8* header = record + s.at;
  std::memset(header, 0, TAPE_STATUS_HEADER + s.bytes);
  logical_request* l = alloc_logical_request();
  if (!l) return;
  physical_request* p = get_physical_from_logical(l);
  std::memset(buffer, 0, s.bytes);
  const u8 result = ic_wait_command(device, l, p, hw::SCSI_INQUIRY, s.page, buffer, s.bytes);
  if (result <= DRIVER_STATUS_DATA) std::memcpy(header + TAPE_STATUS_HEADER, buffer, s.bytes);
  if (result != 0 && p->iop_error != 0) {
    header[SH_IOP_ERROR] = p->iop_error;
    header[SH_SCSI_STATUS] = p->iop_scsi_status;
    header[SH_ASC] = p->iop_sense_code;
    header[SH_SENSE_KEY] = p->iop_sense_key;
    // The information field as the device sent it (big-endian), stored little-endian.
    zbytes::put_le32(header + SH_INFO, zbytes::be32(p->iop_info_dword));
    header[SH_ASCQ] = p->iop_sense_qual;
  }
  finished_with_physical(l);
  free_logical_request(l);
}

void fetch_all(u32 device, u8* record, u8* buffer) {
  for (const section& s : sections) fetch_section(device, s, record, buffer);
}

u8 peripheral_type(u32 index) {
  return drive_params[index].inquiry_data[0] & hw::SCSI_PERIPHERAL_TYPE_MASK;
}

// Answered without data: request status 2, CHECK CONDITION with the sense given.
u32 no_data(logical_request* L, u8 key, u8 asc) {
  L->status = LREQ_STATUS_RECOVERED;
  scsi_check_condition(L, key, asc, 0);
  return 1;
}

}  // namespace

bool tape_drive_present(u32 index) {
  const drive_parms* d = drive_record(index);
  return d && d->non_disk_device_present == 1 && peripheral_type(index) == hw::SCSI_PERIPHERAL_TAPE;
}

void get_tape_drive_params(u32 index, logical_request*, void* buffer) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  xr_buffer own;
  u8* work = static_cast<u8*>(buffer);
  if (!work && !(work = own.take(TRANSFER_SECTORS))) return;
  u8*& record = spl_inq_struct_ptr[index];
  if (!record) {
    record = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, TAPE_RECORD_SIZE));
    if (!record) return;
    std::memset(record, 0, TAPE_RECORD_SIZE);
  }
  fetch_all(index, record, work);
  u32 n = record[SERIAL_PAGE_LENGTH_AT];
  // A page length above 40 never reads past the 40 serial bytes the record keeps.
  static_assert(SERIAL_TEXT_AT + DRIVE_SERIAL_LENGTH == TAPE_VENDOR_AT);
  if (n > DRIVE_SERIAL_LENGTH) n = DRIVE_SERIAL_LENGTH;
  std::memcpy(d->serial_number, record + SERIAL_TEXT_AT, n);
}

void clear_tape_drive_params(u32 index) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  if (spl_inq_struct_ptr[index]) __mem_free(MEM_POOL_LPRAM, spl_inq_struct_ptr[index]);
  spl_inq_struct_ptr[index] = nullptr;
  set_non_disk_present(*d, 0);
}

void xfer_spl_inq_int_to_ext_format(const u8* record, u8* reply) {
  std::memset(reply, 0, TAPE_REPLY_SIZE);
  zbytes::put_le32(reply, SECTION_COUNT);
  for (u32 i = 0; i < SECTION_COUNT; ++i)
    std::memcpy(reply + 4 + i * TAPE_REPLY_SECTION, record + sections[i].at,
                TAPE_STATUS_HEADER + sections[i].bytes);
}

u32 bmic_tape_special_inquiry(logical_request* L) {
  // 1. The device.
  const u32 index = extract_drive_from_block(L);
  if (index > PLUN_DEVICE_INDEX_MAX) {
    L->status = LREQ_STATUS_INVALID;
    return 1;
  }
  const drive_parms& d = drive_params[index];

  // 2. Devices that cannot answer INQUIRY.
  if (!d.drive_present) {
    const pal_device_info* e = pal_entry(index);
    const u8 type = e ? e->DeviceType : 0;
    if (!d.non_disk_device_present || type == PAL_DEV_EXPANDER || type == PAL_DEV_SEP ||
        type == PAL_DEV_SGPIO)
      return no_data(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_MEDIUM_NOT_PRESENT);
  }

  // 3. The reply and the transfer buffer.
  auto* reply = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, TAPE_REPLY_SIZE));
  if (!reply) {
    L->status = LREQ_STATUS_FAILED;
    return 1;
  }
  xr_buffer transfer;
  u8* work = transfer.take(TRANSFER_SECTORS);
  if (!work) {
    __mem_free(MEM_POOL_LPRAM, reply);
    L->status = LREQ_STATUS_FAILED;
    return 1;
  }

  const u8 type = peripheral_type(index);
  if (d.non_disk_device_present == 1 && type == hw::SCSI_PERIPHERAL_TAPE) {
    // 4. A tape: a fresh record when idle, the stored one while it is busy.
    if (pal_drive_outstanding(index) == 0 || !spl_inq_struct_ptr[index])
      get_tape_drive_params(index, L, work);
    if (spl_inq_struct_ptr[index])
      xfer_spl_inq_int_to_ext_format(spl_inq_struct_ptr[index], reply);
    else
      std::memset(reply, 0, TAPE_REPLY_SIZE);
  } else if (type == hw::SCSI_PERIPHERAL_RAID) {
    // 5. A storage array controller: zeros behind the sense.
    std::memset(reply, 0, TAPE_REPLY_SIZE);
    L->status = LREQ_STATUS_RECOVERED;
    scsi_check_condition(L, hw::SK_RECOVERED_ERROR, hw::ASC_LUN_NOT_SUPPORTED, 0);
  } else {
    // 6. Any other device: fetched now, nothing stored.
    u8 record[TAPE_RECORD_SIZE] = {};
    fetch_all(index, record, work);
    xfer_spl_inq_int_to_ext_format(record, reply);
  }

  // 7. To the host; the copy stops at the end of its buffer.
  bmic_send_reply(L, reply, TAPE_REPLY_SIZE);
  __mem_free(MEM_POOL_LPRAM, reply);
  return 1;
}
