#include "firmware/io/io_start.h"

void init_core() {}
void error_handling_init() {}
