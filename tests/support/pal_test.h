// The PAL test bench: a board description, one or two roots driven by the scripted physical
// layer, the PAL_EVENT task on its own thread, and log and wait helpers on the virtual clock.
// The firmware's tables are process globals: CTest runs every test in a process of its own.
#pragma once

#include <string>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_callouts.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "scripted_pl.h"
#include "ztest.h"

namespace paltest {

class pal_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A board with `phys` phys on one internal connector (identity numbering).
  void board(u8 phys, u32 max_da);
  // Builds the manager and `roots` roots on the scripted layer.
  void boot(u32 roots = 1);
  // Runs discovery.
  u32 scan() { return PAL_API_ScanDevices(); }
  // Six... n SATA drives on logical phys 0..n-1 of root 0, handles 0x100 + phy.
  void sata_drives_on_scan(u8 n);

  void start_event_task();
  bool events_drained() const { return PALEvtQRdPtr.load() == PALEvtQWrPtr.load(); }
  // Lets the event task run until the ring is empty.
  bool drain(unsigned ticks_max = 2000);
  // Runs fn on a kernel thread of its own (for calls that may stop the firmware).
  void run_thread(int (*fn)(void*), void* arg);

  bool log_has(const std::string& re) const { return klog_contains(re, log_mark_); }
  size_t log_count(const std::string& re) const { return klog_count(re, log_mark_); }

  pal_device_info& dev(u32 i) { return PALMGR.PALDeviceInfo[i]; }

  std::vector<kthread*> threads_;
  kthread* event_task_ = nullptr;
};

}  // namespace paltest
