// The console's command groups beyond dispatch: "show" and "set" (cli_show_set.cpp), "test" and
// the queue display (cli_test.cpp), "hal", "ahci" and the configuration-table displays
// (cli_hal.cpp); the logs are request_log.h's.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Forms of the queue display: the summary ("show most") and every element ("show all", or the
// word "all").
inline constexpr u32 CLI_QUEUES_ALL = 33;
inline constexpr u32 CLI_QUEUES_SUMMARY = 34;

// Forgets the registrations and the console's line state (the per-case reset of the test
// programs; a fresh load starts from zero).
void cli_reset_state();

void cli_set_init();
void cli_show_init();
void cli_test_init();
void hal_cli_init();
// The "show" rows of the HAL file: "ciss_cfg_space" and "ciss_cfg_table".
void cli_hal_show_init();
// "show adapter_info", "platform_nvram", "pms" and "stripe_locks".
void cli_show_tables_init();

int cli_show_queues(int argc, char** argv);
int cli_show_queues_form(u32 form);
// The command's tag after a command-queue head of the queue display (a new line in this system).
void cli_show_ciss_tag(const void* command);
// The queue watch of the console poll: the oldest waiting requests, at most once a second and
// only while performance statistics and both request logs run and a threshold (timer units) is
// set; nothing in this system sets it (a test does, from its own thread).
extern std::atomic<u32> cli_queue_watch_threshold;
extern u32 cli_last_queue_check_time;
void cli_queue_watch();
void cli_queue_watch_reset();
// The top-level "ahci" row (all words).
int cli_ahci_handler(int argc, char** argv, u32* lens);

// Blocks that "test alloc" handed out and "test free" has not yet returned (at most this many).
inline constexpr u32 CLI_TEST_ALLOC_SLOTS = 16;
// Requests one "test alloc lreq|preq" may take from its pool.
inline constexpr u32 CLI_TEST_ALLOC_MAX_REQUESTS = 16;
// Seconds "test hang" waits at most.
inline constexpr u32 CLI_TEST_HANG_MAX_SECONDS = 30;
// Forgets and returns the blocks "test alloc" handed out (the per-case reset).
void cli_test_reset();

// What the console asks of the parts beside it: the version banner of bring-up, the backup-power
// layer (firmware/encl) and the performance statistics (firmware/diag). Bring-up fills the rows
// their owners have; the status rows answer 0 on success.
struct cli_peer_ops {
  void (*print_fw_and_rom_info)();
  // Turns data preservation on (1) or off (0).
  void (*gb_set_preservation)(u32 on);
  // The flash-backed cache's status words: fbwc, restore time, valid, erase, backup, restore.
  u32 (*gb_get_flash_status)(u32 out[6]);
  u32 (*gb_start_flash_erase)();
  // Backup units present and the map of the charged ones.
  u32 (*gb_battery_status)(u32* count, u32* charged_map);
  // Dumps the performance-statistics record field by field; answers the busy percentage.
  u32 (*dump_pms_record)();
  // The write cache's periodic integrity check while cli_cache_watch_interval is set.
  void (*cli_cache_watch)();
  // Dumps every present box record (the enclosure layer).
  void (*show_box_info_all)();
  // The "mancab" command of the managed-cable layer (words from the command word on).
  int (*managed_cable_cmd)(int argc, char** argv, u64 (*aton)(const char*));
};
extern cli_peer_ops cli_peers;
