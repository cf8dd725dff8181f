// The host command set's rows of `host_window` (io/host_window.h), which bring-up installs.
#pragma once

#include "kernel/types.h"

struct ciss_list_buffer;
struct lreq_host_command;

bool ovk_command_acceptable(const u8* command);
bool ovk_queue_command(ciss_list_buffer* buffer);
void ovk_complete_error_info(lreq_host_command* header);
void ovk_set_announcement(u32 value);
void ovk_set_control(u32 value);
bool ovk_reset_pending();
