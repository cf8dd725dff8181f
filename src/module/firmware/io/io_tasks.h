// Task bodies of the I/O engine and the heartbeat tick (least behaviour: each task waits on its
// event and ends when thread_exit asks it to).
#pragma once

#include <atomic>

#include "firmware/drive/neighbour_flags.h"
#include "firmware/io/io_path.h"
#include "kernel/types.h"

inline constexpr u32 EVENT_PARSE = 0;
inline constexpr u32 EVENT_CMPLT = 4;
inline constexpr u32 EVENT_RECOVER = 14;
inline constexpr u32 EVENT_HEARTBEAT = 18;

extern u32 Recover_Events;
extern u32 Heartbeat_Events;
extern std::atomic<u8> parse_ready_to_accept_cmd;
extern u32 alloc_logical_stall_count_2;

void Parse_Task();
// PARSE's intake: takes, parses and executes every command of the inbound list (PARSE only).
void parse_inbound_commands();
void Error_Task();
void Complete_Task();
void Heartbeat_Task();
void heartbeat_timer_timeout(unsigned long arg);
void DMA_Complete_Task();
void Readfill_Complete_Task();
void Dispatch_Thread();
void Mapper_Task();
