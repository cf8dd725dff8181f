// Board hooks (least behaviour: the lockup LED hook has no effect on these boards).
#pragma once

#include "kernel/types.h"

void led_lockup(u32 code);
