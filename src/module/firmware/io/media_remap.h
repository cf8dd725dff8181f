// Media-error remapping: a bad block of a member drive is reassigned or rewritten once its good
// data is saved; the remap record inside the configuration record lets a restart finish a remap
// that was cut short.
#pragma once

// Finishes the remap the loaded configuration's remap record holds (the load calls it when the
// record's drive is one that the load found).
void finish_remap();
