// Start-up entry points of the services task and the sensor-data sampling.
//
// Placeholders until background operations are built: nothing to prepare; the services thread is
// started when asked; services and the sampling are not run.
#pragma once

#include "kernel/types.h"

void services_init();
void service_task_start();
void service_start(u32 service_index, void* parameters, u32 first_time, u32 period);
void vrkd_init(u64 record_virt, u32 interval);
void vrkd_initiate_sampling();
