// What the host path needs of the posted-write control until it is built here.
#pragma once

// Backup power on for the backed lines that a posted write is about to fill (when it is off).
void turn_batteries_on();
