// The rank of every lock of the module: the one table of the order in which the glue and the
// firmware take their locks. A thread takes locks in rising rank only; debug builds check it on
// every take (kernel/lock_rank.h) and abort on an inversion, naming both locks.
//
// Part of the glue-firmware interface: both sides include it. Each lock's definition or
// initialisation names its class below; a lock without one is not checked.
//
// Read top to bottom, the table is the order: the kernel's PCI probe mutex (rank 100, held while
// the glue probes and removes an adapter) comes before all of them. Locks of one rank are never
// held together, except where a class is marked nestable (none is now).
#pragma once

#include "kernel/lock_rank.h"

// One record per lock class, in rank order (a copy per translation unit; the check knows a class
// by its rank, so two classes share a rank only when their locks are never held together).

// The firmware's global interrupt lock. Firmware code runs under it; the glue's completion path
// is called under it, so every glue lock comes after it.
constexpr lock_rank_class ZORVA_LOCK_MRV = {200, false, "mrv_lock"};
// The firmware's spare global lock (initialised at start-up, taken nowhere now).
constexpr lock_rank_class ZORVA_LOCK_BIG = {210, false, "big_spinlock"};

// The glue: the cache-flush lock, the pass-through count, the scan flag, then the controller lock
// (slots, completions' result mapping, the device table).
constexpr lock_rank_class ZORVA_LOCK_GLUE_CACHE_FLUSH = {300, false, "cache_flush_lock"};
constexpr lock_rank_class ZORVA_LOCK_GLUE_PASSTHRU = {310, false, "passthru_lock"};
constexpr lock_rank_class ZORVA_LOCK_GLUE_SCAN = {320, false, "scan_lock"};
constexpr lock_rank_class ZORVA_LOCK_GLUE_CTLR = {330, false, "ctlr lock"};

// The host transport's inbound list and list-buffer pool (ParseVars.ciss_lock).
constexpr lock_rank_class ZORVA_LOCK_CISS = {400, false, "ciss_lock"};

// The I/O engine: stripe locks, the elevator, the physical requests' time-out list.
constexpr lock_rank_class ZORVA_LOCK_STRIPE = {500, false, "ST_Lock"};
constexpr lock_rank_class ZORVA_LOCK_ELEVATOR = {510, false, "Elevator_Lock"};
constexpr lock_rank_class ZORVA_LOCK_PREQ_TIMEOUT = {520, false, "preq_timeout_Lock"};

// The AHCI layer's port locks (one per port; no two are held together, of one adapter or of
// two), then its adapter lock (the adapter flags, taken inside a port's lock; two are never held
// together), then the HAL's DMA engine.
constexpr lock_rank_class ZORVA_LOCK_AHCI_PORT = {590, false, "AHCI port lock"};
// The SAS layer's lock (its command block and device list), never held with an AHCI lock.
constexpr lock_rank_class ZORVA_LOCK_SAS_LAYER = {595, false, "SAS layer lock"};
constexpr lock_rank_class ZORVA_LOCK_AHCI_ADAPTER = {600, false, "AHCI adapter lock"};
constexpr lock_rank_class ZORVA_LOCK_DMA = {610, false, "DMA_Lock"};

// The memory pools and heaps, never nested with one another: the logical and physical request
// pools, SHRAM, XRRAM, the byte pool's set-up and deferred-free queue.
constexpr lock_rank_class ZORVA_LOCK_LOGICAL_POOL = {700, false, "logical_lock"};
constexpr lock_rank_class ZORVA_LOCK_PHYSICAL_POOL = {700, false, "physical_lock"};
constexpr lock_rank_class ZORVA_LOCK_SHRAM = {700, false, "SHRAM_Lock"};
constexpr lock_rank_class ZORVA_LOCK_XRRAM = {700, false, "XRRAM_Lock"};
constexpr lock_rank_class ZORVA_LOCK_BYTE_POOL_INIT = {700, false, "byte pool init_lock"};
constexpr lock_rank_class ZORVA_LOCK_BYTE_POOL_QUEUE = {700, false, "dmo_queue_lock"};

// The monitor counters, the RTOS object lists (mailboxes, semaphores, mutexes), the console's
// command list.
constexpr lock_rank_class ZORVA_LOCK_MONITOR = {800, false, "monitor_lock"};
constexpr lock_rank_class ZORVA_LOCK_RTOS_LISTS = {850, false, "rtos_list_lock"};
constexpr lock_rank_class ZORVA_LOCK_CLI_COMMANDS = {860, false, "cli_cmds_lock"};
// The services' running flags (nothing is taken under it).
constexpr lock_rank_class ZORVA_LOCK_SERVICES = {870, false, "S_Lock"};

// The serial output, last: anything may print.
constexpr lock_rank_class ZORVA_LOCK_UART = {900, false, "uart_spinlock"};
// The black box's copy of the console output, filled from the serial output under its lock.
constexpr lock_rank_class ZORVA_LOCK_BLACK_BOX_CONSOLE = {910, false, "bb_console_lock"};
