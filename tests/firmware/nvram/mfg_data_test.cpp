// Manufacturing data: the preset record and its print, the co-maker record search, parse and
// writer (with a manufacturing NVRAM fitted for the test), and the maker's item format, every
// item bounded by its block and by the data.
#include <string>
#include <vector>

#include "nvram_fixture.h"

namespace nvtest {
namespace {

std::string text(const u8* p, u32 n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A co-maker record: tag, length, format, a spare byte and the 51 data bytes.
std::vector<u8> tqb_record(u8 format, u8 first_byte, const char* serial) {
  std::vector<u8> r(57, 0);
  r[0] = 0x4D;
  r[1] = 0x53;
  r[2] = 57;
  r[4] = format;
  r[6] = first_byte;
  const size_t n = std::strlen(serial);
  for (u32 i = 0; i < 15; ++i) r[6 + 8 + i] = i < n ? static_cast<u8>(serial[i]) : ' ';
  r[6 + 50] = 4;
  return r;
}

class mfg_data_test : public nvram_test {
 protected:
  // A 256-byte manufacturing NVRAM on this board, which has none of its own.
  void fit_mfg_nvram(std::vector<u8> image) {
    image.resize(256, 0xFF);
    device(NV_HANDLE_MANUFACTURING) = std::move(image);
    mfg_row_ = *info.ops.get_nv_params(NV_HANDLE_BOOTSTRAP);
    mfg_row_.handle = NV_HANDLE_MANUFACTURING;
    mfg_row_.access.addressable_size = 256;
    saved_ = info.ops.get_nv_params;
    info.ops.get_nv_params = [](u32 h) {
      return h == NV_HANDLE_MANUFACTURING ? &mfg_row_ : saved_(h);
    };
  }
  void TearDown() override {
    if (saved_) info.ops.get_nv_params = saved_;
    saved_ = nullptr;
    nvram_test::TearDown();
  }
  static inline nv_device_params mfg_row_{};
  static inline const nv_device_params* (*saved_)(u32) = nullptr;
};

TEST_F(mfg_data_test, preset_record_is_printed_when_the_board_has_no_manufacturing_nvram) {
  EXPECT_EQ(text(get_board_serial_number(), 15), std::string(15, ' '));
  board_manufacturing_data_init();
  const std::string out = fresh();
  EXPECT_NE(out.find("Board Manufacturing Data:\n"
                     "   WWID          = 50123456789ABC00\n"
                     "   Serial Number =                \n"
                     "   Part Number   =                \n"
                     "   Revision      = 0\n"
                     "   Wellness Log  = \n"),
            std::string::npos)
      << out;
  // Absent device: the reader reports it, the writer cannot proceed.
  mfg_data r = board_mfg_data;
  EXPECT_EQ(read_manufacturing_data(&r), -1);
  EXPECT_EQ(write_manufacturing_data(&r), -1);
  EXPECT_NE(fresh().find("Cannot read manufacturing data\n"), std::string::npos);
}

struct tqb_case {
  const char* name;
  std::vector<u8> data;
  bool parsed;
  bool wwid_copied;
};
void PrintTo(const tqb_case& c, std::ostream* os) { *os << c.name; }

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class tqb_parse : public mfg_data_test, public ::testing::WithParamInterface<tqb_case> {};

TEST_P(tqb_parse, record_search_and_copy) {
  mfg_data r = board_mfg_data;
  const tqb_case& c = GetParam();
  parse_tqb_board_mfg_data(c.data.data(), static_cast<u32>(c.data.size()), &r);
  EXPECT_EQ(text(r.bytes + mfg::serial_number, 3) == "SN1", c.parsed);
  EXPECT_EQ(r.bytes[1] == 0xEE, c.wwid_copied);
}

const std::vector<u8> skip_record{0x11, 0x22, 8, 0, 1, 2, 3, 4};
INSTANTIATE_TEST_SUITE_P(
    records, tqb_parse,
    ::testing::Values(
        tqb_case{"first",
                 [] {
                   auto r = tqb_record(0, 0x50, "SN1");
                   r[7] = 0xEE;
                   return r;
                 }(),
                 true, true},
        tqb_case{"keeps_wwid_without_0x50", tqb_record(0, 0x41, "SN1"), true, false},
        tqb_case{"after_another_record", cat(skip_record, tqb_record(0, 0x41, "SN1")), true, false},
        tqb_case{"newer_format_left_alone", tqb_record(1, 0x50, "SN1"), false, false},
        tqb_case{"length_0_ends", cat({0x11, 0x22, 0, 0}, tqb_record(0, 0x41, "SN1")), false,
                 false},
        tqb_case{"length_ffff_ends", cat({0x11, 0x22, 0xFF, 0xFF}, tqb_record(0, 0x41, "SN1")),
                 false, false},
        tqb_case{"record_cut_short",
                 [] {
                   auto r = tqb_record(0, 0x41, "SN1");
                   r.resize(40);
                   return r;
                 }(),
                 false, false},
        tqb_case{"length_jumps_past_the_data", {0x11, 0x22, 0xF0, 0x00, 0, 0}, false, false},
        tqb_case{"empty", {}, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(mfg_data_test, writer_places_a_new_record_and_refuses_what_it_must_not_touch) {
  fit_mfg_nvram({0x11, 0x22, 0, 0});  // a first record of length 0: no manufacturing record
  mfg_data r = board_mfg_data;
  std::memcpy(r.bytes + mfg::serial_number, "ZQX0001        ", 15);
  EXPECT_EQ(write_manufacturing_data(&r), 0);
  const std::vector<u8>& dev = device(NV_HANDLE_MANUFACTURING);
  EXPECT_EQ(dev[0], 0x4D);
  EXPECT_EQ(dev[1], 0x53);
  EXPECT_EQ(nv_le16(dev.data() + 2), 57);
  EXPECT_EQ(dev[4], 0);
  EXPECT_EQ(text(dev.data() + 6 + 8, 7), "ZQX0001");
  EXPECT_EQ(dev[57], 0xFF);  // nothing past the record

  mfg_data back = board_mfg_data;
  EXPECT_EQ(read_manufacturing_data(&back), 0);
  EXPECT_EQ(text(back.bytes + mfg::serial_number, 7), "ZQX0001");

  // Invalid WWID.
  r.bytes[0] = 0x51;
  EXPECT_EQ(write_manufacturing_data(&r), -1);
  EXPECT_NE(fresh().find("Cannot write manufacturing data. WWID is invalid\n"), std::string::npos);
  EXPECT_EQ(write_manufacturing_data(nullptr), -1);
}

TEST_F(mfg_data_test, writer_leaves_a_newer_record_and_a_record_that_does_not_fit) {
  fit_mfg_nvram(tqb_record(1, 0x50, "OLD"));
  mfg_data r = board_mfg_data;
  EXPECT_EQ(write_manufacturing_data(&r), -1);
  EXPECT_NE(fresh().find("Cannot write manufacturing data, The data is in a newer format\n"),
            std::string::npos);
  EXPECT_EQ(device(NV_HANDLE_MANUFACTURING)[4], 1);
}

// Maker's format: blocks of 128 bytes of resource items.
struct qx_block {
  std::vector<u8> b;
  void large(u8 type, const std::vector<u8>& data) {
    b.push_back(static_cast<u8>(0x80 | type));
    b.push_back(static_cast<u8>(data.size()));
    b.push_back(static_cast<u8>(data.size() >> 8));
    b.insert(b.end(), data.begin(), data.end());
  }
  void small(u8 type, const std::vector<u8>& data) {
    b.push_back(static_cast<u8>(type << 3 | data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  // A filler item carries the byte that makes the block sum to 0 from start up to and
  // including the end tag's first byte (off by one when !good); then the end tag.
  std::vector<u8> finish(u32 start, bool good) {
    small(2, {0});
    const size_t fix = b.size() - 1;
    b.push_back(static_cast<u8>(15 << 3 | 1));
    u32 s = 0;
    for (size_t i = start; i < b.size(); ++i) s += b[i];
    b[fix] = static_cast<u8>((0u - s) + (good ? 0 : 1));
    b.push_back(0);
    b.resize(128, 0);
    return b;
  }
};
std::vector<u8> bytes_of(const char* s) { return std::vector<u8>(s, s + std::strlen(s)); }

TEST_F(mfg_data_test, maker_format_items_are_bounded_and_a_bad_block_moves_on) {
  qx_block first;
  first.large(17, bytes_of("PN-FIRST-BLOCK"));
  first.small(13, {'>'});
  std::vector<u8> data = first.finish(0, false);  // wrong sum: does not end the parse
  qx_block second;
  std::vector<u8> kw{'=', 5, 0, 'S', 'N', '-', '2', '2'};
  second.large(13, kw);
  second.large(17, bytes_of("PART-NUMBER-OF-20-BY"));  // 20 bytes: 15 copied
  second.large(4, bytes_of("WELL-LOG-TEXT-LONG"));
  second.small(14, {0, 7});
  second.small(13, {'>'});
  const std::vector<u8> b2 = second.finish(0, true);
  data.insert(data.end(), b2.begin(), b2.end());

  mfg_data r = board_mfg_data;
  parse_qx_general_mfg_data(data.data(), static_cast<u32>(data.size()), 2, &r);
  EXPECT_EQ(text(r.bytes + mfg::part_number, 15), "PART-NUMBER-OF-");
  EXPECT_EQ(text(r.bytes + mfg::serial_number, 5), "SN-22");
  EXPECT_EQ(text(r.bytes + mfg::wellness_log, 12), "WELL-LOG-TEX");
  EXPECT_EQ(r.bytes[mfg::revision], 7);

  // Items whose lengths run past the block or the data copy only what is there.
  std::vector<u8> wild(128, 0);
  wild[0] = 0x80 | 17;
  wild[1] = 0xFF;
  wild[2] = 0xFF;
  std::memcpy(wild.data() + 3, "ABCDEFGHIJKLMNOPQRS", 19);
  mfg_data w = board_mfg_data;
  parse_qx_general_mfg_data(wild.data(), 20, 2, &w);
  EXPECT_EQ(text(w.bytes + mfg::part_number, 15), "ABCDEFGHIJKLMNO");
  std::vector<u8> tail{0x80 | 13, 0x40, 0, '=', 0xFF, 0x7F};
  parse_qx_general_mfg_data(tail.data(), static_cast<u32>(tail.size()), 1, &w);
  parse_qx_general_mfg_data(nullptr, 0, 2, &w);
}

}  // namespace
}  // namespace nvtest
