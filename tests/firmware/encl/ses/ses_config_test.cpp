// The SES page copies of an enclosure processor on the drive bench: the SEP of the scripted
// physical layer answers with the pages of the SAS domain model's enclosure processor, or with
// pages changed to lie about themselves.
#include <map>
#include <vector>

#include "drive_bench.h"
#include "emu/sas/sas_domain.h"
#include "firmware/encl/ses_config.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"

namespace {

using drivetest::drive_test;
using bytes = std::vector<u8>;

constexpr u64 EXP_HANDLE = 0x200, SEP_HANDLE = 0x400;

// The model's pages, and offsets computed here from its configuration page's type headers.
struct model_pages {
  std::map<u8, bytes> pages;
  model_pages() {
    emu::sas_domain_config c = emu::sas_two_box_domain(8, 64);
    emu::sas_domain_ptr d = emu::sas_domain_create(c, nullptr);
    for (u8 code : {0x00, 0x01, 0x02, 0x07, 0x0A}) {
      u8 cdb[16] = {0x1C, 1, code, 0x10, 0};
      bytes b(0x1000);
      const emu::sas_scsi_result r = emu::sas_domain_scsi(
          d.get(), c.expanders[0].sep_config.sas_address, cdb, b.data(), 0x1000);
      b.resize(r.transferred);
      pages[code] = b;
    }
  }
  // {type, count} of the configuration page.
  std::vector<std::pair<u8, u8>> types() const {
    const bytes& p = pages.at(0x01);
    std::vector<std::pair<u8, u8>> t;
    for (u32 i = 0; i < p[10]; ++i) t.emplace_back(p[8 + 4 + p[11] + 4 * i], p[8 + 4 + p[11] + 4 * i + 1]);
    return t;
  }
  u32 offset_of(u8 type) const {
    u32 off = 0;
    for (auto [t, n] : types()) {
      if (t == type) return off;
      off += 4u * (n + 1u);
    }
    return 0;
  }
};

void set_length(bytes& p) {
  p[2] = static_cast<u8>((p.size() - 4) >> 8);
  p[3] = static_cast<u8>(p.size() - 4);
}

class ses_config_test : public drive_test {
 protected:
  u32 sep_ = 0;
  void bring_up(const std::map<u8, bytes>& pages) {
    boot();
    scripted::on_scan(0, scripted::expander(0, 0x5000000000000100, 24, EXP_HANDLE, 0x0F));
    scripted::on_scan(0, scripted::sep(0, 0x5000000000000140, EXP_HANDLE, 12, SEP_HANDLE));
    ASSERT_EQ(scan(), 0u);
    sep_ = PAL_API_DevHandleToIndex(SEP_HANDLE, 0);
    ASSERT_LE(sep_, 28u);
    scripted::pl(0).ses_pages[SEP_HANDLE] = pages;
  }
};

TEST_F(ses_config_test, copies_and_offsets_of_a_sound_sep) {
  const model_pages m;
  bring_up(m.pages);
  ses_config_pages p{};
  u8 result = 0xEE;
  bytes config, status, current, hotplug, control;
  bool desc_at_8 = false;
  u32 add_size = 0;
  in_task([&] {
    result = get_ses_config_pages(sep_, &p);
    if (result != 0) return;
    config.assign(p.ses_config_page, p.ses_config_page + p.config_size);
    status.assign(p.ses_status_page, p.ses_status_page + p.status_size);
    current.assign(p.ses_current_status_page, p.ses_current_status_page + p.status_size);
    hotplug.assign(p.ses_arraydevice_hotplug, p.ses_arraydevice_hotplug + p.status_size);
    control.assign(p.ses_control_page, p.ses_control_page + p.status_size);
    desc_at_8 = p.ses_encl_desc == p.ses_config_page + 8;
    add_size = p.ses_add_status_page ? p.add_status_size : 0;
    const ses_config_pages kept = p;
    free_ses_config_pages(&p);
    p.layout = kept.layout;
    p.seven_seg_dsply_element_offset = kept.seven_seg_dsply_element_offset;
    p.seven_seg_dsply_ses_standard = kept.seven_seg_dsply_ses_standard;
    p.drive_temperature_offset = kept.drive_temperature_offset;
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(config, m.pages.at(0x01));
  EXPECT_TRUE(desc_at_8);
  EXPECT_EQ(p.layout.bay_count, 8);
  EXPECT_EQ(p.layout.num_power_supplies, 2);
  EXPECT_EQ(p.seven_seg_dsply_element_offset, m.offset_of(0x80));
  EXPECT_EQ(p.drive_temperature_offset, m.offset_of(0x89));
  EXPECT_EQ(p.seven_seg_dsply_ses_standard, 0u);
  EXPECT_EQ(status, m.pages.at(0x02));
  EXPECT_EQ(current, status);
  EXPECT_EQ(hotplug, status);
  EXPECT_EQ(control, bytes(status.size(), 0));
  EXPECT_EQ(add_size, m.pages.at(0x0A).size());
  // Freed: the record is zeroed.
  EXPECT_EQ(p.ses_config_page, nullptr);
  EXPECT_EQ(p.ses_control_page, nullptr);
}

// Pages that lie: the set-up refuses them and keeps no copy (the byte pool gets everything back).
TEST_F(ses_config_test, lying_pages_are_refused) {
  const model_pages m;
  struct row {
    const char* what;
    u8 code;
    bytes page;
  };
  std::vector<row> rows;
  {
    bytes p = m.pages.at(0x01);
    p[8 + 4 + p[11] + 1] = 65;  // 65 bays
    rows.push_back({"65 bay elements", 0x01, p});
  }
  {
    bytes p = m.pages.at(0x01);
    p[10] = 40;  // forty type headers, seven present
    rows.push_back({"type headers past the page", 0x01, p});
  }
  {
    bytes p = m.pages.at(0x01);
    p[11] = 250;  // the enclosure descriptor runs past the page
    rows.push_back({"enclosure descriptor past the page", 0x01, p});
  }
  {
    bytes p = m.pages.at(0x01);
    p[0] = 0x05;
    rows.push_back({"another page's code", 0x01, p});
  }
  {
    bytes p = m.pages.at(0x02);
    p.resize(p.size() - 4);  // one element short of what the configuration lists
    set_length(p);
    rows.push_back({"status page without its last element", 0x02, p});
  }
  {
    bytes p = m.pages.at(0x0A);
    p[0] = 0x02;
    rows.push_back({"additional status of another code", 0x0A, p});
  }
  bring_up(m.pages);
  struct outcome {
    u8 result;
    u32 before, after;
    ses_config_pages p;
  };
  std::vector<outcome> got(rows.size());
  in_task([&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      std::map<u8, bytes> pages = m.pages;
      pages[rows[i].code] = rows[i].page;
      scripted::pl(0).ses_pages[SEP_HANDLE] = pages;
      got[i].before = MEM_Avail(MEM_POOL_LPRAM);
      got[i].result = get_ses_config_pages(sep_, &got[i].p);
      got[i].after = MEM_Avail(MEM_POOL_LPRAM);
    }
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(got[i].result, 1);
    EXPECT_EQ(got[i].p.ses_config_page, nullptr);
    EXPECT_EQ(got[i].p.ses_status_page, nullptr);
    EXPECT_EQ(got[i].p.ses_add_status_page, nullptr);
    EXPECT_EQ(got[i].after, got[i].before);
  }
}

TEST_F(ses_config_test, supported_pages_name_the_host_mode_page) {
  const model_pages m;
  struct row {
    const char* what;
    bytes page;
    bool ses2;
  };
  bytes without = m.pages.at(0x00);
  without.pop_back();  // the model lists 0x10 last
  set_length(without);
  bytes many(4 + 300, 0x01);  // more than 256 codes: the 0x10 beyond them is not seen
  many[0] = 0;
  many[4 + 280] = 0x10;
  set_length(many);
  bytes early = many;
  early[4 + 3] = 0x10;
  const row rows[] = {{"the model's list", m.pages.at(0x00), true},
                      {"without 0x10", without, false},
                      {"0x10 past the 256 codes", many, false},
                      {"0x10 among the first codes of a long list", early, true}};
  bring_up(m.pages);
  struct outcome {
    u8 status = 0xEE;
    bool ses2 = false;
    u8 copy[SES_SUPPORTED_PAGES_SIZE] = {};
  };
  std::vector<outcome> got(std::size(rows));
  in_task([&] {
    for (size_t i = 0; i < std::size(rows); ++i) {
      scripted::pl(0).ses_pages[SEP_HANDLE][0x00] = rows[i].page;
      got[i].ses2 = !rows[i].ses2;
      got[i].status = get_ses_supported(sep_, got[i].copy, &got[i].ses2);
    }
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(got[i].status, 0);
    EXPECT_EQ(got[i].ses2, rows[i].ses2);
    EXPECT_EQ(bytes(got[i].copy, got[i].copy + 8), bytes(rows[i].page.begin(), rows[i].page.begin() + 8));
  }
}

}  // namespace
