// The enclosure layer's state back to a fresh load's (bringup/fresh_state.h).
#pragma once

void encl_reset_state();
