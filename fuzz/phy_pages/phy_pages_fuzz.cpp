// The link monitor's reader of a SAS drive's protocol-specific port log page (LOG SENSE 18h): the
// page header's length, the port parameters and their lengths, the phy descriptors each carries
// and their lengths, all from the drive. The input is the page the drive answers; the check runs
// in process on the drive bench (the scripted physical layer answers LOG SENSE 18h for the drive
// by itself), in the PARSE task the harness starts once, against the baselines a first reading of
// a page from the tests' encoder left. Between inputs the drive's link state is put back.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bench_loop.h"
#include "drive_bench.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/host/event_log.h"
#include "firmware/runtime/print.h"
#include "kernel/log.h"
#include "scripted_pl.h"

namespace {

constexpr u64 EXP_HANDLE = 0x200, DRIVE_HANDLE = 0x300;
constexpr u64 DRIVE_ADDRESS = 0x5000C50000000010;
constexpr size_t PAGE_MAX = 1u << 16;  // what the page's 16-bit length can announce, and more

class page_bench : public zfuzz::bench_loop {
 public:
  page_bench() : bench_loop("phy_pages") {}

  void open() {
    SetUp();
    boot();
    scripted::on_scan(0, scripted::expander(0, 0x5000000000000100, 12, EXP_HANDLE, 0x0F));
    scripted::on_scan(0, scripted::sas_drive(0, DRIVE_ADDRESS, EXP_HANDLE, 5, DRIVE_HANDLE, 1));
    if (scan() != 0) give_up("the bench's scan failed");
    drive_ = PAL_API_DevHandleToIndex(DRIVE_HANDLE, 0);
    if (drive_ >= DRIVE_PARAMS_COUNT) give_up("the bench's drive was not found");
    drive_params[drive_].drive_present = 1;
    drive_params[drive_].supported_log_page_flags = LOG_PAGE_18;
    mute_uart = 1;  // the firmware's prints stay in its serial buffer
    page_ = &scripted::pl(0).log_page_18[DRIVE_HANDLE];
    page_->reserve(PAGE_MAX);
    start_loop([] { check_all_phy_DWORD_errors(nullptr, nullptr); });
    // The baselines: a first reading of an encoded page with small counts, an hour before.
    const std::vector<u8> first = scripted::protocol_log_page(DRIVE_ADDRESS, 10, 0, 0, 0);
    page_->assign(first.begin(), first.end());
    total_time = 100;
    run_once();
    std::memcpy(static_cast<void*>(&baseline_), &dev(drive_), sizeof baseline_);
    total_time = 200;
  }

  void one(const u8* data, size_t size) {
    std::memcpy(static_cast<void*>(&dev(drive_)), &baseline_, sizeof baseline_);
    init_event_notifier();  // the events the last input raised
    page_->assign(data, data + std::min(size, PAGE_MAX));
    run_once();
  }

 private:
  u32 drive_ = 0;
  std::vector<u8>* page_ = nullptr;
  pal_device_info baseline_{};
};
static_assert(std::is_trivially_copyable_v<pal_device_info>);

page_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new page_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  bench->one(data, size);
  return 0;
}
