#include "firmware/encl/encl_start_least.h"

#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER void i2c_backplane_init() {}
ZORVA_PLACEHOLDER void discover_sas_backplanes(u8* a, u8* b, u8* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}
