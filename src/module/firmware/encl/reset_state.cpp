/*
 * Runs the resets of the cages, cables, boxes, backup layer and sensors, and assigns
 * encl_secret_defaults over whatever encl_secrets held.
 */
#include "firmware/encl/reset_state.h"

#include "firmware/encl/managed_cable.h"

#include "firmware/encl/backup_layer.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/encl/sensors.h"

void encl_reset_state() {
  i2c_cages_reset();
  managed_cable_reset();
  encl_boxes_reset();
  encl_secrets = encl_secret_defaults;
  backup_layer_reset();
  sensors_reset_state();
}
