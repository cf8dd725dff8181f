#include "firmware/io/io_exec.h"

#include "firmware/io/host_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "interface/ciss.h"

namespace {

constexpr u8 BMIC_NO_DATA = 1;
constexpr u8 BMIC_DIAGS_PASS_THRU = 0x42;
constexpr u8 BMIC_NO_SIZE_CHECK = 0xF7;

u32 bad_sg(logical_request* L, const char* text) {
  host_io.BuildInvalidCISSCmdInfo(text, static_cast<ciss_list_buffer*>(L->host.parent), CL_SG, 0,
                                  0);
  return 1;
}

}  // namespace

int sanity_check_sg(logical_request* L) {
  const u8 op = L->cdb[0];
  if (op == hw::SCSI_VERIFY_12 || op == hw::SCSI_VERIFY_16 || op == CISS_OP_DATA_IN ||
      op == CISS_OP_DATA_OUT)
    return 0;
  u64 sum = 0;
  for (u32 i = 0; i < L->sg_count; ++i) {
    const sg_descriptor& e = L->sg[i];
    if (e.flags & SG_DESC_CHAIN) return static_cast<int>(bad_sg(L, "Unexpected SG chain ptr"));
    if (i > 0 && e.length == 0) {
      bad_sg(L, "Unexpected zero-length SG");
      UART_Print(0, "  Opcode: %02X, BMIC_Cmd: %02X\n", op, L->command);
      return 1;
    }
    sum += e.length;
  }
  if ((L->request_type & LREQ_RT_VOLUME) && L->block_count != 0 &&
      sum != static_cast<u64>(L->block_count) * LREQ_BLOCK_BYTES) {
    bad_sg(L, "SGL size inconsistent with CDB blocks");
    UART_Print(0, "(Bad Command lreq_ptr=0x%08llx, block_count=0x%X, sum_sg_byte_count=0x%X)\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(L)), L->block_count,
               static_cast<u32>(sum));
    return 1;
  }
  if (sum == 0 && (op == CISS_OP_BMIC_READ || op == CISS_OP_BMIC_WRITE) &&
      host_io.bmic_get_data_direction(L->command) != BMIC_NO_DATA &&
      L->command != BMIC_NO_SIZE_CHECK && L->command != BMIC_DIAGS_PASS_THRU) {
    bad_sg(L, "transfer size is 0");
    UART_Print(0,
               "(Bad Command lreq_ptr=0x%08llx, BMIC=0x%02X, block_count=0x%X, "
               "sum_sg_byte_count=0x%X)\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(L)), L->command,
               L->block_count, 0u);
    return 1;
  }
  return 0;
}

void parse_deallocate_bad_logical(logical_request* L) {
  if (!L) return;
  if (L->sg_count > LREQ_SG_INLINE) free_logical_sg(L);
  free_logical_request(L);
}

void execute_logical_request(logical_request* L) {
  L->lreq_log_enabled = load_relaxed(IoPathVars.lreq_logging);
  u32 r;
  if (L->request_type & (LREQ_RT_CONTROLLER | LREQ_RT_VOLUME)) {
    const bool rw =
        L->command == CMD_READ || L->command == CMD_WRITE || L->command == CMD_WRITE_THROUGH;
    r = rw ? logical_read_write(L) : host_io.execute_scsi_request(L);
  } else {
    r = host_io.execute_bmic_request(L);
  }
  if (r == 1) logical_request_complete(L);
}
