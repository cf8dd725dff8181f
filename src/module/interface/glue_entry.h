// The glue's entry points that the firmware calls: command completion and the host buffers
// behind a command, the resource record and the driver callback record, and what the physical
// layer asks of the driver (register blocks, interrupt routines, DMA mapping of its lists).
//
// Part of the glue-firmware interface: every function here is implemented by the glue
// (cmd_path.cpp, resources.cpp, registry.cpp) and declared only here. The firmware calls them
// through `glue_entry` (below), whose rows the glue fills when the module is loaded
// (glue/entry_rows.cpp), and reads the driver callback record, which the glue fills at its
// start; the firmware never names a glue symbol. The controller record stays the glue's: the
// firmware only holds it as an opaque handle and passes it back.
//
// Locking: none. The rows are written once, at load, before any caller runs, and only read
// afterwards.
#pragma once

#include "interface/ciss.h"
#include "interface/resource_info.h"
#include "interface/sg_descriptor.h"
#include "kernel/types.h"

struct zorva_ctlr_info;  // the glue's controller record (opaque to the firmware)

// An interrupt routine the physical layer registers: non-zero when handled.
using zorva_isr_t = u32 (*)(void* arg, u32 vector);

// ---- the command path
// ---------------------------------------------------------------------------- Completion: the
// firmware calls it once per block handed to CISS_NewCommand.
void ciss_cmd_completion(ciss_command_list* block);
// The host virtual address behind a command given by its tag or block address: kind 1 the buffer
// of element n, kind 2 the error information; none when there is no such buffer.
inline constexpr u32 OS_GET_CISS_BUFFER_DATA = 1;
inline constexpr u32 OS_GET_CISS_BUFFER_ERROR = 2;
void* OS_GetCissBufferVirtAddr(u64 value, u32 kind, u32 n);

// ---- resources
// ----------------------------------------------------------------------------------- The resource
// record, built on the first call and copied into the caller's record; its debug print.
void drvr_get_raid_resource_info(raid_resource_info* out);
u32 print_raid_resource_info();

// The driver callback record: its first slot builds the virtual PAL's children.
struct drvr_callback_interface {
  void (*pal_init)(void* parent_root, u32 unused);
  void (*get_raid_resource_info)();
  void (*get_cache_info)();
  void* reserved[2];
};
extern drvr_callback_interface g_DrvrCallbackInterface;

// ---- the physical layer's requests
// --------------------------------------------------------------- The register block of an adapter,
// the disk controller's record, the interrupt routine's argument (the virtual PAL root) and the
// routine itself.
void* VPAL_OS_GetMemBARVirtAddr(zorva_ctlr_info* h);
zorva_ctlr_info* get_disk_h_ptr();
void set_virtual_pal_root(zorva_ctlr_info* h, void* root);
u32 pal_save_hw_interrupt(zorva_ctlr_info* h, u32 unused, zorva_isr_t isr);
// DMA mapping of a request's host buffers (the list is rewritten with bus addresses).
u32 zorva_map_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);
u32 zorva_unmap_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);

// The rows the firmware calls the glue through; see the functions above.
struct glue_entry_ops {
  void (*ciss_cmd_completion)(ciss_command_list* block);
  void* (*OS_GetCissBufferVirtAddr)(u64 value, u32 kind, u32 n);
  void (*drvr_get_raid_resource_info)(raid_resource_info* out);
  u32 (*print_raid_resource_info)();
  void* (*VPAL_OS_GetMemBARVirtAddr)(zorva_ctlr_info* h);
  zorva_ctlr_info* (*get_disk_h_ptr)();
  void (*set_virtual_pal_root)(zorva_ctlr_info* h, void* root);
  u32 (*pal_save_hw_interrupt)(zorva_ctlr_info* h, u32 unused, zorva_isr_t isr);
  u32 (*zorva_map_sg_list)(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);
  u32 (*zorva_unmap_sg_list)(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);
};
extern glue_entry_ops glue_entry;
