// The link monitor's reader of an enclosure processor's SES pages for an expander phy: the
// configuration page (its length, the count of type descriptor headers and the enclosure
// descriptor's length before them, each header's element count) to find the SAS connector
// elements, then the status page (its length, the element's place) for the phy's connector. The
// input is the phy, then both pages as the enclosure processor behind the expander answers them
// (the scripted physical layer answers RECEIVE DIAGNOSTIC RESULTS by itself); the check runs in
// process on the drive bench, in the PARSE task the harness starts once.
//
// Input: u8 phy (of the expander's 12), u16 length of the configuration page, the configuration
// page, the status page (the rest).
#include <cstdlib>

#include "bench_loop.h"
#include "drive_bench.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/host/event_log.h"
#include "firmware/runtime/print.h"
#include "fuzz_machine.h"
#include "kernel/log.h"
#include "scripted_pl.h"

namespace {

constexpr u64 EXP_HANDLE = 0x200, SEP_HANDLE = 0x400;
constexpr u16 EXP_PHYS = 12;
constexpr size_t PAGE_MAX = 1u << 16;

class ses_bench : public zfuzz::bench_loop {
 public:
  ses_bench() : bench_loop("ses_pages") {}

  void open() {
    SetUp();
    boot();
    scripted::on_scan(0, scripted::expander(0, 0x5000000000000100, EXP_PHYS, EXP_HANDLE, 0x0F));
    scripted::on_scan(0, scripted::sep(0, 0x5000000000000140, EXP_HANDLE, EXP_PHYS - 1, SEP_HANDLE));
    if (scan() != 0) give_up("the bench's scan failed");
    expander_ = PAL_API_DevHandleToIndex(EXP_HANDLE, 0);
    if (expander_ >= DRIVE_PARAMS_COUNT || !pal_exp(expander_)) give_up("no expander");
    drive_params[expander_].non_disk_device_present = 1;
    for (u32 p = 0; p < EXP_PHYS; ++p) pal_exp(expander_)->routing[p] = 1;
    mute_uart = 1;  // the firmware's prints stay in its serial buffer
    std::map<u8, std::vector<u8>>& pages = scripted::pl(0).ses_pages[SEP_HANDLE];
    config_ = &pages[1];
    status_ = &pages[2];
    config_->reserve(PAGE_MAX);
    status_->reserve(PAGE_MAX);
    start_loop([this] { check_expander_phy_status(expander_, phy_); });
  }

  void one(zfuzz::input& in) {
    phy_ = static_cast<u8>(in.byte() % EXP_PHYS);
    const std::span<const u8> config = in.view(in.u16_());
    const std::span<const u8> status = in.view(PAGE_MAX);
    config_->assign(config.begin(), config.end());
    status_->assign(status.begin(), status.end());
    init_event_notifier();  // the events the last input raised
    run_once();
  }

 private:
  u32 expander_ = 0;
  u8 phy_ = 0;
  std::vector<u8>* config_ = nullptr;
  std::vector<u8>* status_ = nullptr;
};

ses_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new ses_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  bench->one(in);
  return 0;
}
