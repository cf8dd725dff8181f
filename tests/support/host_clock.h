// The host sets the controller's clock as it does at every boot: the host-wellness command with
// its time tag ("TD": 13:45:30 on 2026-12-31, in BCD).
#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"

namespace ztest {

// The passthrough's return code; -1 when the controller device never appeared.
inline int set_controller_clock() {
  std::vector<u8> b(16384, 0);
  zbytes::put_le32(b.data(), 0x3E57483C);
  const u8 td[] = {'T', 'D', 8, 0, 0x13, 0x45, 0x30, 0x00, 0x12, 0x31, 0x20, 0x26};
  std::copy(std::begin(td), std::end(td), b.begin() + 4);
  file* dev = wait_for_controller_device();
  if (!dev) return -1;
  const passthru_answer a =
      passthru(dev, {}, bmic::cdb(0xA5, false, 0, static_cast<u16>(b.size())), CISS_XFER_WRITE, b);
  chrdev_release(dev);
  return a.rc;
}

}  // namespace ztest
