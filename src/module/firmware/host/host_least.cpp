// Least behaviour of the host transport's intake until the transport lands: every command is
// refused at once, as a transport that is not accepting commands does (command status 10), and
// completes exactly once.
#include "glue/firmware_entry.h"

namespace {
constexpr u16 CMD_STATUS_UNSOLICITED_ABORT = 10;
}

void CISS_NewCommand(ciss_command_list* command) {
  if (!command) return;
  auto* ei = static_cast<ciss_error_info*>(OS_GetCissBufferVirtAddr(command->tag(), 2, 0));
  if (ei) {
    ei->command_status = CMD_STATUS_UNSOLICITED_ABORT;
    command->set_tag(command->tag() | CISS_TAG_ERROR);
  }
  ciss_cmd_completion(command);
}
