#include "firmware/encl/encl_start_least.h"

void sensor_init() {}
void sensor_start() {}
void i2c_backplane_init() {}
void discover_sas_backplanes(u8* a, u8* b, u8* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}
