// The core spinlocks of the I/O engine, initialised first at start-up.
//
// The locks start statically free, so prints work even before initialize_core_spinlocks runs.
#pragma once

#include "firmware/runtime/rtos.h"

extern os_spinlock big_spinlock;
extern os_spinlock uart_spinlock;
extern os_spinlock preq_timeout_Lock;

void initialize_core_spinlocks();
