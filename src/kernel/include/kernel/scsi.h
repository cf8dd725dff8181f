// The SCSI mid-layer: host templates, hosts, devices, scan, command submission with scatter
// lists of host memory, completion, time-outs with the error-handler escalation, and a small
// disk helper for front ends and tests.
//
// Each host has a dispatcher thread, which calls queuecommand, and an error-handler thread,
// which runs the eh_* handlers; both are counted kernel threads. The driver's done routine may be
// called from any thread, also from inside queuecommand and under the driver's own locks: it only
// queues the command, so the mid-layer never re-enters queuecommand from inside done. Called from
// an interrupt handler, the queued completions run, and the commands their callbacks send are
// dispatched, on that interrupt thread once its handlers have returned (as a kernel completes
// commands in the soft interrupt that follows the hard one), with no handler and no driver lock
// held; elsewhere the dispatcher does both. queuecommand is thus called from the dispatcher or
// from an interrupt thread on its way out, one call at a time, and must not sleep.
//
// A command that does not complete within its time-out belongs to the error handler: it stops
// dispatching to the host, waits until every other command of the host has completed or timed
// out, then climbs abort -> device reset -> bus reset -> host reset until a step answers SUCCESS.
// Commands it recovered complete with DID_TIME_OUT (or are retried while retries remain); when
// every step fails their devices go offline and the commands complete with DID_NO_CONNECT. A
// done call for a command the error handler already finished is ignored.
//
// Locking: the mid-layer calls no driver routine with its own locks held. Driver routines are
// called from kernel threads (dispatcher, interrupt threads on their way out, error handler,
// scan) or the caller of scsi_add_device and friends.
#pragma once

#include <string>

#include "hw/scsi.h"
#include "kernel/dma.h"
#include "kernel/types.h"

struct Scsi_Host;
struct scsi_device;
struct scsi_cmnd;
struct proc_dir_entry;

inline constexpr unsigned SCSI_MAX_CDB = 16;
inline constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;

// queuecommand answers.
inline constexpr int SCSI_MLQUEUE_HOST_BUSY = 0x1055;
inline constexpr int SCSI_MLQUEUE_DEVICE_BUSY = 0x1056;
// Error-handler answers.
inline constexpr int SUCCESS = 0x2002;
inline constexpr int FAILED = 0x2003;

// Host byte of the result (result = host byte << 16 | SCSI status).
inline constexpr int DID_OK = 0x00;
inline constexpr int DID_NO_CONNECT = 0x01;
inline constexpr int DID_BUS_BUSY = 0x02;
inline constexpr int DID_TIME_OUT = 0x03;
inline constexpr int DID_BAD_TARGET = 0x04;
inline constexpr int DID_ABORT = 0x05;
inline constexpr int DID_ERROR = 0x07;
inline constexpr int DID_RESET = 0x08;
inline constexpr int DID_SOFT_ERROR = 0x0B;
inline constexpr int host_byte(int result) { return (result >> 16) & 0xFF; }
inline constexpr int status_byte_of(int result) { return result & 0xFF; }

inline constexpr u8 SAM_STAT_GOOD = hw::SCSI_STATUS_GOOD;
inline constexpr u8 SAM_STAT_CHECK_CONDITION = hw::SCSI_STATUS_CHECK_CONDITION;
inline constexpr u8 SAM_STAT_BUSY = hw::SCSI_STATUS_BUSY;

// Opcodes the mid-layer and the disk helper send, by the names drivers know (the values are the
// shared SCSI vocabulary's).
inline constexpr u8 TEST_UNIT_READY = hw::SCSI_TEST_UNIT_READY;
inline constexpr u8 INQUIRY = hw::SCSI_INQUIRY;
inline constexpr u8 READ_16 = hw::SCSI_READ_16;
inline constexpr u8 WRITE_16 = hw::SCSI_WRITE_16;
inline constexpr u8 SERVICE_ACTION_IN_16 = hw::SCSI_SERVICE_ACTION_IN_16;
inline constexpr u8 SAI_READ_CAPACITY_16 = hw::SCSI_SAI_READ_CAPACITY_16;
inline constexpr u8 REPORT_LUNS = hw::SCSI_REPORT_LUNS;

inline constexpr u8 TYPE_DISK = hw::SCSI_PERIPHERAL_DISK;
inline constexpr u8 TYPE_ROM = hw::SCSI_PERIPHERAL_CDROM;
inline constexpr u8 TYPE_RAID = hw::SCSI_PERIPHERAL_RAID;
inline constexpr u8 TYPE_NO_LUN = 0x7F;
inline constexpr unsigned MAX_SCSI_DEVICE_CODE = 15;
// Names of the peripheral device types 0 to 14, each 17 characters wide.
KAPI extern const char* const scsi_device_types[MAX_SCSI_DEVICE_CODE];
// The name of a device type: the table above, "Unknown" past it.
KAPI const char* scsi_device_type_name(unsigned type);

struct scsi_host_attr {
  const char* name;
  // Writes the attribute's text into buf (a page of PAGE_SIZE bytes); answers its length or a
  // negative errno.
  long (*show)(Scsi_Host* host, char* buf);
};
struct scsi_device_attr {
  const char* name;
  long (*show)(scsi_device* sdev, char* buf);
};

struct scsi_host_template {
  const char* name;
  const char* proc_name;  // directory under /proc/scsi for proc_info; defaults to name
  int (*queuecommand)(scsi_cmnd* cmd, void (*done)(scsi_cmnd*));
  int (*eh_abort_handler)(scsi_cmnd* cmd);
  int (*eh_device_reset_handler)(scsi_cmnd* cmd);
  int (*eh_bus_reset_handler)(scsi_cmnd* cmd);
  int (*eh_host_reset_handler)(scsi_cmnd* cmd);
  int (*slave_alloc)(scsi_device* sdev);
  int (*slave_configure)(scsi_device* sdev);
  void (*slave_destroy)(scsi_device* sdev);
  // Asynchronous scan: scan_start runs on the scan thread, then scan_finished is polled once a
  // tick until it answers non-zero (elapsed: jiffies since the start). Without them the
  // mid-layer probes channels, targets and luns with INQUIRY itself.
  void (*scan_start)(Scsi_Host* host);
  int (*scan_finished)(Scsi_Host* host, unsigned long elapsed);
  // Old-style /proc/scsi/<proc_name>/<host_no> page: write_flag 0 reads (answers bytes from
  // offset on, *start where they begin), 1 writes length bytes of buffer.
  int (*proc_info)(Scsi_Host* host, char* buffer, char** start, long offset, int length,
                   int write_flag);
  int (*ioctl)(scsi_device* sdev, int cmd, void* arg);
  int (*compat_ioctl)(scsi_device* sdev, int cmd, void* arg);
  const scsi_host_attr* const* shost_attrs;   // null-terminated
  const scsi_device_attr* const* sdev_attrs;  // null-terminated
  int can_queue;
  int this_id;
  unsigned short sg_tablesize;
  unsigned max_sectors;
  short cmd_per_lun;
};

struct Scsi_Host {
  const scsi_host_template* hostt;
  unsigned host_no;
  int can_queue;
  short cmd_per_lun;
  unsigned short sg_tablesize;
  unsigned max_sectors;
  unsigned max_channel;  // highest channel number
  unsigned max_id;       // targets 0 .. max_id - 1
  unsigned max_lun;      // luns 0 .. max_lun - 1
  unsigned short max_cmd_len;
  int this_id;
  unsigned long io_port;
  unsigned n_io_port;
  unsigned irq;
  unsigned unique_id;
  pci_dev* dma_dev;         // the device given to scsi_add_host
  void* mid_;               // mid-layer private
  unsigned char* hostdata;  // privsize bytes for the driver, 16-byte aligned
};

struct scsi_device {
  Scsi_Host* host;
  unsigned channel, id, lun;
  u8 type;         // peripheral device type from INQUIRY
  char vendor[9];  // INQUIRY bytes 8-15, NUL-terminated
  char model[17];  // bytes 16-31
  char rev[5];     // bytes 32-35
  int queue_depth;
  bool tagged_supported;
  bool online;
  void* hostdata;  // the driver's, set in slave_alloc
  void* mid_;      // mid-layer private
};

struct scsi_cmnd {
  scsi_device* device;
  u8 cmnd[SCSI_MAX_CDB];
  unsigned short cmd_len;
  dma_data_direction sc_data_direction;
  scatterlist* sglist;  // host memory of the data, sg_count segments
  unsigned sg_count;
  unsigned request_bufflen;  // bytes to transfer
  u8 sense_buffer[SCSI_SENSE_BUFFERSIZE];
  int result;
  unsigned resid;
  unsigned io_queue;  // the submission queue handle (0 here)
  unsigned long timeout_ticks;
  int retries, allowed;
  u64 serial_number;
  void (*scsi_done)(scsi_cmnd*);  // the done routine given to queuecommand
  void* host_scribble;            // the driver's
  void* mid_;                     // mid-layer private
};

inline scatterlist* scsi_sglist(scsi_cmnd* c) { return c->sglist; }
inline unsigned scsi_sg_count(const scsi_cmnd* c) { return c->sg_count; }
inline unsigned scsi_bufflen(const scsi_cmnd* c) { return c->request_bufflen; }
inline void scsi_set_resid(scsi_cmnd* c, unsigned resid) { c->resid = resid; }
inline unsigned scsi_get_resid(const scsi_cmnd* c) { return c->resid; }
// Maps the data for the host's device: answers the segment count (0 without data) or a negative
// errno; scsi_dma_unmap undoes it.
KAPI int scsi_dma_map(scsi_cmnd* cmd);
KAPI void scsi_dma_unmap(scsi_cmnd* cmd);

// Hosts.
KAPI Scsi_Host* scsi_host_alloc(const scsi_host_template* t, int privsize);
KAPI int scsi_add_host(Scsi_Host* host, pci_dev* dev);  // 0 or negative errno
KAPI void scsi_scan_host(Scsi_Host* host);              // asynchronous
KAPI bool scsi_scan_done(Scsi_Host* host);              // the scan that scsi_scan_host began ended
KAPI void scsi_remove_host(Scsi_Host* host);            // removes devices, waits for commands
KAPI void scsi_host_put(Scsi_Host* host);  // frees after removal (once callers freed its commands)
KAPI Scsi_Host* scsi_host_lookup(unsigned host_no);  // without a reference (tests, front ends)
// A poll handler for the host's interrupt; recorded for the host's lifetime.
KAPI int scsi_register_poll_handler(Scsi_Host* host, unsigned irq, int (*handler)(int, void*),
                                    void* cookie);

// Devices. scsi_add_device sends INQUIRY, runs slave_alloc and slave_configure; 0 or -ENODEV
// (nothing answers there), -ENOMEM, -EEXIST.
KAPI int scsi_add_device(Scsi_Host* host, unsigned channel, unsigned id, unsigned lun);
// With a reference held; scsi_device_put drops it.
KAPI scsi_device* scsi_device_lookup(Scsi_Host* host, unsigned channel, unsigned id, unsigned lun);
KAPI void scsi_device_put(scsi_device* sdev);
// Takes one more reference on a device still listed; false once its removal began.
KAPI bool scsi_device_get(scsi_device* sdev);
KAPI void scsi_remove_device(scsi_device* sdev);
// Devices of the host in (channel, id, lun) order, without references (tests, front ends).
KAPI int scsi_host_devices(Scsi_Host* host, scsi_device** out, int max);
KAPI void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int depth);
KAPI int scsi_change_queue_depth(scsi_device* sdev, int depth);
// Reads an attribute of the host template into text; false when there is none.
KAPI bool scsi_host_attribute(Scsi_Host* host, const char* name, std::string* text);
KAPI bool scsi_device_attribute(scsi_device* sdev, const char* name, std::string* text);

// An upper driver (the block layer) hears of devices joining and leaving the hosts' lists.
// attach runs once a device is listed, detach when its removal begins: new commands to it
// already fail with -ENODEV, and the removal waits for detach (which may wait for its commands)
// before it waits for the device's last commands. Both run in the thread that adds or removes
// the device, with no mid-layer lock held. Registering attaches every device listed now;
// unregistering waits for the calls in progress, after which none comes (the upper driver lets
// go of its devices itself). An upper driver must accept an attach it already had and a detach
// of a device it never attached.
struct scsi_upper_driver {
  void (*attach)(scsi_device* sdev);
  void (*detach)(scsi_device* sdev);
};
KAPI void scsi_register_upper_driver(const scsi_upper_driver* u);
KAPI void scsi_unregister_upper_driver();

// Submission for front ends. The command belongs to the caller again when `complete` runs (on
// the dispatcher thread, or on the interrupt thread that completed it, after its handlers):
// inspect result, resid and sense, then scsi_cmd_free. `complete` must not sleep; it may submit.
KAPI scsi_cmnd* scsi_cmd_alloc(scsi_device* sdev);
KAPI void scsi_cmd_free(scsi_cmnd* cmd);
KAPI int scsi_submit(scsi_cmnd* cmd, void (*complete)(scsi_cmnd*, void*),
                     void* ctx);  // 0 or -ENODEV
// Synchronous: builds, submits and waits; answers the result (or -ENODEV). sense (96 bytes) and
// resid may be null.
KAPI int scsi_execute(scsi_device* sdev, const u8* cdb, unsigned cdb_len, dma_data_direction dir,
                      scatterlist* sg, unsigned sg_count, unsigned len, u8* sense, unsigned* resid,
                      unsigned long timeout_ticks, int retries);

// The disk helper.
struct scsi_disk_capacity {
  u64 blocks;
  u32 block_size;
};
// 0, or the failing result (positive) / a negative errno.
KAPI int scsi_disk_inquiry(scsi_device* sdev, u8* buf, unsigned len);
KAPI int scsi_disk_read_capacity(scsi_device* sdev, scsi_disk_capacity* cap);
KAPI int scsi_disk_read(scsi_device* sdev, u64 lba, u32 blocks, u32 block_size, scatterlist* sg,
                        unsigned sg_count);
KAPI int scsi_disk_write(scsi_device* sdev, u64 lba, u32 blocks, u32 block_size, scatterlist* sg,
                         unsigned sg_count);

// The default time-out of commands the mid-layer and the helper send.
inline constexpr unsigned long SCSI_DEFAULT_TIMEOUT_TICKS = 30 * 100;
