// Module parameters of the driver.
#pragma once

#include "kernel/errno.h"

extern unsigned long heap_initial;
extern unsigned long heap_max;
