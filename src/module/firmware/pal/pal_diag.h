// What the PAL shows to people: console lines for failed drive commands (with the filters that
// keep expected failures quiet), the sense dump, the PAL console commands, record dumps and the
// reader of the logs a physical layer may keep. Also the error-logging and fault-injection steps
// of the completion path in their separately callable form, and the accelerated-path hooks
// (which have nothing behind them on this controller).
//
// Locking: the log readers take mrv_lock (when the caller does not hold it) while they read the
// physical layer's buffer; "test broadcast_expander" runs only for a caller that holds it.
#pragma once

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/dumper.h"
#include "kernel/types.h"

struct physical_request;

// 0: the sense dump goes only to the serial output buffer; 1: to the kernel log as well.
extern u8 verbose_drive_failure;
// TASK SET FULL failures seen; one of every PAL_FULL_QUEUE_PRINT_PERIOD is printed.
extern u32 full_queues;
inline constexpr u32 PAL_FULL_QUEUE_PRINT_PERIOD = 500;

// print_drive_error is declared with the drive-access entry points (drive/drive_services.h).
void print_sense_data(const physical_request* r);
void PAL_API_LogErrors(physical_request* r);
void PAL_API_SetupInjectedError(physical_request* r);

// Accelerated-path hooks: fixed answers.
u32 PAL_API_GetAccelAccess(u32 index);
u32 PAL_API_GetAccelPathIoCount(u32 index);
void PAL_API_AccelPath_Notify(u32 index);
u32 PAL_API_AccelIORcvd(u32 index);

// Console handlers (argv[0] is the command word).
int cli_show_attached_device_info(int argc, char** argv);
int cli_show_pal_device_info(int argc, char** argv);
int cli_show_palmgr(int argc, char** argv);
int cli_test_broadcast_expander(int argc, char** argv);
int cli_show_palshim_log(int argc, char** argv);
// Registers the PAL's show and test commands.
void pal_diag_cli_init();

// Physical-layer logs (root 0's get_log / list_logs slots).
inline constexpr u32 PAL_LOG_LIST_MAX = 32;
u32 print_pal_log(u32 log);
u32 dump_pal_log(void* destination, u32 size, u32 log);
void pal_log_init();

// Record dumps.
void pal_show_base_info(const pal_dev_base_info* b);
void pal_show_device_info(const pal_device_info* e, u32 index);
void pal_show_event(const pal_evt* e);

extern const field_desc_record pal_mgr_fields[];
extern const field_desc_record pal_root_fields[];
extern const field_desc_record pal_device_info_fields[];
extern const field_desc_record pal_dev_path_info_fields[];
extern const field_desc_record pal_dev_base_info_fields[];
extern const field_desc_record pal_evt_fields[];
