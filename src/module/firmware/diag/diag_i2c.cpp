// The host's raw access to the board's I2C devices through the diagnostic pass-through: a read
// of a device's bytes, or a write that is read back and compared. Offsets and counts stay inside
// the device and the host's buffer.
#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/diag/diag_tests.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/sg_list.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "interface/ciss_codes.h"

namespace {

constexpr u8 DIR_READ = 0x26;
constexpr u8 DIR_WRITE = 0x27;
constexpr u32 I2C_ATTEMPTS = 5;
constexpr u8 ASC_DIAGNOSTIC_FAILURE = 0x40;
constexpr u8 SENSE_FIXED_FORMAT = 0x70;
constexpr u8 SENSE_ADDITIONAL_LENGTH = 10;

// Either the whole transfer succeeds or the result is 0. A short count is treated like an error
// and the next attempt starts again from the same offset, so callers compare the result with count
// and never see a partial length.
u32 read_device(u32 handle, u8* buffer, u32 offset, u32 count) {
  for (u32 a = 0; a < I2C_ATTEMPTS; ++a)
    if (board_read_i2c_device(handle, buffer, offset, count) == count) return count;
  sob_alert("I2C read Failed: I2C device %u\n", handle);
  return 0;
}

u32 write_device(u32 handle, const u8* buffer, u32 offset, u32 count) {
  for (u32 a = 0; a < I2C_ATTEMPTS; ++a)
    if (board_write_i2c_device(handle, buffer, offset, count) == count) return count;
  sob_alert("I2C write Failed: I2C device %u\n", handle);
  return 0;
}

// The host command ends with a check condition: the device could not be read.
void read_failed(logical_request* L) {
  host_transport_set_cmd_status(&L->host, CISS_CMD_TARGET_STATUS, 0);
  // The sense bytes are written only if the transport hands out a buffer; on null the command
  // still carries the target status set above.
  if (u8* s = host_transport_set_scsi_resp_data(&L->host, hw::SCSI_STATUS_CHECK_CONDITION,
                                                hw::SENSE_FIXED_LENGTH)) {
    std::memset(s, 0, hw::SENSE_FIXED_LENGTH);
    s[0] = SENSE_FIXED_FORMAT;
    s[2] = hw::SK_MISCOMPARE;
    // Counts the bytes after byte 7, so the fixed-format sense data is 8 + 10 = 18 bytes long.
    s[7] = SENSE_ADDITIONAL_LENGTH;
    s[12] = ASC_DIAGNOSTIC_FAILURE;
  }
}

}  // namespace

void DiagReadWriteI2C(logical_request* L) {
  const u32 handle = L->cdb[9];
  // Offset and count arrive low byte first: cdb[2] = 0x10 and cdb[3] = 0x01 give offset 0x0110.
  const u32 offset = static_cast<u32>(L->cdb[2] | L->cdb[3] << 8);
  const u32 asked = static_cast<u32>(L->cdb[4] | L->cdb[5] << 8);
  const u32 buffer_length = diag_data_transfer_length(L);
  // The count never exceeds the host's buffer.
  const u32 count = std::min(asked ? asked : buffer_length, buffer_length);
  const u32 size = board_get_i2c_device_size(handle);
  const u8 direction = L->cdb[0];
  // A count of 0 gets this far only when the host's buffer length is 0, because an asked count of
  // 0 means the whole buffer.
  if (count == 0 || offset + count > size || (direction != DIR_READ && direction != DIR_WRITE)) {
    L->status = LREQ_STATUS_INVALID;
    return;
  }
  auto* data = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, count));
  if (!data) return;
  // Bytes that a failed read leaves untouched reach the host as zeros instead of old pool
  // contents.
  std::memset(data, 0, count);
  if (direction == DIR_READ) {
    // The buffer is sent even after a failure; read_failed has by then set the check condition.
    if (read_device(handle, data, offset, count) != count) read_failed(L);
    diag_send_to_host(L, data, count);
    __mem_free(MEM_POOL_SHRAM, data);
    return;
  }
  (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(data), count, 0, SGCOPY_BRIDGE, nullptr);
  auto* verify = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, count));
  bool good = false;
  // The read back goes to a second buffer so the host's data stays intact for the compare. Without
  // that buffer the device is not written at all.
  if (verify && write_device(handle, data, offset, count) == count &&
      read_device(handle, verify, offset, count) == count)
    good = std::memcmp(data, verify, count) == 0;
  if (!good) {
    if (verify) UART_Print(0, "I2C Write Verify FAILED\n");
    UART_Print(0, "I2CWrite to I2C device %u failed\n", handle);
    L->status = LREQ_STATUS_FAILED;
  }
  if (verify) __mem_free(MEM_POOL_SHRAM, verify);
  __mem_free(MEM_POOL_SHRAM, data);
}
