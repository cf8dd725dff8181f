// The PAL event task (least behaviour: waits on its event and ends when thread_exit asks it to).
#pragma once

#include "kernel/types.h"

inline constexpr u32 EVENT_PAL = 12;

extern u32 PALMgr_Events;
void PAL_Event_Task();
