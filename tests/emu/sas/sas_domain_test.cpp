// The SAS domain model from outside: SMP frames to its expanders, SCSI commands to its SEPs and
// disks, pages decoded here by the SES and SMP layouts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/sas/sas_domain.h"

namespace {

using namespace emu;

// Big-endian value of n bytes, n at most 8: the bytes 0F FE give 0x0FFE, 4094.
u64 be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Keeps the configuration next to the domain built from it. The address helpers read cfg while
// smp() and scsi() talk to d, so a test that edits cfg has to call SetUp() again before it uses
// them together. page() goes through scsi(), and the decoders below work on the bytes it returns.
struct domain_fixture : ::testing::Test {
  sas_domain_config cfg = sas_two_box_domain(8, 4096);
  sas_domain_ptr d;
  // Assigning d replaces the earlier domain, so a second call from a test starts with none of the
  // earlier one's state.
  void SetUp() override {
    std::string error;
    d = sas_domain_create(cfg, &error);
    ASSERT_TRUE(d) << error;
  }
  u64 exp(u32 i) const { return cfg.expanders[i].sas_address; }
  u64 sep(u32 i) const { return cfg.expanders[i].sep_config.sas_address; }
  u64 disk(u32 e, u32 bay) const { return cfg.expanders[e].disks[bay - 1].sas_address; }

  // Sends a 16-byte request: a 4-byte header whose length byte counts 2 dwords, those 8 bytes,
  // then 4 for the CRC. Byte 9 names the phy and byte 8 carries DISCOVER's flags. The vector is
  // cut to the length the model returns, so an empty one means that nothing answered.
  std::vector<u8> smp(u64 x, u8 function, u8 phy = 0, u8 byte8 = 0) {
    u8 req[16] = {0x40, function, 0, 2};
    req[8] = byte8;
    req[9] = phy;
    std::vector<u8> out(128, 0);
    out.resize(sas_domain_smp(d.get(), x, req, sizeof req, out.data(), 128));
    return out;
  }
  // Pads the command to 16 bytes and offers `length` bytes for data. resize() zeroes just the
  // bytes it adds, so a reused vector keeps old contents where the command writes none. The vector
  // is not cut to the transferred length; page() does that for itself.
  sas_scsi_result scsi(u64 a, std::vector<u8> cdb, std::vector<u8>* data, u32 length) {
    cdb.resize(16, 0);
    data->resize(length, 0);
    return sas_domain_scsi(d.get(), a, cdb.data(), data->data(), length);
  }
  // RECEIVE DIAGNOSTIC RESULTS (0x1C) with the page-code-valid bit set and room for 0x1000 bytes.
  // A refused page is a non-fatal failure: the caller goes on with whatever was transferred.
  std::vector<u8> page(u64 s, u8 code) {
    std::vector<u8> buf;
    const sas_scsi_result r =
        scsi(s, {0x1C, 1, code, 0x10, 0x00}, &buf, 0x1000);
    EXPECT_EQ(r.status, 0) << "page " << int(code);
    buf.resize(r.transferred);
    return buf;
  }
};

// Type headers of a configuration page: {type, count} in order.
std::vector<std::pair<u8, u8>> type_headers(const std::vector<u8>& config) {
  std::vector<std::pair<u8, u8>> t;
  // After the page's 8-byte header comes the enclosure descriptor: its byte 2 counts the type
  // headers and its byte 3 is its length past the first 4 bytes. The 4-byte type headers start
  // right behind it, which holds for a page with one enclosure descriptor.
  const u32 desc_len = config[8 + 3];
  const u32 types = config[8 + 2];
  for (u32 i = 0; i < types; ++i) {
    const u8* h = &config[8 + 4 + desc_len + 4 * i];
    t.emplace_back(h[0], h[1]);
  }
  return t;
}

// Byte offset in the status page of element `index` (0-based individual) of `type`; the overall
// element when index is -1.
u32 element_at(const std::vector<std::pair<u8, u8>>& types, u8 type, int index) {
  // Starts behind the 8-byte page header. Each type takes one overall element plus its n
  // individual ones, 4 bytes apiece. With 8 bays, 2 supplies and 2 fans ahead, the first
  // temperature sensor is at 8 + 36 + 12 + 12 + 4 = 72.
  u32 off = 8;
  for (auto [t, n] : types) {
    if (t == type) return off + 4 * static_cast<u32>(index + 1);
    off += 4u * (n + 1u);
  }
  // Does not stop the test: the caller goes on with offset 0, which is the page's own header.
  ADD_FAILURE() << "no type " << int(type);
  return 0;
}

// The phys of a box run in this order: 0-3 to the controller or box above, 4-11 to bays 1-8, 12 to
// the SEP, 13-16 to the box below. Hops count links from the controller, so a disk in the second
// box is 3 away: first expander, second expander, disk.
TEST_F(domain_fixture, lists_the_chain_with_its_seps_and_disks) {
  const std::vector<sas_dev_entry> devs = sas_domain_devices(d.get());
  std::map<sas_dev_kind, u32> count;
  for (const sas_dev_entry& e : devs) ++count[e.kind];
  EXPECT_EQ(count[sas_dev_kind::expander], 2u);
  EXPECT_EQ(count[sas_dev_kind::sep], 2u);
  EXPECT_EQ(count[sas_dev_kind::disk], 16u);
  for (const sas_dev_entry& e : devs) {
    if (e.sas_address == exp(0)) {
      EXPECT_EQ(e.parent_address, 0u);
      EXPECT_EQ(e.hops, 1);
    }
    if (e.sas_address == exp(1)) {
      EXPECT_EQ(e.parent_address, exp(0));
      EXPECT_EQ(e.hops, 2);
      EXPECT_EQ(e.parent_phy, 4 + 8 + 1);  // the first phy of the port below the first box
    }
    if (e.sas_address == disk(1, 5)) {
      EXPECT_EQ(e.parent_phy, 4 + 4);
      EXPECT_EQ(e.hops, 3);
    }
    if (e.sas_address == sep(0)) {
      EXPECT_EQ(e.parent_phy, 12);
    }
  }
}

TEST_F(domain_fixture, discover_shows_bays_connectors_and_vacant_phys) {
  // REPORT GENERAL: byte 2 is the function result, bit 7 of byte 8 the long-response flag and byte
  // 9 the number of phys.
  const std::vector<u8> g = smp(exp(0), 0x00);
  ASSERT_GE(g.size(), 20u);
  EXPECT_EQ(g[2], 0);
  EXPECT_EQ(g[8] & 0x80, 0x80);
  EXPECT_EQ(g[9], 24);
  struct row {
    u8 phy;
    u8 result, device_type, bay;
    u64 attached;
    u8 connector;  // byte 45: 0x03 external wide, 0x20 backplane to an end device, 0 none
  };
  // Takes the first and last phy of each range, so a range shifted by one shows; phy 24 is one
  // past the box's 24 phys.
  const row rows[] = {
      {0, 0x00, 1, 0, 0, 0x03},           // the controller (an initiator without address here)
      {3, 0x00, 1, 0, 0, 0x03},
      {4, 0x00, 1, 1, disk(0, 1), 0x20},  // bay 1
      {11, 0x00, 1, 8, disk(0, 8), 0x20},
      {12, 0x00, 1, 0, sep(0), 0x00},     // the SEP's virtual phy
      {13, 0x00, 2, 0, exp(1), 0x03},     // the port to the box below
      {16, 0x00, 2, 0, exp(1), 0x03},
      {17, 0x16, 0, 0, 0, 0},             // vacant
      {23, 0x16, 0, 0, 0, 0},
      {24, 0x10, 0, 0, 0, 0},             // no such phy
  };
  for (const row& r : rows) {
    const std::vector<u8> a = smp(exp(0), 0x10, r.phy);
    ASSERT_GE(a.size(), 110u);
    EXPECT_EQ(a[0], 0x41);
    EXPECT_EQ(a[2], r.result) << "phy " << int(r.phy);
    // The remaining fields of a refused phy are not compared, though its answer must still have
    // the full length checked above.
    if (r.result) continue;
    EXPECT_EQ(a[9], r.phy);
    // Bits 4-6 of byte 12 are the attached device type: 0 nothing, 1 end device, 2 expander.
    EXPECT_EQ(a[12] >> 4 & 7, r.device_type) << "phy " << int(r.phy);
    EXPECT_EQ(be(&a[16], 8), exp(0));
    EXPECT_EQ(be(&a[24], 8), r.attached) << "phy " << int(r.phy);
    EXPECT_EQ(a[108], r.bay) << "phy " << int(r.phy);
    EXPECT_EQ(a[45], r.connector) << "phy " << int(r.phy);
    if (r.bay) {
      // Byte 46 numbers the same slot from 0 where byte 108 counts from 1.
      EXPECT_EQ(a[46], r.bay - 1);
    }
  }
  // The last box has nothing below it: its lower port has no device.
  EXPECT_EQ(smp(exp(1), 0x10, 13)[12], 0);
  // With no expander at that address the model returns length 0, not a refusing frame.
  EXPECT_TRUE(smp(0x1234, 0x00).empty());
}

TEST_F(domain_fixture, a_pulled_disk_leaves_its_bay_and_raises_the_change_count) {
  const u16 before = sas_domain_change_count(d.get(), exp(1));
  ASSERT_TRUE(sas_domain_set_disk_present(d.get(), disk(1, 3), false));
  // Bay 3 sits on phy 4 + 2. The function is still accepted and the empty bay shows as device type
  // 0, unlike a vacant phy, which answers with result 0x16.
  std::vector<u8> a = smp(exp(1), 0x10, 4 + 2);
  EXPECT_EQ(a[2], 0);
  EXPECT_EQ(a[12], 0);
  EXPECT_EQ(a[108], 3);  // the bay stays, empty
  EXPECT_EQ(sas_domain_change_count(d.get(), exp(1)), before + 1);
  std::vector<u8> buf;
  // A command to a pulled disk gets 0xFF, not a check condition, as nothing is there to answer.
  EXPECT_EQ(scsi(disk(1, 3), {0x00}, &buf, 0).status, 0xFF);
  const std::vector<u8> status = page(sep(1), 0x02);
  const auto types = type_headers(page(sep(1), 0x01));
  // Element index 2 is bay 3; index 1 is its neighbour, which must still read OK (code 1).
  EXPECT_EQ(status[element_at(types, 0x17, 2)] & 0x0F, 0x05);  // not installed
  EXPECT_EQ(status[element_at(types, 0x17, 1)] & 0x0F, 0x01);
  ASSERT_TRUE(sas_domain_set_disk_present(d.get(), disk(1, 3), true));
  EXPECT_EQ(be(&smp(exp(1), 0x10, 6)[24], 8), disk(1, 3));
}

TEST_F(domain_fixture, inquiry_and_supported_pages) {
  // These settings reach the domain when it is created, so they are made before SetUp() runs
  // again.
  cfg.expanders[0].sep_config.inquiry_54 = 0x03;
  cfg.expanders[0].sep_config.inquiry_55 = 0x06;
  cfg.expanders[1].sep_config.host_mode_page = false;
  SetUp();
  std::vector<u8> q;
  ASSERT_EQ(scsi(sep(0), {0x12, 0, 0, 0, 96}, &q, 96).status, 0);
  EXPECT_EQ(q[0] & 0x1F, 0x0D);
  EXPECT_EQ(q[6] & 0x40, 0x40);
  EXPECT_EQ(q[54], 0x03);
  EXPECT_EQ(q[55], 0x06);
  const std::vector<u8> p0 = page(sep(0), 0x00), p1 = page(sep(1), 0x00);
  // The page codes follow a 4-byte header, which the length field leaves out. The second SEP, set
  // up without the host-mode page, lists the same codes less the last, and asking it for 0x10 ends
  // in a check condition (2).
  const std::vector<u8> want = {0x00, 0x01, 0x02, 0x07, 0x0A, 0x10};
  EXPECT_EQ(std::vector<u8>(p0.begin() + 4, p0.end()), want);
  EXPECT_EQ(be(&p0[2], 2), want.size());
  EXPECT_EQ(std::vector<u8>(p1.begin() + 4, p1.end()),
            std::vector<u8>(want.begin(), want.end() - 1));
  std::vector<u8> buf;
  EXPECT_EQ(scsi(sep(1), {0x1C, 1, 0x10, 0x10, 0}, &buf, 0x1000).status, 2);
}

// The host-mode page (0x10): 16 bytes, the tag "QXHostMode" at 4-13 and the mode at 14; the SEP
// takes the mode from a page with the tag and refuses one without it or cut short.
TEST_F(domain_fixture, the_host_mode_page_sets_the_mode_it_carries) {
  // Builds the page at a chosen size; the length byte leaves out the 4-byte header. At size 12
  // just the first 8 characters of the tag fit and the mode is left off.
  auto host_mode_page = [](u8 mode, const char* tag, u32 size) {
    std::vector<u8> p(size, 0);
    p[0] = 0x10;
    p[3] = static_cast<u8>(size - 4);
    for (u32 i = 0; i < 10 && 4 + i < size; ++i) p[4 + i] = static_cast<u8>(tag[i]);
    if (size > 14) p[14] = mode;
    return p;
  };
  struct row {
    const char* what;
    std::vector<u8> page;
    u8 status, mode_after;
  };
  // The rows share one SEP and their order counts: the refused pages carry mode 1 while the SEP
  // holds 2 from the first row, so a page taken by mistake would show in mode_after.
  const row rows[] = {
      {"mode 2", host_mode_page(2, "QXHostMode", 16), 0, 2},
      {"another tag", host_mode_page(1, "XXHostMode", 16), 2, 2},
      {"cut short", host_mode_page(1, "QXHostMode", 12), 2, 2},
      {"mode 1", host_mode_page(1, "QXHostMode", 16), 0, 1},
  };
  for (const row& r : rows) {
    std::vector<u8> buf = r.page;
    // SEND DIAGNOSTIC (0x1D) with the page-format bit 0x10 in byte 1; bytes 3-4 give the length.
    const u8 cdb[16] = {0x1D, 0x10, 0, 0, static_cast<u8>(r.page.size())};
    EXPECT_EQ(sas_domain_scsi(d.get(), sep(0), cdb, buf.data(), static_cast<u32>(buf.size())).status,
              r.status)
        << r.what;
    sas_sep_state st;
    ASSERT_TRUE(sas_domain_sep_state(d.get(), sep(0), &st));
    EXPECT_EQ(st.host_mode, r.mode_after) << r.what;
  }
  // Read back, the page carries the tag and the mode.
  const std::vector<u8> back = page(sep(0), 0x10);
  ASSERT_EQ(back.size(), 16u);
  EXPECT_EQ(std::string(back.begin() + 4, back.begin() + 14), "QXHostMode");
  EXPECT_EQ(back[14], 1);
}

TEST_F(domain_fixture, configuration_and_status_pages_agree) {
  const std::vector<u8> config = page(sep(0), 0x01);
  ASSERT_GE(config.size(), 12u);
  EXPECT_EQ(be(&config[2], 2) + 4, config.size());
  const auto types = type_headers(config);
  // Bay slots, power supplies, fans, temperature sensor, services controller, then two
  // vendor-specific types. With one overall element per type that is 9 + 3 + 3 + 2 + 2 + 2 + 9 =
  // 30 elements and a status page of 8 + 120 = 128 bytes.
  const std::vector<std::pair<u8, u8>> want = {{0x17, 8}, {0x02, 2}, {0x03, 2}, {0x04, 1},
                                               {0x07, 1}, {0x80, 1}, {0x89, 8}};
  EXPECT_EQ(types, want);
  EXPECT_EQ(config[8] & 7, 1);         // one enclosure-services process
  EXPECT_EQ(config[8] >> 4 & 7, 1);    // this is process 1
  u32 elements = 0;
  for (auto [t, n] : types) elements += n + 1u;
  const std::vector<u8> status = page(sep(0), 0x02);
  EXPECT_EQ(status.size(), 8 + 4 * elements);
  EXPECT_EQ(be(&status[2], 2) + 4, status.size());
  // SES stores a temperature plus 20, which leaves room for values below zero: 30 degrees reads 50
  // here and 47 reads 67 below.
  EXPECT_EQ(status[element_at(types, 0x04, 0) + 2], 30 + 20);
  sas_domain_set_temperature(d.get(), sep(0), 0, 47);
  sas_domain_set_psu_failed(d.get(), sep(0), 1, true);
  const std::vector<u8> later = page(sep(0), 0x02);
  EXPECT_NE(be(&later[4], 4), be(&status[4], 4));  // generation code moves
  EXPECT_EQ(later[element_at(types, 0x04, 0) + 2], 47 + 20);
  EXPECT_EQ(later[element_at(types, 0x02, 0)] & 0x0F, 0x01);
  // The failed supply reads critical (2) with its fail bit 0x40 in byte 3, while the first supply
  // stays OK (1).
  EXPECT_EQ(later[element_at(types, 0x02, 1)] & 0x0F, 0x02);
  EXPECT_EQ(later[element_at(types, 0x02, 1) + 3] & 0x40, 0x40);
  sas_sep_state st;
  ASSERT_TRUE(sas_domain_sep_state(d.get(), sep(0), &st));
  EXPECT_EQ(st.psu_failed, (std::vector<bool>{false, true}));
  EXPECT_EQ(st.temperatures, (std::vector<u8>{47}));
}

TEST_F(domain_fixture, control_page_changes_only_selected_elements) {
  const auto types = type_headers(page(sep(0), 0x01));
  // A control page has the layout of the status page, so that page serves as the template and its
  // generation code goes back with it.
  std::vector<u8> control = page(sep(0), 0x02);
  for (size_t i = 8; i < control.size(); i += 4) {
    control[i] = 0;  // no SELECT
    // 0xAA in elements without SELECT makes it visible if the SEP applies one of them.
    control[i + 1] = control[i + 2] = control[i + 3] = 0xAA;
  }
  const u32 bay3 = element_at(types, 0x17, 2), shown = element_at(types, 0x80, 0);
  control[bay3] = 0x80;
  control[bay3 + 1] = 0;
  control[bay3 + 2] = 0x02;  // identify
  control[bay3 + 3] = 0x20;  // fault
  control[shown] = 0x80;
  control[shown + 2] = '1';
  control[shown + 3] = '2';
  std::vector<u8> buf = control;
  EXPECT_EQ(sas_domain_scsi(d.get(), sep(0),
                            std::vector<u8>{0x1D, 0x10, 0, u8(control.size() >> 8),
                                            u8(control.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                                .data(),
                            buf.data(), static_cast<u32>(buf.size()))
                .status,
            0);
  sas_sep_state st;
  ASSERT_TRUE(sas_domain_sep_state(d.get(), sep(0), &st));
  EXPECT_EQ(st.display, "12");
  EXPECT_EQ(st.control_pages, 1u);
  for (u32 b = 0; b < 8; ++b) {
    // bay_control holds the 3 control bytes of each bay in turn, so bay 3 is at 6-8; the other
    // bays must still be zero.
    const std::vector<u8> want = b == 2 ? std::vector<u8>{0, 0x02, 0x20} : std::vector<u8>{0, 0, 0};
    EXPECT_EQ(std::vector<u8>(st.bay_control.begin() + 3 * b, st.bay_control.begin() + 3 * b + 3),
              want)
        << "bay " << b + 1;
  }
  const std::vector<u8> status = page(sep(0), 0x02);
  EXPECT_EQ(status[bay3 + 3] & 0x20, 0x20);
  EXPECT_EQ(status[shown + 2], '1');
  // A page whose length runs past what was sent is refused and changes nothing.
  control[2] = 0x7F;
  // The page length now claims 0x7F7C bytes after the header where 124 were sent.
  buf = control;
  const sas_scsi_result r = sas_domain_scsi(
      d.get(), sep(0),
      std::vector<u8>{0x1D, 0x10, 0, u8(control.size() >> 8), u8(control.size()), 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0}
          .data(),
      buf.data(), static_cast<u32>(buf.size()));
  EXPECT_EQ(r.status, 2);
  // Sense key 5 is ILLEGAL REQUEST; the unchanged page count below shows that the SEP did not take
  // the page.
  EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
  ASSERT_TRUE(sas_domain_sep_state(d.get(), sep(0), &st));
  EXPECT_EQ(st.control_pages, 1u);
}

TEST_F(domain_fixture, descriptor_and_additional_status_pages) {
  cfg.expanders[0].sep_config.revision = "R7.3";
  SetUp();
  const auto types = type_headers(page(sep(0), 0x01));
  const std::vector<u8> p7 = page(sep(0), 0x07);
  // Walk every descriptor by its own length: the walk ends on the page's end.
  u32 at = 8, count = 0;
  std::vector<std::string> texts;
  while (at + 4 <= p7.size()) {
    // A descriptor is 2 reserved bytes, a 2-byte length and that many characters, so one without
    // text still takes 4 bytes.
    const u32 len = static_cast<u32>(be(&p7[at + 2], 2));
    texts.emplace_back(p7.begin() + at + 4, p7.begin() + at + 4 + len);
    at += 4 + len;
    ++count;
  }
  EXPECT_EQ(at, p7.size());
  u32 elements = 0;
  for (auto [t, n] : types) elements += n + 1u;
  EXPECT_EQ(count, elements);
  // The controller element (after its overall descriptor) carries the level twice.
  u32 esc = 0;
  // Adds up the descriptors ahead of type 0x07: 9 + 3 + 3 + 2 = 17, so its overall text is entry
  // 17 and the controller's own is entry 18.
  for (auto [t, n] : types) {
    if (t == 0x07) break;
    esc += n + 1u;
  }
  ASSERT_LT(esc + 1, texts.size());
  EXPECT_EQ(texts[esc + 1].substr(0, 4), "R7.3");
  EXPECT_EQ(texts[esc + 1].substr(26, 4), "R7.3");

  const std::vector<u8> pa = page(sep(0), 0x0A);
  at = 8;
  u32 bay = 0;
  while (at + 2 <= pa.size()) {
    const u8* e = &pa[at];
    // The mask drops the two reserved bits. What stays says: not marked invalid, element index
    // present (0x10), protocol 6 for SAS.
    EXPECT_EQ(e[0] & 0x9F, 0x16);
    EXPECT_EQ(e[7], bay + 1);
    // Bit 0 of byte 2 says whether the element index counts the overall element: with it bay 1 has
    // index 1, without it 0.
    EXPECT_EQ(e[3], e[2] & 1 ? bay + 1 : bay);
    // The phy descriptor starts at byte 8 and holds the disk's own SAS address 12 bytes in.
    EXPECT_EQ(be(&e[8 + 12], 8), disk(0, bay + 1));
    at += 2 + e[1];
    ++bay;
  }
  EXPECT_EQ(at, pa.size());
  EXPECT_EQ(bay, 8u);
}

TEST_F(domain_fixture, injected_read_failures_and_status) {
  // Arms three failures; each status page read of this SEP uses up one and ends in a check
  // condition with sense key 4, HARDWARE ERROR. The fourth read works again, and the other SEP is
  // not affected.
  sas_domain_fail_sep_reads(d.get(), sep(1), 3);
  std::vector<u8> buf;
  for (int i = 0; i < 3; ++i) {
    const sas_scsi_result r = scsi(sep(1), {0x1C, 1, 0x02, 0x10, 0}, &buf, 0x1000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x04);
  }
  EXPECT_EQ(scsi(sep(1), {0x1C, 1, 0x02, 0x10, 0}, &buf, 0x1000).status, 0);
  EXPECT_EQ(scsi(sep(0), {0x1C, 1, 0x02, 0x10, 0}, &buf, 0x1000).status, 0);
  sas_sep_state st;
  ASSERT_TRUE(sas_domain_sep_state(d.get(), sep(1), &st));
  EXPECT_EQ(st.failed_reads, 3u);
  // 0x08 is BUSY; setting 0 lifts the forced status again.
  sas_domain_set_sep_status(d.get(), sep(1), 0x08);
  EXPECT_EQ(scsi(sep(1), {0x12, 0, 0, 0, 96}, &buf, 96).status, 0x08);
  sas_domain_set_sep_status(d.get(), sep(1), 0);
  EXPECT_EQ(scsi(sep(1), {0x12, 0, 0, 0, 96}, &buf, 96).status, 0);
}

TEST_F(domain_fixture, backplane_nvram_through_read_and_write_buffer) {
  // A reference into cfg, so these settings reach the domain that the second SetUp() builds.
  sas_sep_nvram& n = cfg.expanders[0].sep_config.nvram;
  n.boundary = 8;
  n.capacity = 512;
  n.bytes.assign(512, 0);
  for (u32 i = 0; i < 512; ++i) n.bytes[i] = static_cast<u8>(i * 7);
  SetUp();
  std::vector<u8> buf;
  // READ BUFFER (0x3C) in mode 3 asks for the descriptor of buffer 3: the boundary byte, then the
  // capacity in 3 bytes, 00 02 00 for 512.
  ASSERT_EQ(scsi(sep(0), {0x3C, 3, 3, 0, 0, 0, 0, 0, 4}, &buf, 4).status, 0);
  EXPECT_EQ(buf, (std::vector<u8>{8, 0x00, 0x02, 0x00}));
  // Mode 1 reads data: offset 0x000100 in bytes 3-5 and length 0x000100 in bytes 6-8, the second
  // half of the 512 bytes.
  ASSERT_EQ(scsi(sep(0), {0x3C, 1, 3, 0, 1, 0, 0, 1, 0}, &buf, 256).status, 0);
  for (u32 i = 0; i < 256; ++i) ASSERT_EQ(buf[i], static_cast<u8>((256 + i) * 7));
  std::vector<u8> w(16, 0x5A);
  // WRITE BUFFER puts 16 bytes at offset 8, so bytes 8-23 change and those on both sides must not.
  EXPECT_EQ(sas_domain_scsi(d.get(), sep(0),
                            std::vector<u8>{0x3B, 1, 3, 0, 0, 8, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}
                                .data(),
                            w.data(), 16)
                .status,
            0);
  ASSERT_EQ(scsi(sep(0), {0x3C, 1, 3, 0, 0, 0, 0, 0, 32}, &buf, 32).status, 0);
  for (u32 i = 0; i < 32; ++i)
    EXPECT_EQ(buf[i], i >= 8 && i < 24 ? 0x5A : static_cast<u8>(i * 7)) << i;
  // Past the buffer, another buffer id, or a SEP without NVRAM: refused.
  EXPECT_EQ(scsi(sep(0), {0x3C, 1, 3, 0, 1, 0xF8, 0, 0, 16}, &buf, 16).status, 2);
  EXPECT_EQ(scsi(sep(0), {0x3C, 1, 2, 0, 0, 0, 0, 0, 16}, &buf, 16).status, 2);
  EXPECT_EQ(scsi(sep(1), {0x3C, 3, 3, 0, 0, 0, 0, 0, 4}, &buf, 4).status, 2);
}

TEST_F(domain_fixture, disks_store_blocks) {
  std::vector<u8> buf;
  // READ CAPACITY(10) gives the last block address, not the count: 4096 blocks end at 4095.
  ASSERT_EQ(scsi(disk(1, 8), {0x25}, &buf, 8).status, 0);
  EXPECT_EQ(be(&buf[0], 4), 4095u);
  EXPECT_EQ(be(&buf[4], 4), 512u);
  std::vector<u8> w(1024);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<u8>(i ^ 0x3C);
  std::vector<u8> wb = w;
  // WRITE(16) to block 0x0FFE = 4094, count 2: the last two blocks of the disk.
  EXPECT_EQ(sas_domain_scsi(d.get(), disk(1, 8),
                            std::vector<u8>{0x8A, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFE, 0, 0, 0, 2, 0, 0}
                                .data(),
                            wb.data(), 1024)
                .status,
            0);
  ASSERT_EQ(scsi(disk(1, 8), {0x28, 0, 0, 0, 0x0F, 0xFE, 0, 0, 2}, &buf, 1024).status, 0);
  EXPECT_EQ(buf, w);
  std::vector<u8> direct(1024);
  ASSERT_TRUE(sas_domain_read_disk(d.get(), disk(1, 8), 4094, 2, direct.data()));
  EXPECT_EQ(direct, w);
  // The other disks were not touched.
  ASSERT_TRUE(sas_domain_read_disk(d.get(), disk(1, 7), 4094, 2, direct.data()));
  EXPECT_EQ(direct, std::vector<u8>(1024, 0));
  // One block past the end.
  const sas_scsi_result r = scsi(disk(1, 8), {0x28, 0, 0, 0, 0x0F, 0xFF, 0, 0, 2}, &buf, 1024);
  // 4095 + 2 passes 4096. Additional sense code 0x21 is LOGICAL BLOCK ADDRESS OUT OF RANGE.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.sense[12], 0x21);
  EXPECT_EQ(scsi(disk(1, 8), {0xC7}, &buf, 0).status, 2);
}

// Zoned expanders report zoning in REPORT GENERAL and hide their last bay's phy as vacant unless
// DISCOVER asks to ignore zone groups; unzoned ones show it either way.
struct zoned_domain : domain_fixture {
  // Sets the flag before the base builds the domain; the second box stays unzoned and serves as
  // the contrast.
  void SetUp() override {
    cfg.expanders[0].zoning = true;
    domain_fixture::SetUp();
  }
};
TEST_F(zoned_domain, reports_zoning_and_hides_the_last_bay_from_the_zone) {
  constexpr u8 LAST_BAY_PHY = 4 + 8 - 1, IGNORE_ZONE_GROUP = 0x01, VACANT = 0x16;
  EXPECT_EQ(smp(exp(0), 0x00)[36] & 1, 1);
  EXPECT_EQ(smp(exp(1), 0x00)[36] & 1, 0);
  EXPECT_EQ(smp(exp(0), 0x10, LAST_BAY_PHY)[2], VACANT);
  const std::vector<u8> seen = smp(exp(0), 0x10, LAST_BAY_PHY, IGNORE_ZONE_GROUP);
  EXPECT_EQ(seen[2], 0);
  EXPECT_EQ(seen[108], 8);
  EXPECT_EQ(be(&seen[24], 8), disk(0, 8));
  EXPECT_EQ(smp(exp(0), 0x10, LAST_BAY_PHY - 1)[2], 0) << "the other bays are in the zone";
  EXPECT_EQ(smp(exp(1), 0x10, LAST_BAY_PHY)[2], 0);
}

// A temperature sensor reports over-temperature warning from the warning threshold and failure
// from the failure threshold (byte 3 bits 2 and 3, the element non-critical and critical).
TEST_F(domain_fixture, temperature_sensors_report_their_thresholds) {
  const sas_sep_config& c = cfg.expanders[0].sep_config;
  ASSERT_GE(c.temp_sensors, 1);
  struct row {
    u8 celsius, code, byte3;
  };
  // Probes each threshold from both sides: one degree below still has the milder code, the
  // threshold itself has the next one. 200 degrees plus the offset of 20 is 220 and still fits the
  // byte.
  const row rows[] = {
      {c.temperature_c, 0x01, 0x00},
      {static_cast<u8>(c.temp_warning_c - 1), 0x01, 0x00},
      {c.temp_warning_c, 0x03, 0x04},
      {static_cast<u8>(c.temp_failure_c - 1), 0x03, 0x04},
      {c.temp_failure_c, 0x02, 0x08},
      {200, 0x02, 0x08},
  };
  const std::vector<std::pair<u8, u8>> types = type_headers(page(sep(0), 0x01));
  const u32 at = element_at(types, 0x04, 0);
  for (const row& r : rows) {
    sas_domain_set_temperature(d.get(), sep(0), 0, r.celsius);
    const std::vector<u8> st = page(sep(0), 0x02);
    ASSERT_GE(st.size(), at + 4);
    EXPECT_EQ(st[at] & 0x0F, r.code) << int(r.celsius);
    EXPECT_EQ(st[at + 2], static_cast<u8>(r.celsius + 20)) << int(r.celsius);
    EXPECT_EQ(st[at + 3], r.byte3) << int(r.celsius);
  }
}

TEST(sas_domain_config_check, refuses_impossible_layouts) {
  std::string error;
  // c is rebuilt for each case, so one thing at a time is wrong: 17 phys needed where 16 exist, a
  // zero address, 9 disks for 8 bays.
  sas_domain_config c = sas_two_box_domain(8, 64);
  c.expanders[1].num_phys = 16;  // 4 + 8 + 1 + 4 needed
  EXPECT_FALSE(sas_domain_create(c, &error));
  EXPECT_FALSE(error.empty());
  c = sas_two_box_domain(8, 64);
  c.expanders[0].sas_address = 0;
  EXPECT_FALSE(sas_domain_create(c, &error));
  c = sas_two_box_domain(8, 64);
  c.expanders[0].disks.resize(9);
  EXPECT_FALSE(sas_domain_create(c, &error));
}

}  // namespace

namespace {

using namespace emu;

// The description's "device = sas ..." line: the domain it builds, and none without it.
TEST(sas_domain_description, builds_the_chain_it_names) {
  machine_desc d;
  machine m(d);
  EXPECT_EQ(machine_sas_domain(m), nullptr);
  device_desc dd;
  dd.model = "sas";
  dd.options = {{"boxes", "3"}, {"bays", "12"}, {"size", "2048"}};
  std::string error;
  ASSERT_TRUE(build_sas_device(m, dd, &error)) << error;
  const sas_domain_ptr domain = machine_sas_domain(m);
  ASSERT_NE(domain, nullptr);
  std::map<sas_dev_kind, u32> count;
  std::set<u64> addresses;
  for (const sas_dev_entry& e : sas_domain_devices(domain.get())) {
    ++count[e.kind];
    // insert() reports false for an address already seen: addresses must be unique over the whole
    // chain.
    EXPECT_TRUE(addresses.insert(e.sas_address).second) << std::hex << e.sas_address;
  }
  EXPECT_EQ(count[sas_dev_kind::expander], 3u);
  EXPECT_EQ(count[sas_dev_kind::sep], 3u);
  EXPECT_EQ(count[sas_dev_kind::disk], 36u);
  // Shutdown forgets it.
  m.shutdown();
  EXPECT_EQ(machine_sas_domain(m), nullptr);
  struct row {
    std::map<std::string, std::string> options;
    bool ok;
  };
  // Several rows sit on the edges: 64 bays pass and 65 do not, 0 and 9 boxes are refused, as is
  // zoning 2 where 1 passes. An unknown key, trailing characters (12x) and an empty list item
  // (2,,1) are refused too.
  const row rows[] = {
      {{}, true},
      {{{"bays", "64"}}, true},
      {{{"boxes", "0"}}, false},
      {{{"boxes", "9"}}, false},
      {{{"bays", "65"}}, false},
      {{{"bays", "-1"}}, false},
      {{{"size", "0"}}, false},
      {{{"size", "12x"}}, false},
      {{{"colour", "blue"}}, false},
      {{{"zoning", "1"}}, true},
      {{{"zoning", "2"}}, false},
      {{{"modules", "2"}}, true},
      {{{"modules", "3"}}, false},
      {{{"sep_temperature", "60"}}, true},
      {{{"sep_temperature", "201"}}, false},
      {{{"sep_backplanes", "2,sum,id,1"}}, true},
      {{{"sep_backplanes", "65"}}, false},
      {{{"sep_backplanes", "2,,1"}}, false},
      {{{"sep_backplanes", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}}, false},
  };
  for (const row& r : rows) {
    sas_domain_config c;
    // Cleared so that a message left by an earlier row cannot satisfy the check for this one.
    error.clear();
    EXPECT_EQ(sas_domain_config_from_options(r.options, &c, &error), r.ok)
        << (r.options.empty() ? "defaults" : r.options.begin()->first + "=" + r.options.begin()->second);
    if (!r.ok) {
      EXPECT_FALSE(error.empty());
    } else {
      // Options that parse must also give a layout that sas_domain_create() accepts.
      EXPECT_TRUE(sas_domain_create(c, &error)) << error;
    }
  }
}

}  // namespace

namespace {

// The enclosure log record of a SEP with carriers (carrier operation 0x25, bay in byte 2, 32
// bytes in): its bytes from the SEP's settings and state, written out by hand; a command that
// names no bay, asks another length or goes the wrong way is refused; an injected failure ends
// one read.
TEST(sas_sep_log_record, answers_the_seps_state_and_refuses_bad_commands) {
  sas_domain_config cfg = sas_two_box_domain(8, 4096);
  for (sas_expander_config& x : cfg.expanders) x.sep_config.carriers = true;
  std::string error;
  const sas_domain_ptr d = sas_domain_create(cfg, &error);
  ASSERT_TRUE(d) << error;
  const u64 sep = cfg.expanders[1].sep_config.sas_address;
  // n is the length asked for in the command and `length` the buffer offered; some refused rows
  // make them differ. With the 0xEE fill, zero bytes of the record match only if the model writes
  // them.
  auto log_record = [&](u8 op, u8 bay, u16 n, u32 length, std::vector<u8>* out) {
    u8 cdb[16] = {op, 0, bay, 0, 0, 0, 0x25, static_cast<u8>(n >> 8), static_cast<u8>(n)};
    out->assign(length, 0xEE);
    return sas_domain_scsi(d.get(), sep, cdb, out->data(), length);
  };
  sas_domain_set_temperature(d.get(), sep, 0, 65);
  sas_domain_set_psu_failed(d.get(), sep, 0, true);
  std::vector<u8> rec;
  sas_scsi_result r = log_record(0x26, 3, 32, 32, &rec);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 32u);
  std::vector<u8> want(32, 0);
  want[0] = 3;
  // The product name is padded with spaces to 16 characters and fills bytes 1-16; the revision
  // takes bytes 17-20.
  const std::string pid = "SAS SEP         ", rev = "E002";
  std::copy(pid.begin(), pid.end(), want.begin() + 1);
  std::copy(rev.begin(), rev.end(), want.begin() + 17);
  want[25] = 0x0F;                  // power, cooling, temperature and SES checks valid
  want[26] = 0x02, want[27] = 0x08;  // fan speed value 520
  want[28] = 65;
  want[29] = 0x3C;  // over warning, over failure, over-temperature fail, a warning
  want[30] = 0xB0;  // a failed supply (fail, DC fail), one requested on
  want[31] = 0;     // a blank display
  EXPECT_EQ(rec, want);

  struct refused {
    const char* what;
    u8 op, bay;
    u16 n;
    u32 length;
  };
  // The box has 8 bays, so 9 is the first past them; 0x27 replaces the 0x26 that reads the record.
  const refused rows[] = {{"no bay", 0x26, 0, 32, 32},        {"past the bays", 0x26, 9, 32, 32},
                          {"short length", 0x26, 1, 31, 32},  {"long length", 0x26, 1, 33, 64},
                          {"short buffer", 0x26, 1, 32, 16},  {"data out", 0x27, 1, 32, 32}};
  for (const refused& row : rows) {
    r = log_record(row.op, row.bay, row.n, row.length, &rec);
    EXPECT_EQ(r.status, 2) << row.what;
    EXPECT_EQ(r.transferred, 0u) << row.what;
  }
  // Arms one failure: the same command fails once and then works.
  sas_domain_fail_sep_log_records(d.get(), sep, 1);
  EXPECT_EQ(log_record(0x26, 1, 32, 32, &rec).status, 2);
  EXPECT_EQ(log_record(0x26, 1, 32, 32, &rec).status, 0);
}

}  // namespace
