// The configuration layer's entry points that PARSE calls. The I/O engine owns this header so
// that it names no floor above; the configuration layer (ris/) defines what it declares.
#pragma once

// Activates the spares that spare service asked for (spare_service_state 2); nothing otherwise.
// PARSE only, with mrv_lock held or not.
void service_activate_spare();
