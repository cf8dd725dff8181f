// The SAS controller's command block: one frame at a time, carried out within the doorbell write
// (hw/sas_ctl.h). The layer's lock serialises the block.
#include <algorithm>
#include <cstring>

#include "firmware/pal/pal.h"
#include "firmware/sas/sas_layer.h"
#include "hw/sas_ctl.h"
#include "interface/byteorder.h"

namespace {

// Each exported send call reduces to ring, which builds one frame and its scatter/gather list in
// the layer's single block, rings the doorbell and copies the outcome into a result returned by
// value. The caller takes sas_lock first and keeps it until it has read any answer out of
// L->buffer, since a later frame may reuse both block and buffer.
void write_reg(sas_layer* L, u32 reg, u32 v) { PAL_API_WriteRegisterDword(L->regs + reg / 4, v); }

// Fills the block's common part, rings, and reads the outcome back.
sas_frame_result ring(sas_layer* L, u8 kind, u64 address, const u8* frame, u32 frame_length,
                      u8 direction, const sas_sg* sg, u32 sg_count) {
  sas_frame_result out;
  if (frame_length > hw::SASC_FRAME_MAX || sg_count > hw::SASC_MAX_SG) {
    out.result = hw::SASC_RESULT_BAD_BLOCK;
    return out;
  }
  u8* b = L->block;
  // Clearing also wipes the previous command's outcome, so a result byte read after the doorbell
  // is not left over from an earlier frame.
  std::memset(b, 0, hw::SASC_CB_SIZE);
  b[hw::SASC_CB_KIND] = kind;
  b[hw::SASC_CB_SG_COUNT] = static_cast<u8>(sg_count);
  b[hw::SASC_CB_DIRECTION] = direction;
  u32 total = 0;
  for (u32 i = 0; i < sg_count; ++i) {
    u8* e = b + hw::SASC_CB_SG + i * hw::SASC_SG_ENTRY;
    zbytes::put_le64(e + hw::SASC_SG_ADDRESS, sg[i].bus);
    zbytes::put_le32(e + hw::SASC_SG_LENGTH, sg[i].length);
    total += sg[i].length;
  }
  zbytes::put_le32(b + hw::SASC_CB_DATA_LENGTH, total);
  zbytes::put_le64(b + hw::SASC_CB_ADDRESS, address);
  std::memcpy(b + hw::SASC_CB_FRAME, frame, frame_length);
  zbytes::put_le32(b + hw::SASC_CB_FRAME_LENGTH, frame_length);
  write_reg(L, hw::SASC_REG_CMD_ADDR_LO, static_cast<u32>(L->block_bus));
  write_reg(L, hw::SASC_REG_CMD_ADDR_HI, static_cast<u32>(L->block_bus >> 32));
  // Last, because this write runs the command: block and address must be complete before it, and
  // the outcome is read straight after it.
  write_reg(L, hw::SASC_REG_DOORBELL, hw::SASC_DOORBELL_GO);
  // The controller wrote the outcome into the block; a block it could not read at all leaves
  // only its status register.
  out.result = b[hw::SASC_CB_RESULT];
  if (out.result == 0) out.result = static_cast<u8>(sas_read_reg(L, hw::SASC_REG_STATUS));
  out.scsi_status = b[hw::SASC_CB_SCSI_STATUS];
  // Capped at the list's total, so a caller that takes total minus transferred cannot go below
  // zero.
  out.transferred = std::min(zbytes::le32(b + hw::SASC_CB_TRANSFERRED), total);
  std::memcpy(out.sense, b + hw::SASC_CB_SENSE, sizeof out.sense);
  return out;
}

}  // namespace

// reg is a byte offset while regs points to 32-bit words: offset 8 is regs[2].
u32 sas_read_reg(sas_layer* L, u32 reg) { return PAL_API_ReadRegisterDword(L->regs + reg / 4); }

void sas_lock(sas_layer* L) { OS_AcquireSpinLock(&L->lock); }
void sas_unlock(sas_layer* L) { OS_ReleaseSpinLock(&L->lock); }

// A cap of 4096 becomes one entry of 1024 bytes, so the list never offers more than the layer's
// buffer holds.
sas_frame_result sas_smp(sas_layer* L, u64 address, const u8* request, u32 length, u32 cap) {
  const sas_sg sg{L->buffer_bus, std::min(cap, SAS_BUFFER_BYTES)};
  return ring(L, hw::SASC_KIND_SMP, address, request, length, hw::SASC_DIR_IN, &sg, 1);
}

// The request travels inside the block, so the list serves only the answer and the direction is
// fixed.
sas_frame_result sas_smp_to(sas_layer* L, u64 address, const u8* request, u32 length,
                            const sas_sg* sg, u32 sg_count) {
  return ring(L, hw::SASC_KIND_SMP, address, request, length, hw::SASC_DIR_IN, sg, sg_count);
}

sas_frame_result sas_scsi_in(sas_layer* L, u64 address, const u8* cdb, u32 cdb_length,
                             u32 length) {
  const sas_sg sg{L->buffer_bus, std::min(length, SAS_BUFFER_BYTES)};
  return ring(L, hw::SASC_KIND_SSP, address, cdb, cdb_length, hw::SASC_DIR_IN, &sg, 1);
}

// With sg_count 0 the total is 0, and transferred then comes back as 0 whatever the block says.
sas_frame_result sas_scsi(sas_layer* L, u64 address, const u8* cdb, u32 cdb_length, u8 direction,
                          const sas_sg* sg, u32 sg_count) {
  return ring(L, hw::SASC_KIND_SSP, address, cdb, cdb_length, direction, sg, sg_count);
}
