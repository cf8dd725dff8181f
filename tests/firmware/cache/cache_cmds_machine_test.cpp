// The host's cache commands on the test board with 512 MiB of backed memory (whose start-up
// memory test fails, leaving the cache off with reason 18): the sense-cache-status reply read by
// a decoder written here from its byte layout, set-cache-configuration's checks and effects, the
// host flush, and the save-counter copy the configuration saves into the configuration area.
// Expected values come from the test's own record and the layouts, never from the firmware.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "firmware/cache/cache_state.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/uaccess.h"
#include "ris_fixture.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u8 OP_SET_CACHE = 0xC0, OP_SENSE_CACHE = 0xC1, OP_FLUSH = 0xC2;
constexpr u32 SENSE_SIZE = 289;
constexpr u32 BACKED_MIB = 512;
constexpr u32 RIS_CACHE_WORDS = 4608, RIS_CACHE_FLAGS = 4620, RIS_CCF = 4623, RIS_MCCF = 4720,
              RIS_OFF_MASK = 4724, RIS_SECOND_MASK = 4756, RIS_SAVE_COUNTER = 24616;
constexpr u32 SIGNATURE = 0x5A5A1234;

// The sense reply as the host reads it (little-endian fields at their offsets).
struct sense_reply {
  u32 off_mask32, total_length, fixed_length, mccf, status_word, second_word;
  u16 read_mib, write_mib, mask_at, second_mask_at, mask_bits, reason, cache_mib, units,
      good_units, read_ram_mib, module_mib;
  u8 not_configured, ccf, backed_present, log_entries, c217, f230;
  u64 off_mask, second_mask;
  bool rest_zero;  // the bytes no field names are 0
};
sense_reply decode_sense(const std::vector<u8>& r) {
  auto u16_at = [&](size_t at) { return static_cast<u16>(r[at] | r[at + 1] << 8); };
  auto u32_at = [&](size_t at) {
    return static_cast<u32>(r[at]) | static_cast<u32>(r[at + 1]) << 8 |
           static_cast<u32>(r[at + 2]) << 16 | static_cast<u32>(r[at + 3]) << 24;
  };
  auto u64_at = [&](size_t at) { return u32_at(at) | static_cast<u64>(u32_at(at + 4)) << 32; };
  sense_reply s{};
  s.off_mask32 = u32_at(0);
  s.read_mib = u16_at(4);
  s.write_mib = u16_at(6);
  s.not_configured = r[8];
  s.mask_at = u16_at(9);
  s.second_mask_at = u16_at(11);
  s.ccf = r[15];
  s.total_length = u32_at(16);
  s.mask_bits = u16_at(20);
  s.fixed_length = u32_at(24);
  s.mccf = u32_at(28);
  s.status_word = u32_at(32);
  s.reason = u16_at(36);
  s.cache_mib = u16_at(38);
  s.units = u16_at(40);
  s.good_units = u16_at(42);
  s.backed_present = r[210];
  s.second_word = u32_at(211);
  s.log_entries = r[215];
  s.c217 = r[217];
  s.read_ram_mib = u16_at(218);
  s.module_mib = u16_at(222);
  s.f230 = r[230];
  s.off_mask = u64_at(265);
  s.second_mask = u64_at(273);
  // Named ranges: 0-46 (with 13-14 and 22-23 reserved), 48-143 the NVRAM log, 208-230, 248-264,
  // the masks. Between them the reply holds nothing.
  s.rest_zero = true;
  for (size_t i = 144; i < 208; ++i) s.rest_zero = s.rest_zero && r[i] == 0;
  for (size_t i = 231; i < 248; ++i) s.rest_zero = s.rest_zero && r[i] == 0;
  for (size_t i : {13u, 14u, 22u, 23u}) s.rest_zero = s.rest_zero && r[i] == 0;
  return s;
}

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

// A set-cache-configuration buffer: `size` bytes, the fixed-part length field at 24 when it fits.
std::vector<u8> config_buffer(u16 read, u16 write, u8 disable, u32 length, u8 ccf, u32 mccf,
                              size_t size = 32) {
  std::vector<u8> b(size, 0);
  zbytes::put_le16(&b[4], read);
  zbytes::put_le16(&b[6], write);
  b[8] = disable;
  if (size > 15) b[15] = ccf;
  if (size >= 28) zbytes::put_le32(&b[24], length);
  if (size >= 32) zbytes::put_le32(&b[28], mccf);
  return b;
}

class cache_cmds_machine : public ztest::driver_machine_test {
 protected:
  void start() {
    boot_and_load({"drive = 0:0 size=1G image=drives/d0.img serial=CCMD0",
                   "drive = 0:1 size=1G image=drives/d1.img serial=CCMD1",
                   "cache = backed 512", "backup_power = charged"},
                  "CACHE_CMDS_TEST_ECHO");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
    ASSERT_TRUE(klog_wait_for("Initializing cache: ", 60 * 100, log_mark_));
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    ris_uninstall();
    driver_machine_test::TearDown();
  }
  // A record with one RAID 0 unit over both drives, known cache flag bytes and masks.
  void install_record() {
    auto r = ztest::raid0_record(SIGNATURE);
    u8* b = r->bytes;
    b[RIS_CCF] = 0x5C;
    zbytes::put_le32(b + RIS_MCCF, 0x11223344);
    zbytes::put_le32(b + RIS_OFF_MASK, 0x00000004);
    zbytes::put_le32(b + RIS_OFF_MASK + 4, 0x80000000);
    zbytes::put_le32(b + RIS_SECOND_MASK, 0x00000100);
    zbytes::put_le16(b + RIS_CACHE_WORDS + 4, 300);  // write MiB
    zbytes::put_le16(b + RIS_CACHE_WORDS + 6, 20);   // read MiB
    ASSERT_TRUE(ris_install(r.get()));
  }
  answer send(u8 opcode, bool to_host, std::vector<u8> data, u8 unit = 0) {
    const auto cdb = bmic::cdb(opcode, to_host, 0, static_cast<u16>(data.size()), unit);
    answer a;
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                               static_cast<u16>(data.size()), BUF_UADDR);
    a.data = std::move(data);
    cred_scope who(cred{0u, 0u, true});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }
  sense_reply sense() {
    const answer a = send(OP_SENSE_CACHE, true, std::vector<u8>(SENSE_SIZE, 0xEE));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.status, 0);
    return decode_sense(a.data);
  }
  static u8 ris_byte(u32 at) { return ris_current()->bytes[at]; }
  static u16 ris_u16(u32 at) { return zbytes::le16(ris_current()->bytes + at); }
  static u32 ris_u32(u32 at) { return zbytes::le32(ris_current()->bytes + at); }

  file* dev_ = nullptr;
};

constexpr u32 STATUS_TEMPORARY = 1u << 1, STATUS_PERMANENT = 1u << 2, STATUS_MEMORY = 1u << 30;

TEST_F(cache_cmds_machine, sense_reports_the_record_the_memory_and_the_failed_memory_test) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Without a record: not configured, the record's fields and the masks 0; the memory-test
  // failure is still in the status word.
  ris_uninstall();
  sense_reply s = sense();
  EXPECT_EQ(s.not_configured, 1);
  EXPECT_EQ(s.off_mask32, 0u);
  EXPECT_EQ(s.read_mib, 0u);
  EXPECT_EQ(s.write_mib, 0u);
  EXPECT_EQ(s.mask_at, 0u);
  EXPECT_EQ(s.second_mask_at, 0u);
  EXPECT_EQ(s.ccf, 0u);
  EXPECT_EQ(s.mccf, 0u);
  EXPECT_EQ(s.off_mask, 0u);
  EXPECT_EQ(s.second_mask, 0u);
  EXPECT_EQ(s.reason, 18u);
  EXPECT_EQ(s.status_word & (STATUS_PERMANENT | STATUS_MEMORY), STATUS_PERMANENT | STATUS_MEMORY);
  EXPECT_EQ(s.total_length, SENSE_SIZE);
  EXPECT_EQ(s.mask_bits, 64u);
  EXPECT_EQ(s.fixed_length, 265u);
  EXPECT_EQ(s.cache_mib, BACKED_MIB);
  EXPECT_EQ(s.module_mib, BACKED_MIB);
  EXPECT_EQ(s.read_ram_mib, 0u);
  EXPECT_EQ(s.backed_present, 1);
  EXPECT_EQ(s.log_entries, 12);
  EXPECT_EQ(s.c217, 10);
  EXPECT_EQ(s.f230, 0x1C);
  EXPECT_TRUE(s.rest_zero);

  // With the record: its bytes.
  install_record();
  s = sense();
  EXPECT_EQ(s.not_configured, 1) << "cache flags bit 0 is clear";
  EXPECT_EQ(s.off_mask32, 0x4u);
  EXPECT_EQ(s.write_mib, 300u);
  EXPECT_EQ(s.read_mib, 20u);
  EXPECT_EQ(s.mask_at, 265u);
  EXPECT_EQ(s.second_mask_at, 273u);
  EXPECT_EQ(s.ccf, 0x5C);
  EXPECT_EQ(s.mccf, 0x11223344u);
  EXPECT_EQ(s.off_mask, 0x8000000000000004ull);
  EXPECT_EQ(s.second_mask, 0x100u);
  EXPECT_EQ(s.second_word, 0x100u);
  EXPECT_TRUE(s.rest_zero);

  // Another cache type is refused by the handler.
  const answer other = send(OP_SENSE_CACHE, true, std::vector<u8>(SENSE_SIZE), 1);
  EXPECT_NE(other.status, 0);
}

TEST_F(cache_cmds_machine, set_configuration_refusals_keep_the_configuration_and_the_reason) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  // Each is refused as bad parameters (the firmware's 16; the pass-through reports a failed
  // command), with every rule that fails printed.
  struct row {
    const char* what;
    std::vector<u8> buffer;
    std::vector<const char*> lines;
  };
  const row rows[] = {
      {"1 MiB of read and 1 MiB of write cache", config_buffer(1, 1, 0, 32, 0, 0),
       {"Cache Cfg Buf Invalid: Requested read size=1 MiB\\.  Minimum size=2 MiB",
        "Cache Cfg Buf Invalid: Requested write size=1 MiB\\.  Minimum size=2 MiB",
        "Bad parameters"}},
      {"more than the memory", config_buffer(100, 500, 0, 32, 0, 0),
       {"Cache Cfg Buf Invalid: Requested size=600 MiB, Maximum size=512 MiB", "Bad parameters"}},
      {"disable flag 2", config_buffer(0, 0, 2, 32, 0, 0),
       {"Cache Cfg Buf Invalid: Disable flag = 0x02", "Bad parameters"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const u64 mark = klog_last_seq();
    const answer a = send(OP_SET_CACHE, false, r.buffer);
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(a.status, 0);
    for (const char* l : r.lines) EXPECT_TRUE(klog_contains(l, mark)) << l;
    EXPECT_TRUE(klog_contains("Set Cache Configuration: unsuccessful", mark));
    EXPECT_FALSE(klog_contains("Set Cache Configuration: Write=", mark));
    // Nothing changed: the record's bytes, and caching off for the memory test again (the
    // configuration change that held it off with reason 3 is over).
    EXPECT_EQ(ris_byte(RIS_CACHE_FLAGS), 0);
    EXPECT_EQ(ris_byte(RIS_CCF), 0x5C);
    EXPECT_EQ(ris_u16(RIS_CACHE_WORDS + 4), 300u);
    EXPECT_EQ(sense().reason, 18u);
  }
}

TEST_F(cache_cmds_machine, set_configuration_takes_all_backed_memory_and_clears_the_reason) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  const u32 saves_before = ris_u32(RIS_SAVE_COUNTER);
  const u64 mark = klog_last_seq();
  // A buffer whose fixed part is 24 bytes: the flag bytes are not the host's and the record's
  // stay. The sizes asked for are not the ones applied.
  std::vector<u8> b = config_buffer(64, 100, 0, 24, 0x02, 0x99);
  zbytes::put_le32(&b[0], 0x3);  // units 0 and 1 bypass the cache
  const answer a = send(OP_SET_CACHE, false, b);
  ASSERT_EQ(a.status, 0);
  EXPECT_TRUE(klog_contains("^Set Cache Configuration: Write=512 MiB, Read=0 MiB$", mark));
  EXPECT_TRUE(klog_contains("^Initializing cache: Write=512 MiB, Read=0 MiB$", mark));
  EXPECT_EQ(ris_byte(RIS_CACHE_FLAGS), 1) << "configured, no persisted reason";
  EXPECT_EQ(ris_u16(RIS_CACHE_WORDS + 4), 512u);
  EXPECT_EQ(ris_u16(RIS_CACHE_WORDS + 6), 0u);
  EXPECT_EQ(ris_u16(RIS_CACHE_WORDS), 512u) << "the total, first configured";
  EXPECT_EQ(ris_u32(RIS_OFF_MASK), 0x3u);
  EXPECT_EQ(ris_u32(RIS_OFF_MASK + 4), 0u)
      << "the configuration reset clears both words; without an extended mask only the low one "
         "is written again";
  EXPECT_EQ(ris_byte(RIS_CCF), 0x5C);
  EXPECT_EQ(ris_u32(RIS_MCCF), 0x11223344u);
  EXPECT_EQ(wcache.volumes[0].caching_off, 1);
  EXPECT_EQ(wcache.volumes[1].caching_off, 1);
  EXPECT_EQ(wcache.volumes[2].caching_off, 0);
  const sense_reply s = sense();
  EXPECT_EQ(s.not_configured, 0);
  EXPECT_EQ(s.write_mib, 512u);
  EXPECT_NE(s.reason, 18u) << "the failed memory test no longer holds caching off";
  EXPECT_EQ(s.status_word & STATUS_MEMORY, 0u);
  // The configuration was saved, and the save left its counter in the configuration area (the
  // configuration load's check of what backed memory holds).
  const u32 saves = ris_u32(RIS_SAVE_COUNTER);
  EXPECT_GT(saves, saves_before);
  u32 area_counter = 0;
  std::memcpy(&area_counter, cache_mem.meta_start + 52, 4);
  EXPECT_EQ(area_counter, saves);
  // Fresh signatures: the name tag, its first word spoiled while backup power is off (the tag
  // must not count until it is on), and this configuration's signature.
  u32 tag_word = 0;
  std::memcpy(&tag_word, cache_mem.meta_start + 8, 4);
  EXPECT_EQ(tag_word, 0x99999999u);
  EXPECT_EQ(std::memcmp(cache_mem.meta_start + 12, &"This is the signature for a cache board!"[4], 36),
            0);
  u32 area_signature = 0;
  std::memcpy(&area_signature, cache_mem.meta_start + 4, 4);
  EXPECT_EQ(area_signature, SIGNATURE);

  // With an extended mask and a full fixed part: both mask words and the flag bytes are taken.
  std::vector<u8> x = config_buffer(0, 512, 0, 32, 0x02, 0x99, 40);
  zbytes::put_le16(&x[9], 32);
  zbytes::put_le16(&x[20], 64);
  zbytes::put_le32(&x[32], 0x10);
  zbytes::put_le32(&x[36], 0x1);
  ASSERT_EQ(send(OP_SET_CACHE, false, x).status, 0);
  EXPECT_EQ(ris_u32(RIS_OFF_MASK), 0x10u);
  EXPECT_EQ(ris_u32(RIS_OFF_MASK + 4), 0x1u);
  EXPECT_EQ(ris_byte(RIS_CCF), 0x02);
  EXPECT_EQ(ris_u32(RIS_MCCF), 0x99u);
  EXPECT_EQ(sense().off_mask, 0x0000000100000010ull);

  // A 16-byte buffer: its length field was never sent, so the flag bytes stay the record's.
  ASSERT_EQ(send(OP_SET_CACHE, false, config_buffer(0, 512, 0, 0, 0x00, 0, 16)).status, 0);
  EXPECT_EQ(ris_byte(RIS_CCF), 0x02);
  EXPECT_EQ(ris_u32(RIS_MCCF), 0x99u);
}

TEST_F(cache_cmds_machine, disable_leaves_the_cache_unconfigured_and_held_off_by_the_change) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  ASSERT_EQ(send(OP_SET_CACHE, false, config_buffer(0, 512, 0, 32, 0, 0)).status, 0);
  const u64 mark = klog_last_seq();
  ASSERT_EQ(send(OP_SET_CACHE, false, config_buffer(0, 0, 1, 32, 0x01, 0x7)).status, 0);
  EXPECT_TRUE(klog_contains("^Cache disabled at user request$", mark));
  EXPECT_EQ(ris_byte(RIS_CACHE_FLAGS), 0);
  EXPECT_EQ(ris_u16(RIS_CACHE_WORDS + 4), 0u);
  EXPECT_EQ(ris_u16(RIS_CACHE_WORDS + 6), 0u);
  EXPECT_EQ(ris_byte(RIS_CCF), 0x01);
  EXPECT_EQ(wcache.write_cache_present, 0);
  // Caching stays off for the configuration change, but an unconfigured cache reports no
  // reason to the host (only a memory error would be).
  {
    mrv_guard g;
    EXPECT_EQ(wcache.enabled, 0);
    EXPECT_EQ(wcache.disable_reason, 3u);
  }
  const sense_reply s = sense();
  EXPECT_EQ(s.not_configured, 1);
  EXPECT_EQ(s.reason, 0u);
  EXPECT_EQ(s.status_word & (STATUS_TEMPORARY | STATUS_PERMANENT), 0u);
}

TEST_F(cache_cmds_machine, host_flush_with_disable_1_holds_caching_off_until_a_flush_with_0) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  ASSERT_EQ(send(OP_SET_CACHE, false, config_buffer(0, 512, 0, 32, 0, 0)).status, 0);
  // Flag 2 is refused and changes nothing.
  struct row {
    u8 flag;
    bool done;
    bool held;
  };
  const row rows[] = {
      {1, true, true}, {2, false, true}, {0, true, false}, {1, true, true}, {0, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.flag));
    std::vector<u8> b(32, 0);
    b[0] = r.flag;
    const answer a = send(OP_FLUSH, false, b);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.status == 0, r.done);
    EXPECT_EQ(wcache.host_flush_disable, r.held ? 1 : 0);
    EXPECT_EQ(sense().reason == 2, r.held);
  }
}

}  // namespace
