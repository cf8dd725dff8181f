// Messages on the management socket, as a connection hands each body to the server: /proc reads
// and writes, listings, machine commands and ioctls with their user segments, to the kernel's
// socket and to the controller's device, from an administrator and from another user.
#include "fuzz_machine.h"
#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"
#include "kernel/uaccess.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::boot(zfuzz::four_drives(true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  const u8 who = data[0];
  const std::string device = (who & 1) ? "zorva0" : mgmt::KERNEL_SOCKET;
  const bool admin = (who & 2) == 0;
  cred_scope caller(admin ? cred{0, 0, true} : cred{1000, 1000, false});
  mgmt_handle_body(device, data + 1, size - 1);
  return 0;
}
