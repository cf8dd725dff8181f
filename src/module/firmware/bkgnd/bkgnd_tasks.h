// Task bodies of background operations and services. BKGND polls the console and runs the
// periodic checks; SERVICES and IDLE are placeholders until background operations are built:
// each waits, and ends when thread_exit asks it to.
#pragma once

#include <atomic>

#include "firmware/drive/neighbour_flags.h"
#include "kernel/types.h"

inline constexpr u32 EVENT_IDLE = 17;
inline constexpr u32 EVENT_SERVICES = 20;

extern u32 services_event;
extern u32 Bkgnd_Events;
extern std::atomic<u8> host_background_paused;

void Bkgnd_Disk_Task();
void services_task();
void Idle_Task();
