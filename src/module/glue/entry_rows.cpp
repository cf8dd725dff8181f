// The glue's rows of the glue-firmware table (interface/glue_entry.h), in place from the module's
// load: the firmware calls them from its start-up on, which the glue itself starts, and test
// programs that link the firmware's objects reach them without the module's entry.
#include "interface/glue_entry.h"

namespace {

bool fill_glue_rows() {
  glue_entry.ciss_cmd_completion = ciss_cmd_completion;
  glue_entry.OS_GetCissBufferVirtAddr = OS_GetCissBufferVirtAddr;
  glue_entry.drvr_get_raid_resource_info = drvr_get_raid_resource_info;
  glue_entry.print_raid_resource_info = print_raid_resource_info;
  glue_entry.VPAL_OS_GetMemBARVirtAddr = VPAL_OS_GetMemBARVirtAddr;
  glue_entry.get_disk_h_ptr = get_disk_h_ptr;
  glue_entry.set_virtual_pal_root = set_virtual_pal_root;
  glue_entry.pal_save_hw_interrupt = pal_save_hw_interrupt;
  glue_entry.zorva_map_sg_list = zorva_map_sg_list;
  glue_entry.zorva_unmap_sg_list = zorva_unmap_sg_list;
  return true;
}

[[maybe_unused]] const bool glue_rows_filled = fill_glue_rows();

}  // namespace
