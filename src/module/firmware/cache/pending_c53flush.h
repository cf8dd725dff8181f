// What the flush needs of the posted-write control until it is built here.
#pragma once

// Turns backup power off once the cache holds nothing that it must keep over a power loss.
void turn_batteries_off_if_cache_empty();
