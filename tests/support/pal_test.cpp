#include "pal_test.h"

#include <new>
#include <type_traits>

#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/host/event_log.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal_io_state.h"

namespace paltest {

namespace {

int event_task_fn(void*) {
  PAL_Event_Task();
  return 0;
}

}  // namespace

void pal_test::SetUp() {
  virtual_clock_test::SetUp();
  rtos_release_tables();  // no event posted for the previous case's tasks is left pending
  // No drive queue or I/O path list keeps a request the previous case owned.
  new (&IoPathVars) io_path_vars{};
  new (&CompletionVars) completion_vars{};
  new (&PalIoVars) pal_io_vars{};
  for (auto& d : pdd) new (&d) std::remove_reference_t<decltype(d)>{};
  PreqTimeoutList = {};
  for (auto& d : pal_drive_io) new (&d) pal_drive_io_state{};
  // The firmware's records live as long as the process: each case starts from the state a fresh
  // load of the module has (a manager never initialised, an empty event ring).
  threads_should_stop = 0;  // the previous case's TearDown stopped its tasks
  lockup_forget();
  PALMGR = {};
  for (pal_root& r : PALRoot) r = {};
  PALEvtBuff = nullptr;
  PALEvtQWrPtr = 0;
  PALEvtQRdPtr = 0;
  PAL_Task_started = 0;
  PALHotRemovedEventCount = 0;
  host_events_logged = 0;
  init_event_notifier();  // as the start-up does before any event
  disable_hot_plug_events = 0;
  for (pal_persistent_exp_info& f : PAL_FEI) f = {};
  PAL_FEI_UpdateCntr = 0;
  PALDevUpdateCntr = 0;
  lastUsedPath = 0;
  u32 group = 0;
  (void)OS_event_flags_create(&group, "PAL");
  scripted::reset();
  board(8, 8);
}

void pal_test::TearDown() {
  threads_should_stop = 1;
  if (event_task_) {
    (void)OS_event_flags_set(PALMgr_Events, EVENT_PAL, 0);
    kthread_stop(event_task_);
  }
  for (kthread* t : threads_) kthread_stop(t);
  lockup_release_all();
  virtual_clock_test::TearDown();
}

namespace {
board_connector bench_internal[1];
u8 bench_phy_table[32];
}  // namespace

void pal_test::board(u8 phys, u32 max_da) {
  info = {};
  info.cfg.phy_count = phys;
  info.cfg.min_link_rate = 8;
  info.cfg.max_link_rate = 10;
  info.cfg.internal_connector_count = 1;
  for (u8 i = 0; i < 32; ++i) bench_phy_table[i] = i;
  info.phy_table = bench_phy_table;
  bench_internal[0] = {{'P', '1', 'I'}, (phys >= 32 ? 0xFFFFFFFFu : (1u << phys) - 1), 0, 0, 0, 0};
  info.internal_connectors = bench_internal;
  info.max_da_devices = max_da;
}

void pal_test::boot(u32 roots) {
  pal_mgr_init_cfg cfg{roots, 32, board_get_max_da_devices(), 7, 16};
  PAL_MGR_Init(&cfg);
  for (u32 r = 0; r < roots; ++r) {
    pal_pl_init_for_chip[r] = scripted::init;
    ASSERT_EQ(PAL_API_Init(static_cast<u8>(r), nullptr), 0u);
  }
}

void pal_test::sata_drives_on_scan(u8 n) {
  for (u8 p = 0; p < n; ++p) scripted::on_scan(0, scripted::sata_drive(0, p, 0x100 + p));
}

void pal_test::start_event_task() {
  event_task_ = kthread_run(event_task_fn, nullptr, "PAL_EVENT");
  ASSERT_TRUE(ztest::wait_for([] { return PAL_Task_started.load() == 1; }, 100));
}

bool pal_test::drain(unsigned ticks_max) {
  return ztest::wait_for([this] { return events_drained(); }, ticks_max);
}

void pal_test::run_thread(int (*fn)(void*), void* arg) {
  threads_.push_back(kthread_run(fn, arg, "pal-test"));
}

}  // namespace paltest
