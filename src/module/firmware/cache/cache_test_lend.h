// The backed memory lent whole to a diagnostic memory test (cache_test_lend.cpp); bring-up
// installs both in `cache_io`.
#pragma once

// True when lent: write caching is stopped and the memory holds nothing the cache needs.
bool cache_lend_memory_for_test();
// Gives it back: the configuration area as it was, the line-status area empty.
void cache_return_memory_from_test();
// A fresh load: nothing is lent.
void cache_test_lend_reset();
