/*
 * Returns the drive part to its just-loaded state by resetting discovery.
 */
#include "firmware/drive/reset_state.h"

#include "firmware/drive/core/discovery.h"

void drive_reset_state() { discovery_reset(); }
