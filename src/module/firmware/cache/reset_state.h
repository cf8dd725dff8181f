// The write cache's per-part reset (bringup/fresh_state.h): frees the tables and forgets every
// line, list and hook.
#pragma once

void cache_reset_state();
