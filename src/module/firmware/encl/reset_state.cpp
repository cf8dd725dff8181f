#include "firmware/encl/reset_state.h"

#include "firmware/encl/backup_layer.h"
#include "firmware/encl/sensors.h"

void encl_reset_state() {
  backup_layer_reset_state();
  sensors_reset_state();
}
