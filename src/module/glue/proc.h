// The /proc views of the disk controller: the mid-layer's host page and the driver's own entry
// "driver/zorva/zorva0", whose writes switch the controller-log copy or reach the console.
#pragma once

#include "glue/zorva.h"
#include "kernel/procfs.h"

int zorva_proc_info(Scsi_Host* sh, char* buffer, char** start, long offset, int length,
                    int write_flag);
int zorva_proc_get_info(char* page, char** start, long offset, int count, int* eof, void* data);
int zorva_proc_write(file* f, const char* text, unsigned long length, void* data);
void zorva_proc_init(zorva_ctlr_info* h);
int zorva_cleanup_procfs();
// Removes the entries when they belong to this record.
void zorva_cleanup_procfs_for(zorva_ctlr_info* h);
