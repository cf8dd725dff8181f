// CISS command parsing: one list buffer becomes a logical request (data, address, kind), or is
// rejected with the offending field of the command list in its error information.
//
// The host's command list is only read here. Its elements (4-byte aligned in the block) are
// copied into the request's own inline array (up to 64 elements) or into an allocated list, and
// chained segments are fetched there too, never into the host's memory; every segment is bounded
// by what the command's SG total still allows before it is fetched.
#include <algorithm>
#include <cstring>

#include "firmware/hal/hal_init.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/bmic.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/host_transport.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"

namespace {

using zbytes::be16;

constexpr u32 SG_TOTAL_MAX = 544;
constexpr u32 LUN_VOLUME_MASK = 0xC0FFFF00;
constexpr u32 LUN_VOLUME = 0x40000000;
constexpr u8 PRIORITY_DEFAULT = 4;
constexpr u8 RETRIES_DEFAULT = 3;

// request_type values.
constexpr u32 RT_VOLUME = 0x02000003;
constexpr u32 RT_CONTROLLER_SCSI = 0x01000003;
constexpr u32 RT_BMIC = 0x00000003;
constexpr u32 RT_UNSUPPORTED_LUN = 0x10000003;
constexpr u32 RT_MESSAGE = 0x20000003;
constexpr u32 RT_PHYSICAL = 0x40000003;

constexpr u8 DCF_DRIVE_WRITE_CACHE = 0x01;
constexpr u8 CCF_WRITE_THROUGH_FUA = 0x02;

// The block-range commands a volume takes; the codec knows where each one's block and count sit.
struct volume_row {
  u8 opcode;
  u8 command;
  bool fua_eligible;
};

constexpr volume_row volume_rows[] = {
    {hw::SCSI_READ_6, CMD_READ, false},    {hw::SCSI_WRITE_6, CMD_WRITE, false},
    {hw::SCSI_READ_10, CMD_READ, false},   {hw::SCSI_WRITE_10, CMD_WRITE, true},
    {hw::SCSI_VERIFY_10, CMD_SCSI, false}, {hw::SCSI_READ_12, CMD_READ, false},
    {hw::SCSI_WRITE_12, CMD_WRITE, true},  {hw::SCSI_VERIFY_12, CMD_SCSI, false},
    {hw::SCSI_READ_16, CMD_READ, false},   {hw::SCSI_WRITE_16, CMD_WRITE, true},
    {hw::SCSI_VERIFY_16, CMD_SCSI, false},
};
static_assert([] {
  for (const volume_row& r : volume_rows)
    if (hw::scsi_rw_form(r.opcode) == hw::scsi_cdb_form::none) return false;
  return true;
}());

const volume_row* find_volume_row(u8 opcode) {
  for (const volume_row& r : volume_rows)
    if (r.opcode == opcode) return &r;
  return nullptr;
}

void decode_volume_cdb(logical_request* L) {
  const hw::scsi_rw_cdb d = hw::scsi_rw_decode(L->cdb);
  L->block = d.lba;
  L->block_count = d.count;
}

// Writes the rejection and frees what parsing took.
logical_request* reject(logical_request* L, ciss_list_buffer* B, const char* text, u8 offset,
                        u8 size, u32 value) {
  BuildInvalidCISSCmdInfo(text, B, offset, size, value);
  parse_deallocate_bad_logical(L);
  return nullptr;
}

bool host_fetch(void* dst, u64 host_address, u32 bytes) {
  return HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(dst), host_address,
                                 bytes) == 0;
}

// Step 4: the request's scatter-gather list. False when rejected (L already freed).
bool parse_sg(logical_request* L, ciss_list_buffer* B) {
  u8* C = B->host_command;
  const u32 sgl = C[CL_SG_IN_CMD];
  const u32 sgt = zbytes::le16(C + CL_SG_TOTAL);
  const u8* host_sg = C + CL_SG;  // 4-byte aligned in the block: copied, never aliased
  if (sgl == sgt && sgt <= CISS_SG_IN_BLOCK) {
    std::memcpy(L->simple_array, host_sg, sgt * CL_SG_ELEMENT_SIZE);
    L->sg = L->simple_array;
    L->sg_count = sgt;
    if (sgt) L->sg[sgt - 1].flags = 0;
    return true;
  }
  if (sgt > SG_TOTAL_MAX || sgl > sgt || (sgt != 0 && sgl == 0)) {
    reject(L, B, "Invalid SG total", CL_SG_TOTAL, 2, sgt);
    return false;
  }
  // The block holds CISS_SG_IN_BLOCK elements and the driver's own fields follow them: elements
  // counted in the block beyond those are not in it.
  if (sgl > CISS_SG_IN_BLOCK) {
    reject(L, B, "Contig SG fetch error", CL_SG, 0, 0);
    return false;
  }
  // A list of at most 65 entries ends with at most 64 elements and its walk writes below index
  // 64 (each chain element is overwritten by its segment's first element).
  sg_descriptor* list = L->simple_array;
  if (sgt > LREQ_SG_INLINE + 1) {
    void* p = nullptr;
    while (!(p = __mem_alloc(MEM_POOL_LPRAM, 0, sgt * CL_SG_ELEMENT_SIZE))) {
      dispatch_ready_logicals();
      OS_sleep(1);
    }
    list = static_cast<sg_descriptor*>(p);
    L->flags |= LREQ_FLAG_SG_ALLOCATED;
  }
  L->sg = list;
  L->sg_count = sgt;  // so that a rejection frees an allocated list
  auto fail = [&](const char* text) {
    reject(L, B, text, CL_SG, 0, 0);
    return false;
  };
  std::memcpy(list, host_sg, sgl * CL_SG_ELEMENT_SIZE);
  u32 count = sgl;
  if (sgl < sgt) {
    u32 i = sgl - 1;
    u32 remaining = sgt - sgl;
    for (;;) {
      const sg_descriptor chain = list[i];
      if (!(chain.flags & SG_DESC_CHAIN)) return fail("Missing SG chain ptr");
      // A segment that holds no element, or a part of one, cannot be walked.
      if (chain.length == 0 || chain.length % CL_SG_ELEMENT_SIZE != 0)
        return fail("Invalid SG chain length");
      const u32 n = chain.length / CL_SG_ELEMENT_SIZE;
      if (n > remaining) return fail("SG chain exceeds sg_total");
      if (!host_fetch(list + i, chain.address, chain.length))
        return fail("Chained SGL fetch error");
      remaining -= n;
      if (remaining == 0) {
        count = i + n;
        break;
      }
      i = i + n - 1;
    }
  }
  L->sg_count = count;
  if ((L->flags & LREQ_FLAG_SG_ALLOCATED) && count <= LREQ_SG_INLINE) {
    std::memcpy(L->simple_array, list, count * CL_SG_ELEMENT_SIZE);
    __mem_free(MEM_POOL_LPRAM, list);
    L->flags &= static_cast<u8>(~LREQ_FLAG_SG_ALLOCATED);
    L->sg = L->simple_array;
  }
  if (count) L->sg[count - 1].flags = 0;
  return true;
}

logical_request* sanity_checked(logical_request* L) {
  if (sanity_check_sg(L) == 0) return L;
  parse_deallocate_bad_logical(L);
  return nullptr;
}

}  // namespace

logical_request* parse_ciss_request(ciss_list_buffer* B, u8* already_completed) {
  if (already_completed) *already_completed = 0;
  u8* C = B->host_command;
  B->internal_error_flags = 0;
  // The whole host-visible image starts clean (status, residual, more error information, sense),
  // so an answer carries only the fields its own command wrote, never those of the command that
  // used this buffer before.
  std::memset(B->error_info, 0, EI_SENSE + EI_SENSE_AREA);
  static_assert(EI_SENSE + EI_SENSE_AREA >= EI_HOST_COPY_MAX &&
                EI_SENSE + EI_SENSE_AREA <= CISS_ERR_INFO_SIZE);
  zbytes::put_le16(B->error_info + EI_CMD_STATUS, CISS_CMD_SUCCESS);

  if ((diags_options() & DIAGS_READ10_SHORT_CIRCUIT) && B != ps.ovk_cmd_parent &&
      C[CL_CDB] == 0x28) {
    (void)HAL_API_CISS_ReturnCompletion(B);
    if (already_completed) *already_completed = 1;
    return nullptr;
  }

  logical_request* L = alloc_logical_request();
  if (!L) return nullptr;
  L->host.transport_id = HOST_TRANSPORT_CISS;
  L->host.parent = B;
  L->status = 0;
  L->retry_count = RETRIES_DEFAULT;
  L->priority = PRIORITY_DEFAULT;
  const u8 type = C[CL_TYPE_ATTR_DIR] & 0x07;
  const u8 attribute = (C[CL_TYPE_ATTR_DIR] >> 3) & 0x07;
  if (load_relaxed(CtrlrModeVars.all_connectors_hba) && attribute > 4) L->priority = attribute;
  L->host.reply_queue = C[CL_REPLY_QUEUE];
  std::memcpy(L->cdb, C + CL_CDB, sizeof L->cdb);

  if (!parse_sg(L, B)) return nullptr;
  // A command block holds 1 to 16 bytes: a length outside that names bytes the host never gave
  // (or none), so no road below may act on it.
  const u8 cdb_length = C[CL_CDB_LENGTH];
  if (cdb_length == 0 || cdb_length > sizeof L->cdb)
    return reject(L, B, "Invalid CDB length", CL_CDB_LENGTH, 1, cdb_length);

  const u8* lun = C + CL_LUN;
  const u32 lun_low = zbytes::le32(lun);
  const u8* cdb = L->cdb;
  if ((lun_low & LUN_VOLUME_MASK) == LUN_VOLUME && type == CISS_TYPE_CMD) {
    L->unit = lun[0];
    L->request_type = RT_VOLUME;
    if (const volume_row* row = find_volume_row(cdb[0])) {
      L->command = row->command;
      decode_volume_cdb(L);
      if (row->fua_eligible && (cdb[1] & hw::SCSI_CDB_FUA)) {
        if (!ris_loaded() || (ris_drive_cfg_flags() & DCF_DRIVE_WRITE_CACHE) ||
            (ris_cache_cfg_flags() & CCF_WRITE_THROUGH_FUA))
          L->command = CMD_WRITE_THROUGH;
      }
    } else if (cdb[0] == CISS_OP_DATA_IN || cdb[0] == CISS_OP_DATA_OUT) {
      L->command = cdb[1];
      L->request_type = RT_BMIC;
    } else {
      L->command = CMD_SCSI;
      L->block = 0;
      L->block_count = 0;
    }
    if (load_relaxed(IoPathVars.ua_reporting) &&
        (IoPathVars.pending_ua_units.load() != 0 || L->unit > 63)) {
      if (ProcessPendingUAcondition(L) == 2) {
        PendingUAconditionProcessed = 1;
        parse_deallocate_bad_logical(L);
        return nullptr;
      }
    }
    if (load_relaxed(IoPathVars.check_host_sg) == 0) return L;
    return sanity_checked(L);
  }

  L->unit = 64;
  if ((lun[3] & 0x3F) != 0 || lun[2] != 0) {
    L->command = CMD_UNSUPPORTED_LUN;
    L->request_type = RT_UNSUPPORTED_LUN;
  } else if (type == CISS_TYPE_MSG) {
    L->command = CMD_MESSAGE;
    L->request_type = RT_MESSAGE;
  } else if ((lun[3] >> 6) == 1) {
    return reject(L, B, "Invalid LUN", CL_LUN, 8, lun_low);
  } else if ((lun[7] & 0x3F) != 0) {
    L->command = CMD_SCSI;
    L->request_type = RT_PHYSICAL;
  } else if (type != CISS_TYPE_CMD) {
    return reject(L, B, "Invalid CISS ReqType", CL_TYPE_ATTR_DIR, 1, type);
  } else if (cdb[0] == CISS_OP_BMIC_READ || cdb[0] == CISS_OP_BMIC_WRITE) {
    L->unit = cdb[1];
    L->command = cdb[6];
    L->block = zbytes::be32(cdb + 2);
    L->block_count = be16(cdb + 7);
    L->request_type = bmic_command_is_read_or_write(L->command) ? RT_VOLUME : RT_BMIC;
    if (!valid_bmic_unit(L)) return reject(L, B, "Invalid BMIC unit", CL_CDB + 1, 1, L->unit);
  } else if (cdb[0] == CISS_OP_DATA_IN || cdb[0] == CISS_OP_DATA_OUT) {
    L->request_type = RT_BMIC;
    L->command = (cdb[1] == 0xD0 || cdb[1] == 0xD1) ? cdb[1] : CMD_NO_SUCH_BMIC;
    L->block = zbytes::be32(cdb + 4);
    L->block_count = zbytes::be32(cdb + 8);
  } else {
    L->command = CMD_SCSI;
    L->request_type = RT_CONTROLLER_SCSI;
  }
  return sanity_checked(L);
}

namespace {

// The management sense commands a status display sends (identify unit, identify controller,
// sense unit status, identify physical drive, sense configuration): each answers from the
// configuration and the drive records in memory and sends nothing to a drive.
constexpr u8 STATE_QUERIES[] = {0x10, BMIC_ID_CTLR, 0x12, BMIC_ID_PHYS_DRIVE, 0x50};

}  // namespace

bool ciss_request_reads_state_only(const ciss_list_buffer* B) {
  const u8* C = B->host_command;
  if (!C || (C[CL_TYPE_ATTR_DIR] & 0x07) != CISS_TYPE_CMD) return false;
  // Addressed to the controller itself, by the BMIC read command block.
  if (std::any_of(C + CL_LUN, C + CL_LUN + 8, [](u8 b) { return b != 0; })) return false;
  const u8* cdb = C + CL_CDB;
  if (C[CL_CDB_LENGTH] < 10 || C[CL_CDB_LENGTH] > 16 || cdb[0] != CISS_OP_BMIC_READ) return false;
  return std::find(std::begin(STATE_QUERIES), std::end(STATE_QUERIES), cdb[6]) !=
         std::end(STATE_QUERIES);
}
