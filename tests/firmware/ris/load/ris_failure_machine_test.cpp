// Drives predicted to fail, failed and brought back from the console on a running server: the
// console lines as an operator types them, the host's event notification read through the
// pass-through, and the records saved on the drive images.
#include "ris_load_fixture.h"

#include "bmic_replies.h"
#include "firmware/drive/ctrlr_mode.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/console.h"

namespace {

constexpr uint32_t DCF = 4220;  // the controller section's drive flags (memory order)
constexpr uint8_t DCF_PREDICTION_FAILS = 0x40;
constexpr uint8_t DCF_SPARE_FOR_PREDICTION = 0x80;

class ris_failure_machine : public ris_load_machine {
 protected:
  // A RAID 1 over D0 and D1 with D2 its assigned spare, the controller's drive flags `dcf`.
  void mirror_with_spare(uint8_t dcf) {
    std::vector<uint8_t> mem = record(2, {0, 1}, 30, 1u << 2);
    mem[DCF] = dcf;
    mirror_and_spare_started(mem);
    if (HasFatalFailure()) return;
    ASSERT_NE(ris_current(), nullptr);
    wait_for_scan();
    (void)notify(bmic::NOTIFY_DISCARD | bmic::NOTIFY_AT_ONCE);
  }
  // A console line as an operator types it.
  void console(const std::string& line) {
    const std::string text = line + "\n";
    u32 r = 2;
    (void)ztest::wait_for(
        [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
        10 * HZ);
    ASSERT_EQ(r, 0u) << line;
  }
  bmic::event notify(u32 flags) {
    const ztest::passthru_answer a = ztest::passthru(
        dev_, {}, bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, flags, 512, 64), CISS_XFER_READ,
        std::vector<u8>(512, 0));
    bmic::event ev;
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(bmic::decode_event(a.data, &ev));
    return ev;
  }
  // The drive events (class 4, subclass 0) pending for the host, as (detail, message).
  std::vector<std::pair<u16, std::string>> drive_events() {
    std::vector<std::pair<u16, std::string>> out;
    for (int i = 0; i < 64; ++i) {
      const bmic::event ev = notify(bmic::NOTIFY_AT_ONCE);
      if (ev.nothing()) break;
      if (ev.event_class == 4 && ev.subclass == 0) out.emplace_back(ev.detail, ev.message);
    }
    return out;
  }
  bool present(u32 d) const {
    mrv_guard lock;
    return drive_record(d)->drive_present != 0;
  }
};

TEST_F(ris_failure_machine, a_predicted_failure_marks_the_drive_and_tells_the_host_once) {
  mirror_with_spare(0);
  if (HasFatalFailure()) return;
  console("test set_predict_fail_drive 1");
  ASSERT_TRUE(klog_wait_for("Predictive fail device: D001$", 30 * HZ, log_mark_));
  {
    mrv_guard lock;
    EXPECT_TRUE(drive_record(1)->predictive_failure_logged);
  }
  EXPECT_TRUE(present(1)) << "the drive stays in service";
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  EXPECT_FALSE(logged("^Fail device: D001 ")) << "a predicted failure fails nothing";
  const auto events = drive_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 1) << "predictive failure: detail 1";
  // Without the controller asking for it no spare copies the data away.
  EXPECT_EQ(ris_model::decode(stored(0).data()).units[0].spare_map[1], 1);

  // A second prediction of the same drive is served and does nothing more.
  const u64 before = klog_last_seq();
  console("test set_predict_fail_drive 1");
  ASSERT_TRUE(ztest::wait_for([] {
    mrv_guard lock;
    return !drive_record(1)->predictive_failure_detected;
  }, 30 * HZ));
  bool again = false;
  for (const klog_line& l : klog_lines_since(before))
    again |= l.text.find("Predictive fail device") != std::string::npos;
  EXPECT_FALSE(again);
  EXPECT_TRUE(drive_events().empty());
}

TEST_F(ris_failure_machine, a_predicted_failure_fails_the_drive_when_the_controller_is_set_so) {
  mirror_with_spare(DCF_PREDICTION_FAILS);
  if (HasFatalFailure()) return;
  console("test set_predict_fail_drive 1");
  ASSERT_TRUE(klog_wait_for("^Fail device: D001 .* reason code 0x37 ", 30 * HZ, log_mark_));
  EXPECT_FALSE(logged("Predictive fail device: D001$"));
  EXPECT_TRUE(ztest::wait_for([this] { return !present(1); }, 10 * HZ));
  // The spare stands in for the failed member, as the saved record shows.
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) {
    return m.units[0].drive_state[1] == 1 && m.units[0].spare_map[1] == 2;
  })) << "the saved record does not show the failure and the spare";
  EXPECT_EQ(stored(0)[FAILURE_REASON + 1], 55);
  const auto events = drive_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, 0) << "drive failed: detail 0";
  EXPECT_NE(events[0].second.find("reason=0x37"), std::string::npos) << events[0].second;
}

TEST_F(ris_failure_machine, a_drive_failed_from_the_console_comes_back_with_unfail) {
  mirror_with_spare(0);
  if (HasFatalFailure()) return;
  console("test fail_drive 1");
  ASSERT_TRUE(klog_wait_for("^Fail device: D001 .* reason code 0x39 ", 30 * HZ, log_mark_));
  // The line comes first; the rest of the failure follows it.
  EXPECT_TRUE(ztest::wait_for([] {
    mrv_guard lock;
    return (pal_entry(1)->DevState & 0x80) != 0;
  }, 10 * HZ)) << "its requests are still sent";
  EXPECT_FALSE(present(1));
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].drive_state[1] == 1; }));
  EXPECT_EQ(stored(0)[FAILURE_REASON + 1], 57);
  const auto events = drive_events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_NE(events.back().second.find("reason=0x39"), std::string::npos) << events.back().second;

  console("test unfail_drive 1");
  ASSERT_TRUE(klog_wait_for("^Finished adding D001\\.$", 120 * HZ, log_mark_));
  EXPECT_TRUE(logged("^Spinning up failed drive D001\\.\\.\\.Done\\.$"));
  EXPECT_TRUE(present(1));
  {
    mrv_guard lock;
    EXPECT_FALSE(pal_entry(1)->DevState & 0x80);
  }
  console("test unfail_drive 40");
  ASSERT_TRUE(klog_wait_for("^Invalid drive number$", 10 * HZ, log_mark_));
}

TEST_F(ris_failure_machine, a_spare_copies_a_predicted_drive_away_and_the_drive_fails_after_it) {
  mirror_with_spare(DCF_SPARE_FOR_PREDICTION);
  if (HasFatalFailure()) return;
  console("test set_predict_fail_drive 1");
  ASSERT_TRUE(klog_wait_for("Predictive fail device: D001$", 30 * HZ, log_mark_));
  // The spare stands in while the member still serves.
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].spare_map[1] == 2; }))
      << "no spare was activated for the predicted drive";
  // Once the copy is done the member is failed as predicted, its data safe on the spare.
  ASSERT_TRUE(klog_wait_for("^Fail device: D001 .* reason code 0x37 ", 600 * HZ, log_mark_));
  int copied = -1, failed = -1, n = 0;
  for (const klog_line& l : klog_lines_since(log_mark_)) {
    if (copied < 0 && l.text.find("Ending rebuild U00 D002 status=0x0") != std::string::npos)
      copied = n;
    if (failed < 0 && l.text.find("Fail device: D001") != std::string::npos) failed = n;
    ++n;
  }
  EXPECT_GE(copied, 0) << "the spare was not filled";
  EXPECT_LT(copied, failed) << "the member failed before its data was copied away";
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) {
    return m.units[0].drive_state[1] == 1 && m.units[0].drive_state[2] == 0 &&
           m.units[0].spare_map[1] == 2;
  })) << "the saved record does not show the copy and the failure";
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
}

}  // namespace

namespace {

// A drive-certification station (every connector HBA, the certification bit set): a failure
// other than a removal is noted and the drive stays in service; a removal is not overridden.
// The station's mode is set on the running machine (the mode a start would take from the local
// NVRAM).
TEST_F(ris_failure_machine, a_certification_station_overrides_failures_but_not_removals) {
  mirror_with_spare(0);
  if (HasFatalFailure()) return;
  const u8 flags = lnv_nvram_flags();
  {
    mrv_guard lock;
    lnv_set8(lnv::nvram_flags, static_cast<u8>(flags | lnv::NVF_EXPOSE_DRIVES));
    CtrlrModeVars.all_connectors_hba = 1;
  }
  console("test fail_drive 1");
  const bool overridden =
      klog_wait_for("^HD_CERT: D001 overriding failure reason 0x39$", 30 * HZ, log_mark_);
  const bool in_service = ztest::wait_for([] {
    mrv_guard lock;
    return drive_record(1)->drive_present && drive_record(1)->init_failure_reason == 0;
  }, 10 * HZ);
  const u64 before = klog_last_seq();
  const bool pulled = emu::machine_ahci_pull(*machine_, 0, 2);
  const bool removed =
      pulled && klog_wait_for("^Fail device: D002 .* reason code 0x14 ", 30 * HZ, before);
  const bool gone = ztest::wait_for([] {
    mrv_guard lock;
    return drive_record(2)->drive_present == 0;
  }, 10 * HZ);
  bool removal_overridden = false;
  for (const klog_line& l : klog_lines_since(before))
    removal_overridden |= l.text.find("HD_CERT: D002") != std::string::npos;
  {
    mrv_guard lock;
    lnv_set8(lnv::nvram_flags, flags);
    CtrlrModeVars.all_connectors_hba = 0;
  }
  EXPECT_TRUE(overridden);
  EXPECT_TRUE(in_service) << "the drive left service";
  EXPECT_TRUE(removed);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(removal_overridden) << "a removal is never overridden";
}

}  // namespace
