// The SES tests' machine: the SAS machine with its boxes as the model built them (expander,
// enclosure processor and disks of each, in chain order), the enclosure processors' observable
// state and the firmware's event list.
#pragma once

#include <algorithm>
#include <vector>

#include "firmware/drive/device_info.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "sas_fixture.h"

namespace {
namespace sas_test {

// SES element bits the checks read (array-device-slot control element, bytes 1-3 as the model
// keeps them: byte 1 at [0]).
constexpr u8 RQST_OK = 0x80;     // byte 1
constexpr u8 RQST_ACTIVE = 0x80;  // byte 2
constexpr u8 RQST_FAULT = 0x20;   // byte 3

struct box_of_model {
  u64 expander = 0, sep = 0;
  u8 hops = 0;
  std::vector<u64> disks;  // by bay
};

class ses_machine : public sas_machine {
 protected:
  // The model's boxes in chain order (nearest the controller first).
  std::vector<box_of_model> boxes() const {
    std::vector<box_of_model> out;
    const std::vector<emu::sas_dev_entry> all = emu::sas_domain_devices(domain_.get());
    for (const emu::sas_dev_entry& e : all)
      if (e.kind == emu::sas_dev_kind::expander) out.push_back({e.sas_address, 0, e.hops, {}});
    std::sort(out.begin(), out.end(),
              [](const box_of_model& a, const box_of_model& b) { return a.hops < b.hops; });
    for (box_of_model& b : out)
      for (const emu::sas_dev_entry& e : all) {
        if (e.parent_address != b.expander) continue;
        if (e.kind == emu::sas_dev_kind::sep) b.sep = e.sas_address;
        if (e.kind == emu::sas_dev_kind::disk) b.disks.push_back(e.sas_address);
      }
    return out;
  }

  emu::sas_sep_state sep_state(u64 sep) const {
    emu::sas_sep_state s;
    EXPECT_TRUE(emu::sas_domain_sep_state(domain_.get(), sep, &s)) << std::hex << sep;
    return s;
  }

  static u8 box_index_of(int device) {
    mrv_guard lock;
    return device >= 0 ? drive_params[device].box_index : 0xFF;
  }

  // The first event logged from `from` on with this class, code and detail; false when none.
  static bool find_event(u32 from, u16 c, u16 s, u16 d, host_event_entry* out) {
    const u32 n = host_events_logged.load();
    for (u32 i = from; i < n; ++i) {
      host_event_entry e{};
      if (!host_recent_event(i, &e)) continue;
      if (e.event_class == c && e.subclass == s && e.detail == d) {
        if (out) *out = e;
        return true;
      }
    }
    return false;
  }
  static bool wait_event(u32 from, u16 c, u16 s, u16 d, host_event_entry* out, u32 ticks) {
    return ztest::wait_for([&] { return find_event(from, c, s, d, out); }, ticks);
  }

  void start_ses() {
    start_sas();
    if (HasFatalFailure()) return;
    model_ = boxes();
    ASSERT_EQ(model_.size(), BOXES);
    for (const box_of_model& b : model_) {
      ASSERT_NE(b.sep, 0u);
      ASSERT_EQ(b.disks.size(), BAYS);
    }
  }

  // The sub-component messages the firmware keeps for device `index`, "NAME TEXT" each.
  static std::vector<std::string> sub_components(int index) {
    std::vector<std::string> out;
    if (index < 0 || index >= 32) return out;
    mrv_guard lock;
    for (const sub_component_info_message* m = sub_component_info_message_list[index]; m;
         m = m->next)
      out.push_back(std::string(m->name) + " " + m->text);
    return out;
  }

  std::vector<box_of_model> model_;
};

}  // namespace sas_test
}  // namespace
