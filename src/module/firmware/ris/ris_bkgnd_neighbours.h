// What the configuration layer asks of background operations: a pause of background work around
// a change of a unit's drive map that a running rebuild or scan must not see half done.
//
// The configuration layer owns this header so that it names no floor above; background
// operations (bkgnd/) define what it declares.
#pragma once

// Pauses background work and returns once the background task has acknowledged the pause.
void background_suspend();
// Ends the pause.
void background_resume();
