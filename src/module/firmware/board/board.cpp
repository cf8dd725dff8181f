#include "firmware/board/board.h"

void led_lockup(u32) {}
