// The SAS controller function that puts a SAS domain on the PCI bus (registers and command block:
// hw/sas_ctl.h). The machine adds one with its domain when the description has a "device = sas"
// line.
#pragma once

#include <string>

#include "emu/sas/sas_domain.h"

namespace emu {

struct sas_controller;

sas_controller* sas_controller_add(sas_domain_ptr domain, std::string* error);
// Unbinds the driver, then removes the function.
void sas_controller_remove(sas_controller* c);

}  // namespace emu
