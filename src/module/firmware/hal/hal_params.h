// The HAL's device parameters read by the version report (least behaviour: no boot block).
#pragma once

const char* hal_bootblock_version();
