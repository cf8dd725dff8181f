// The record's console commands.
#include "firmware/ris/ris_read.h"
#include "firmware/runtime/console.h"

void ris_print_init() {
  cli_register("test", nullptr, "has_ris", cli_test_drive_has_metadata, "Does Drive have a RIS?");
}
