#include "firmware/io/io_start.h"

void init_raid() {}
void init_core() {}
void sg_init() {}
void error_handling_init() {}
