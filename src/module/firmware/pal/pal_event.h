// The PAL event task and its event group (declared with the rest of the PAL).
#pragma once

#include "firmware/pal/pal.h"
