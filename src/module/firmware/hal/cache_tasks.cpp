/*
 * Defines the write cache's shared state, zeroed at start so that no PIC reprogramming is marked.
 */
#include "firmware/hal/cache_tasks.h"

cache_state cache = {};
