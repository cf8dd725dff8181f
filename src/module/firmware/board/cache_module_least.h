// The cache module description as start-up uses it.
#pragma once

#include "firmware/hal/cache_module.h"
