// One pass-through on the controller's character device as a host program sends it, for the
// machine tests and the benchmarks that load the driver (no test framework needed).
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "glue/ioctl.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/uaccess.h"

namespace ztest {

// A pass-through record: the LUN, the CISS request (simple attribute, direction), the buffer's
// size and user address.
inline std::vector<u8> passthru_record(const std::array<u8, 8>& lun, const std::vector<u8>& cdb,
                                       u8 dir, u16 size, u64 buf) {
  std::vector<u8> r(PT_RECORD_SIZE, 0);
  std::memcpy(r.data(), lun.data(), 8);
  r[PT_REQUEST] = static_cast<u8>(cdb.size());
  r[PT_REQUEST + 1] = static_cast<u8>((CISS_ATTR_SIMPLE << 3) | (dir << 6));
  std::memcpy(&r[PT_REQUEST + 4], cdb.data(), cdb.size());
  r[PT_BUF_SIZE] = static_cast<u8>(size);
  r[PT_BUF_SIZE + 1] = static_cast<u8>(size >> 8);
  for (int i = 0; i < 8; ++i) r[PT_BUF + i] = static_cast<u8>(buf >> (8 * i));
  return r;
}

// What a pass-through brings back: the ioctl's answer, the error record the driver fills (its
// 48 bytes: SCSI status, sense length, command status, residual, sense) and the buffer.
struct passthru_answer {
  int rc = 0;
  u8 scsi_status = 0;
  u8 sense_length = 0;
  u16 command_status = 0;
  u32 residual = 0;
  std::vector<u8> sense;  // the first 24 sense bytes
  std::vector<u8> data;
  u8 key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0; }
  u8 asc() const { return sense.size() > 12 ? sense[12] : 0; }
  u8 ascq() const { return sense.size() > 13 ? sense[13] : 0; }
};

// One pass-through on the controller's character device, as an administrator (or, with admin
// false, an ordinary user) sends it: type CISS_TYPE_CMD or CISS_TYPE_MSG, the host time-out in
// seconds, `data` the buffer sent and read back.
inline passthru_answer passthru(file* dev, const std::array<u8, 8>& lun, const std::vector<u8>& cdb,
                                u8 dir, std::vector<u8> data, u16 timeout = 0,
                                u8 type = CISS_TYPE_CMD, bool admin = true) {
  constexpr u64 REC = 0x10000, BUF = 0x200000;
  std::vector<u8> rec =
      passthru_record(lun, cdb, dir, static_cast<u16>(data.size()), data.empty() ? 0 : BUF);
  rec[PT_REQUEST + 1] = static_cast<u8>(rec[PT_REQUEST + 1] | type);
  rec[PT_REQUEST + 2] = static_cast<u8>(timeout);
  rec[PT_REQUEST + 3] = static_cast<u8>(timeout >> 8);
  if (data.empty()) data.resize(1);
  cred_scope who(cred{admin ? 0u : 1000u, admin ? 0u : 1000u, admin});
  user_memory_scope mem(
      {{REC, rec.data(), rec.size(), true}, {BUF, data.data(), data.size(), true}});
  passthru_answer a;
  a.rc = chrdev_ioctl(dev, ZORVA_IOCTL_PASSTHRU, REC, false);
  const u8* e = rec.data() + PT_ERROR;
  a.scsi_status = e[0];
  a.sense_length = e[1];
  a.command_status = static_cast<u16>(e[2] | e[3] << 8);
  a.residual = static_cast<u32>(e[4] | e[5] << 8 | e[6] << 16 | static_cast<u32>(e[7]) << 24);
  a.sense.assign(e + 16, e + 16 + 24);
  a.data = std::move(data);
  return a;
}

}  // namespace ztest
