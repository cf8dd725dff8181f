// The NVRAM entry points start-up calls, under the name start-up includes them by.
#pragma once

#include "firmware/nvram/nvram.h"
#include "firmware/nvram/platform_table.h"
