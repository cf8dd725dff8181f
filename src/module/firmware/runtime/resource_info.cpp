#include "interface/resource_info.h"

raid_resource_info drvr_raid_resource_inf = {};
