// The cache PIC's firmware image as the ROM layout holds it: the checks the programming makes
// before it touches the PIC (the header's name and version, then every record of the Intel HEX
// text: its characters, its length, its type, the extended addresses that turn the writes off
// and on), and the same bytes as the image of a drive carrier and of a backplane PIC (every
// record from the first program record to the end record). Pure: no register is read or
// written.
//
// Input: the image's bytes, held in a buffer of exactly that size so that a read past them shows
// under ASan.
#include <cstddef>
#include <vector>

#include "firmware/encl/backup_pic.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/runtime/print.h"
#include "kernel/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog_set_echo(nullptr);
  // The checks' messages stay in the firmware's serial buffer: a kernel log line per message
  // would grow the log's ring, and every input that leaves memory allocated costs a leak scan.
  mute_uart = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::vector<u8> image(data, data + size);
  u8 version = 0, subversion = 0;
  (void)gb_pic_check_image(image.empty() ? nullptr : image.data(), static_cast<u32>(image.size()),
                           &version, &subversion);
  for (u32 carrier : {0u, 1u})
    (void)cage_flash_check_image(image.empty() ? nullptr : image.data(),
                                 static_cast<u32>(image.size()), carrier);
  return 0;
}
