// Least behaviour of the console's BMIC pass-through until the console lands: a line is taken and
// dropped (it is never pending).
#include "firmware/runtime/console.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u32 cli_pass_through(const char* text, u32) { return text ? 0 : 1; }
