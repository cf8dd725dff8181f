// Least behaviour of the board's serial number until the board record carries one: blanks.
#include "firmware/host/scsi_targets.h"

__attribute__((weak)) const char* get_board_serial_number() { return "               "; }
