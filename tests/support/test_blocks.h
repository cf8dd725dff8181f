// Command blocks as the driver lays them out, for submissions straight to the firmware's
// intake. The completion goes to the driver's real completion entry, bound to a stand-in
// controller record that only counts completions.
#pragma once

#include "kernel/types.h"

// A zeroed block whose error information is `err_info` (272 bytes), tag = its own address.
u8* test_block_new(u8* err_info);
void test_block_free(u8* block);
// Completions the driver's entry has seen for blocks made here.
s32 test_blocks_completed();
// Puts the host transport and the I/O path back as a fresh load of the module has them (no
// transport active, no list buffers, nothing inbound or counted), whatever an earlier case in
// this process left.
void test_io_path_fresh();
