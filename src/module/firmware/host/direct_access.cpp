// Physical devices below the RAID layer: the SCSI mapper of physical-LUN commands (and of the
// CSMI SMP pass-through), direct block access by drive number, and the device reset.
//
// Everything the host hands in is bounded before it is used: the LUN address and its device
// index and path, the CDB length, each scatter-gather element (a discard element longer than
// the discard buffer is refused), the CSMI buffer's length and windows, and the block count of
// a direct read or write against the host's buffer.
#include "firmware/host/direct_access.h"

#include <array>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/sg_list.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/utils.h"
#include "hw/ata.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"

namespace {

constexpr u8 UNIT_DRIVE_MASK = 0x7F;
constexpr u64 SG_ALL_HOST = ~0ull;
constexpr u8 PRIORITY_HEAD_OF_QUEUE = 5;
constexpr u8 PRIORITY_ORDERED = 6;
constexpr u8 ATA_PT_T_DIR_IN = 0x08;       // CDB byte 2: data to the host
constexpr u8 ATA_PT_T_LENGTH_MASK = 0x03;  // CDB byte 2: where the length is (0: no data)
// Where the translation takes the ATA command and its features from.
constexpr u8 ATA_PT16_COMMAND = 14;
constexpr u8 ATA_PT16_FEATURES_EXP = 3;
constexpr u8 ATA_PT16_FEATURES = 4;
constexpr u8 ATA_PT12_COMMAND = 9;
constexpr u8 ATA_PT12_FEATURES = 3;
constexpr u8 ATA_SMART_AUTO_OFFLINE = 0xDB;  // SMART subcommand: automatic off-line on/off
constexpr u16 RESET_WHOLE_ADAPTER = 0xFFFF;

// What an ATA command a host's ATA PASS-THROUGH carries does to a configured drive. The
// decision is the command's, never the CDB's direction bits: a write command with T_DIR saying
// "in" still writes the medium.
enum class ata_effect : u8 {
  harmless,     // reads, information, power, flush, diagnostics, drive firmware
  writes,       // the medium, the record area or the drive's settings
  by_features,  // decided by the subcommand in the features register
};

constexpr std::array<ata_effect, 256> make_ata_effects() {
  using namespace hw;
  std::array<ata_effect, 256> t{};
  constexpr u8 writes[] = {ATA_CMD_DATA_SET_MANAGEMENT,
                           ATA_CMD_DATA_SET_MANAGEMENT_XL,
                           ATA_CMD_WRITE_SECTORS,
                           ATA_CMD_WRITE_SECTORS_NO_RETRY,
                           ATA_CMD_WRITE_LONG,
                           ATA_CMD_WRITE_LONG_NO_RETRY,
                           ATA_CMD_WRITE_SECTORS_EXT,
                           ATA_CMD_WRITE_DMA_EXT,
                           ATA_CMD_WRITE_DMA_QUEUED_EXT,
                           ATA_CMD_SET_MAX_ADDRESS_EXT,
                           ATA_CMD_CFA_WRITE_SECTORS_NO_ERASE,
                           ATA_CMD_WRITE_MULTIPLE_EXT,
                           ATA_CMD_WRITE_STREAM_DMA_EXT,
                           ATA_CMD_WRITE_STREAM_EXT,
                           ATA_CMD_WRITE_DMA_FUA_EXT,
                           ATA_CMD_WRITE_DMA_QUEUED_FUA_EXT,
                           ATA_CMD_WRITE_LOG_EXT,
                           ATA_CMD_ZERO_EXT,
                           ATA_CMD_WRITE_UNCORRECTABLE_EXT,
                           ATA_CMD_FORMAT_TRACK,
                           ATA_CMD_CONFIGURE_STREAM,
                           ATA_CMD_WRITE_LOG_DMA_EXT,
                           ATA_CMD_TRUSTED_SEND,
                           ATA_CMD_TRUSTED_SEND_DMA,
                           ATA_CMD_WRITE_FPDMA_QUEUED,
                           ATA_CMD_NCQ_NON_DATA,
                           ATA_CMD_SEND_FPDMA_QUEUED,
                           ATA_CMD_ACCESSIBLE_MAX_ADDRESS_CONFIG,
                           ATA_CMD_INITIALIZE_DEVICE_PARAMETERS,
                           ATA_CMD_ZAC_MANAGEMENT_OUT,
                           ATA_CMD_CFA_ERASE_SECTORS,
                           ATA_CMD_WRITE_MULTIPLE,
                           ATA_CMD_SET_MULTIPLE,
                           ATA_CMD_WRITE_DMA,
                           ATA_CMD_WRITE_DMA_NO_RETRY,
                           ATA_CMD_WRITE_DMA_QUEUED,
                           ATA_CMD_CFA_WRITE_MULTIPLE_NO_ERASE,
                           ATA_CMD_WRITE_MULTIPLE_FUA_EXT,
                           ATA_CMD_SET_FEATURES,
                           ATA_CMD_SECURITY_SET_PASSWORD,
                           ATA_CMD_SECURITY_UNLOCK,
                           ATA_CMD_SECURITY_ERASE_PREPARE,
                           ATA_CMD_SECURITY_ERASE_UNIT,
                           ATA_CMD_SECURITY_FREEZE_LOCK,
                           ATA_CMD_SECURITY_DISABLE_PASSWORD,
                           ATA_CMD_SET_MAX_ADDRESS};
  for (u8 c : writes) t[c] = ata_effect::writes;
  t[ATA_CMD_SMART] = ata_effect::by_features;
  t[ATA_CMD_SANITIZE] = ata_effect::by_features;
  t[ATA_CMD_DEVICE_CONFIGURATION_OVERLAY] = ata_effect::by_features;
  return t;
}
constexpr std::array<ata_effect, 256> ata_effects = make_ata_effects();
// Drive firmware downloads stay open to members, as WRITE BUFFER does for SCSI.
static_assert(ata_effects[hw::ATA_CMD_DOWNLOAD_MICROCODE] == ata_effect::harmless &&
              ata_effects[hw::ATA_CMD_DOWNLOAD_MICROCODE_DMA] == ata_effect::harmless);
static_assert(ata_effects[hw::ATA_CMD_WRITE_DMA_EXT] == ata_effect::writes &&
              ata_effects[hw::ATA_CMD_READ_DMA_EXT] == ata_effect::harmless);

// The subcommands of SMART, SANITIZE and DEVICE CONFIGURATION OVERLAY that only read.
bool subcommand_writes(u8 command, u16 features) {
  switch (command) {
    case hw::ATA_CMD_SMART:
      switch (features & 0xFF) {
        case hw::ATA_SMART_AUTOSAVE:
        case hw::ATA_SMART_WRITE_LOG:
        case hw::ATA_SMART_ENABLE:
        case hw::ATA_SMART_DISABLE:
        case ATA_SMART_AUTO_OFFLINE:
          return true;
        default:
          return false;
      }
    case hw::ATA_CMD_SANITIZE:
      return features != hw::ATA_SANITIZE_STATUS_EXT;
    case hw::ATA_CMD_DEVICE_CONFIGURATION_OVERLAY:
      return (features & 0xFF) != hw::ATA_DCO_IDENTIFY;
    default:
      return true;
  }
}

// ATA PASS-THROUGH moves data to the drive: a length is given and T_DIR is clear.
bool ata_pt_data_out(const u8* cdb) {
  return (cdb[2] & ATA_PT_T_LENGTH_MASK) != 0 && !(cdb[2] & ATA_PT_T_DIR_IN);
}

bool is_ata_pass_through(u8 opcode) {
  return opcode == hw::SCSI_ATA_PASS_THROUGH_16 || opcode == hw::SCSI_ATA_PASS_THROUGH_12;
}

u32 refuse(logical_request* L, void* csmi) {
  if (csmi) __mem_free(MEM_POOL_SHRAM, csmi);
  L->status = LREQ_STATUS_INVALID;
  return 1;
}

// A host list whose sum of lengths does not fit the transfer field is refused.
bool host_bytes(const logical_request* L, u32* out) {
  const u32 n = host_sg_elements(L);
  u64 sum = 0;
  for (u32 i = 0; i < n; ++i) sum += L->sg[i].length;
  if (sum > 0xFFFFFFFFull) return false;
  *out = static_cast<u32>(sum);
  return true;
}

// Copies up to 64 host elements into the request's own list; discard elements point at the bit
// bucket, whose bit in host_sg_flags is cleared. false: a discard element longer than the bit
// bucket (the device would write past it).
bool copy_host_elements(physical_request* p, const logical_request* L) {
  physical_transfer& t = p->physical_transfer;
  const u32 n = host_sg_elements(L);
  for (u32 i = 0; i < n; ++i) {
    sg_descriptor e = L->sg[i];
    if (e.address == SG_DISCARD_ADDRESS) {
      if (!bit_bucket || e.length > BIT_BUCKET_BYTES) return false;
      e.address = reinterpret_cast<u64>(bit_bucket);
      t.host_sg_flags &= ~(1ull << i);
    }
    t.sg_array[i] = e;
  }
  t.sg_count = n;
  return true;
}

// SMP requests of the CSMI pass-through: the request and the response windows of the host's
// buffer, addressed from its first element (which must cover both).
bool build_smp_sg(physical_request* p, const logical_request* L, const u8* csmi, bool two_windows) {
  if (host_sg_elements(L) == 0 || L->sg[0].length < CSMI_SMP_BUFFER_MIN) return false;
  const u64 base = L->sg[0].address;
  physical_transfer& t = p->physical_transfer;
  if (two_windows) {
    if (!csmi) return false;
    const u32 request_length = zbytes::le32(csmi + CSMI_SMP_REQUEST_LENGTH);
    t.sg_array[0] = {base + CSMI_SMP_REQUEST, request_length, 0};
    t.sg_array[1] = {base + CSMI_SMP_RESPONSE, CSMI_SMP_RESPONSE_BYTES, 0};
    t.sg_count = 2;
    t.bytes_to_transfer = request_length + CSMI_SMP_RESPONSE_BYTES;
  } else {
    t.sg_array[0] = {base + CSMI_SMP_RESPONSE, CSMI_SMP_RESPONSE_BYTES, 0};
    t.sg_count = 1;
    t.bytes_to_transfer = CSMI_SMP_RESPONSE_BYTES;
  }
  return true;
}

// Step 1 of the mapper for the CSMI SMP pass-through: the buffer, bounded, and the device whose
// active path has the destination address. Null with *refused when the request is turned away.
u8* fetch_csmi(logical_request* L, u32* device, bool* refused) {
  *refused = false;
  u32 length = L->block_count;
  if (length < CSMI_HEADER_BYTES) {
    UART_Print(0, "WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n",
               CSMI_HEADER_BYTES, length);
    length = CSMI_HEADER_BYTES;
  }
  // The SMP road reads the request and writes the response inside the buffer: one too short
  // for both windows is refused before anything is fetched.
  if (length < CSMI_SMP_BUFFER_MIN) {
    *refused = true;
    return nullptr;
  }
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
  if (!buffer) return nullptr;
  if (bmic_fetch_parse_data(L, buffer, length) != 0 || scsi_host_buffer_size(L) < length ||
      zbytes::le32(buffer + CSMI_SMP_REQUEST_LENGTH) > CSMI_SMP_REQUEST_MAX ||
      zbytes::le32(buffer + CSMI_SMP_REQUEST_LENGTH) == 0) {
    __mem_free(MEM_POOL_SHRAM, buffer);
    *refused = true;
    return nullptr;
  }
  for (u32 d = 0; d < 29; ++d) {
    const pal_device_info* e = pal_entry(d);
    if (!pal_present(e)) continue;
    if (std::memcmp(e->Path[e->ActivePath & 3].WWN, buffer + CSMI_SMP_DESTINATION, 8) == 0) {
      *device = d;
      return buffer;
    }
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
  *refused = true;
  return nullptr;
}

bool lun_valid(const u8* lun) {
  const u8 mode = lun[3] >> PLUN_MODE_SHIFT;
  return lun[0] == 0 && (lun[3] & 0x3F) == 0 &&
         (mode == PLUN_MODE_PERIPHERAL || mode == PLUN_MODE_PHYSICAL) && (lun[7] & 0xC0) == 0;
}

}  // namespace

const u8* pass_through_command_list(const logical_request* L) {
  if (L->host.transport_id != HOST_TRANSPORT_CISS || !L->host.parent) return nullptr;
  return static_cast<const ciss_list_buffer*>(L->host.parent)->host_command;
}

void pass_through_prepare(physical_request* p, logical_request* L, u16 drive) {
  prepare_physical_request(p, L);
  p->originator_code = ORIG_PASS_THROUGH;
  p->request_type = 0;
  p->actual_drive = drive;
  p->drive = static_cast<u8>(drive);
  p->iop_scsi_status = 0;
  p->iop_residual = 0;
  p->scsi_lun = 0;
  p->timeout_seconds = 0;
  // The host's command goes to the drive once: the drive-level retry and reset counts start at
  // 0 whatever the request last carried (the pool hands back requests as their last user left
  // them, an internal command's retries among them).
  p->retry_count = 0;
  p->reset_count = 0;
  p->recover_retry_count = 0;
  std::memset(p->cdb, 0, sizeof p->cdb);
  p->physical_transfer.flags = 0;
  p->physical_transfer.host_sg_flags = SG_ALL_HOST;
}

bool pass_through_host_sg(physical_request* p, logical_request* L) {
  physical_transfer& t = p->physical_transfer;
  u32 bytes = 0;
  if (!host_bytes(L, &bytes)) return false;
  t.bytes_to_transfer = bytes;
  if (L->sg_count > PREQ_SG_INLINE) {
    t.sg_offset = 0;
    return build_sg(p, SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0);
  }
  return copy_host_elements(p, L);
}

u32 pass_through_timeout_seconds(u16 t, bool scale_mode) {
  if (t == 0) return PT_TIMEOUT_NONE;
  if (t > PT_TIMEOUT_SCALE_FROM && scale_mode)
    return (static_cast<u32>(t) - PT_TIMEOUT_SCALE_FROM) * PT_TIMEOUT_HOUR_SECONDS;
  return t;
}

bool cdb_writes_medium(const u8* cdb) {
  const u8 op = cdb[0];
  if (is_ata_pass_through(op)) {
    const bool pt16 = op == hw::SCSI_ATA_PASS_THROUGH_16;
    const u8 command = cdb[pt16 ? ATA_PT16_COMMAND : ATA_PT12_COMMAND];
    const u16 features =
        pt16 ? static_cast<u16>(cdb[ATA_PT16_FEATURES_EXP] << 8 | cdb[ATA_PT16_FEATURES])
             : cdb[ATA_PT12_FEATURES];
    switch (ata_effects[command]) {
      // A command this table does not know that moves data to the drive is taken as a write;
      // of the harmless ones only the drive firmware download carries data out.
      case ata_effect::harmless:
        return ata_pt_data_out(cdb) && command != hw::ATA_CMD_DOWNLOAD_MICROCODE &&
               command != hw::ATA_CMD_DOWNLOAD_MICROCODE_DMA;
      case ata_effect::writes:
        return true;
      case ata_effect::by_features:
        return subcommand_writes(command, features);
    }
    return true;
  }
  if (op == hw::SCSI_SANITIZE) return true;
  return (scsi_cmd_table[op].flags & SCSI_MEDIA_WRITE) != 0;
}

u32 bmic_CissScsiMapper(logical_request* L) {
  const u8* C = pass_through_command_list(L);
  if (!C) return refuse(L, nullptr);
  u8 lun[8];
  std::memcpy(lun, C + CL_LUN, sizeof lun);

  // 1. The target and the command block.
  const bool csmi_smp = L->command == CSMI_PASS_THRU_COMMAND && L->block == CSMI_SMP_CONTROL_CODE;
  u8* csmi = nullptr;
  u8 cdb_length = C[CL_CDB_LENGTH];
  const u8* cdb_source = L->cdb;
  if (csmi_smp) {
    u32 device = 0;
    bool refused = false;
    csmi = fetch_csmi(L, &device, &refused);
    if (!csmi) {
      if (refused) return refuse(L, nullptr);
      L->status = LREQ_STATUS_FAILED;
      return 1;
    }
    set_lun_address(lun + 6, device);
    cdb_length = csmi[CSMI_SMP_REQUEST_LENGTH];
    cdb_source = csmi + CSMI_SMP_REQUEST;
  }
  if (cdb_length > sizeof L->cdb) cdb_length = sizeof L->cdb;

  // 2. The address.
  const s32 index = extract_drive_from_lun_address(lun + 6);
  if (!lun_valid(lun) || index < 0 || static_cast<u32>(index) > PLUN_DEVICE_INDEX_MAX)
    return refuse(L, csmi);
  const u32 d = static_cast<u32>(index);
  const pal_device_info* e = pal_entry(d);
  const drive_parms& dp = drive_params[d];

  // 3-4. The kind of device.
  if (e && e->DeviceType == PAL_DEV_SGPIO) return refuse(L, csmi);
  bool check_path = true;
  if (dp.drive_present) {
    if (csmi_smp) return refuse(L, csmi);
  } else if (!dp.non_disk_device_present) {
    const bool bare_drive = pal_present(e) &&
                            load_relaxed(CtrlrModeVars.all_connectors_raid) == 0 &&
                            (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS) &&
                            !(e->DevState & DEVSTATE_REMOVAL_PENDING);
    if (!bare_drive) {
      if (csmi) __mem_free(MEM_POOL_SHRAM, csmi);
      L->status = LREQ_STATUS_INVALID;
      scsi_check_condition(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_LUN_NOT_SUPPORTED, 0);
      return 1;
    }
    check_path = false;
  } else if (e && e->DeviceType == PAL_DEV_EXPANDER && !csmi_smp) {
    return refuse(L, csmi);
  }
  if (!e) return refuse(L, csmi);

  // 5. The path.
  u8 path = e->ActivePath & 3;
  if (lun[5] & PLUN_PATH_GIVEN) {
    const u8 given = lun[5] & PLUN_PATH_MASK;
    if (check_path && (given >= PAL_MAX_PATHS || !pal_path_present(e, given)))
      return refuse(L, csmi);
    if (given >= PAL_MAX_PATHS) return refuse(L, csmi);
    path = given;
  }

  // Configured drives take no media writes from the host unless the diagnostic option opens
  // them.
  if (!csmi_smp && configured(d) && !(diags_options() & DIAGS_MEMBER_WRITES) &&
      cdb_writes_medium(cdb_source)) {
    UART_Print(0, "Physical LUN write to configured drive D%03u refused (opcode 0x%02X)\n", d,
               cdb_source[0]);
    return refuse(L, csmi);
  }

  // 6. The physical request.
  IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
  IoPathVars.host_reached_drive.store(1, std::memory_order_relaxed);
  L->physical_count = 1;
  physical_request* p = get_physical_from_logical(L);
  pass_through_prepare(p, L, static_cast<u16>(d));
  p->scsi_lun = lun[4];
  p->path = path;
  preq_adopt_cdb(p, std::span<const u8>(cdb_source, sizeof p->cdb));
  L->wake_id = LREQ_WAKE_NONE;

  // 7. The time-out.
  p->timeout_value =
      pass_through_timeout_seconds(zbytes::le16(C + CL_TIMEOUT), TimeoutScaleMode != 0);

  // 8. The data direction.
  const u8 op = p->cdb[0];
  const bool out =
      (dp.inquiry_data[0] == hw::SCSI_PERIPHERAL_CDROM && scsi_opcode_is_atapi_data_out(op)) ||
      scsi_opcode_to_data_direction(op) == SCSI_DIR_OUT ||
      (is_ata_pass_through(op) && !(p->cdb[2] & ATA_PT_T_DIR_IN));
  physical_transfer& t = p->physical_transfer;
  t.flags = out ? XFER_DATA_OUT : XFER_DATA_IN;

  bool built = true;
  if (op == SMP_FRAME_OPCODE && e->DeviceType == PAL_DEV_EXPANDER) {
    // 9. SMP request.
    p->request_type = PREQ_TYPE_SMP;
    built = build_smp_sg(p, L, csmi, (e->Flags & DEVFLAG_EXPANDER) != 0);
  } else {
    // 10. Any other command.
    const u8 table_length = scsi_opcode_to_CDB_length(op);
    if (table_length)
      cdb_length = table_length;
    else if (is_device_raid_mode(d))
      cdb_length = 6;
    built = pass_through_host_sg(p, L);
  }
  if (!built) {
    finished_with_physical(L);
    L->physical_count = 0;
    return refuse(L, csmi);
  }

  // 11. Length and queue type.
  p->cdb_length = cdb_length;
  p->q_type = L->priority == PRIORITY_HEAD_OF_QUEUE ? 1 : L->priority == PRIORITY_ORDERED ? 2 : 0;

  // 12. A spun-down drive is started first.
  if (spin_state(dp) != DRIVE_SPINNING && op != hw::SCSI_START_STOP_UNIT)
    (void)RequestDriveSpinUpOrDown(d, 1, nullptr, nullptr);

  // 13.
  queue_elevator_request(p, 0);
  if (csmi) __mem_free(MEM_POOL_SHRAM, csmi);
  return 0;
}

u32 direct_scsi_access(logical_request* L) {
  // 1-2. The drive, and the protection of configured drives.
  const u32 d = L->unit & UNIT_DRIVE_MASK;
  if (d > PLUN_DEVICE_INDEX_MAX) return refuse(L, nullptr);
  if (configured(d) && !(diags_options() & DIAGS_MEMBER_WRITES)) return refuse(L, nullptr);
  const bool read = L->command == CMD_READ;
  if (!read && L->command != CMD_WRITE && L->command != CMD_WRITE_THROUGH)
    return refuse(L, nullptr);
  const drive_parms& dp = drive_params[d];
  if (!dp.drive_present || L->block_count == 0) return refuse(L, nullptr);

  // The host's buffer must hold the whole transfer: a single element is used as it is, so it is
  // checked against block_count x 512 here, a list by the slicer.
  const u64 bytes = static_cast<u64>(L->block_count) * LREQ_BLOCK_BYTES;
  const u32 n = host_sg_elements(L);
  if (bytes > 0xFFFFFFFFull || n == 0) return refuse(L, nullptr);
  const bool single = n == 1 && L->sg[0].address != SG_DISCARD_ADDRESS;
  if (single && L->sg[0].length < bytes) return refuse(L, nullptr);

  // 3. The physical request.
  L->physical_count = 1;
  physical_request* p = alloc_or_get_physical_request(L);
  if (!p) {
    L->physical_count = 0;
    L->status = LREQ_STATUS_FAILED;
    return 1;
  }
  pass_through_prepare(p, L, static_cast<u16>(d));
  build_cdb(read ? CMD_READ : CMD_WRITE, p, L->block, L->block_count, 0);
  const pal_device_info* e = pal_entry(d);
  p->path = e ? static_cast<u8>(e->ActivePath & 3) : 0;
  p->timeout_value =
      L->block_count < DIRECT_LONG_FROM_BLOCKS ? DIRECT_TIMEOUT_SHORT : DIRECT_TIMEOUT_LONG;
  L->wake_id = LREQ_WAKE_NONE;

  // 4. The scatter-gather list.
  physical_transfer& t = p->physical_transfer;
  t.bytes_to_transfer = static_cast<u32>(bytes);
  bool built = true;
  if (single) {
    t.sg_array[0] = {L->sg[0].address, static_cast<u32>(bytes), 0};
    t.sg_count = 1;
  } else {
    t.sg_offset = 0;
    built = build_sg(p, SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0);
  }
  if (!built) {
    if (p == L->physical)
      finished_with_physical(L);
    else
      free_physical_request(p);
    L->physical_count = 0;
    return refuse(L, nullptr);
  }

  // 5-6.
  if (spin_state(dp) != DRIVE_SPINNING) (void)RequestDriveSpinUpOrDown(d, 1, nullptr, nullptr);
  queue_elevator_request(p, 0);
  return 0;
}

u32 bmic_reset_device(logical_request* L) {
  // 1. The reset request: adapter, device index (little-endian), one byte not used.
  u8 request[4] = {};
  if (scsi_host_buffer_size(L) < sizeof request) {
    L->status = LREQ_STATUS_INVALID;
    return 1;
  }
  (void)bmic_fetch_parse_data(L, request, sizeof request);
  const u8 adapter = request[0];
  const u16 device = zbytes::le16(request + 1);

  // 2. The whole adapter.
  if (device == RESET_WHOLE_ADAPTER) {
    UART_Print(0, "Adapter %u bus reset on SCSI_RESET_DEVICE\n", adapter);
    if (PAL_API_ResetAllPorts(adapter) != 0) L->status = LREQ_STATUS_FAILED;
    return 1;
  }

  // 3. One device that may be reset.
  const pal_device_info* e = pal_entry(device);
  if (device > PLUN_DEVICE_INDEX_MAX || !e ||
      (!drive_params[device].drive_present && !drive_params[device].non_disk_device_present) ||
      !(e->Flags & DEVFLAG_END_DEVICE_OR_SEP)) {
    L->status = LREQ_STATUS_INVALID;
    return 1;
  }

  // 4. The PAL takes the global lock itself while it marks the reset; its physical layer is
  // called without it.
  IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
  IoPathVars.host_reached_drive.store(1, std::memory_order_relaxed);
  if (PAL_API_ResetDevice(device, e->ActivePath & 3) != 0) L->status = LREQ_STATUS_FAILED;
  return 1;
}
