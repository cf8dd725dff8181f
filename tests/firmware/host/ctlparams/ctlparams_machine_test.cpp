// The controller's settings and hardware reports through the driver's BMIC pass-through, on a
// booted machine with file-backed drives: controller parameters (sense, set, what a set logs and
// saves), bus parameters, subsystem information, the cache status and configuration, the flush
// with a power action, clearing the configuration and the host wellness block. Expected values
// come from the test's own fixture record and from the buffer layouts (tools/bmic/ctlr_params.h
// and the offsets below), never from the firmware's builders.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "ctlr_params.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/drive/health_log.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "fw_update_record.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtc.h"
#include "firmware/io/io_tasks.h"
#include "interface/ciss.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ris_decoder.h"
#include "ris_fixture.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr u64 AREA_START = DRIVE_BLOCKS - 65536;
constexpr u64 SECTOR_RIS = 2048, SECTOR_RIS_SECOND = 2724, SECTOR_WELLNESS = 25376,
              SECTOR_FW_UPDATE = 16384;

// Opcodes.
constexpr u8 OP_GET_SENSE_DATA = 0x14, OP_SENSE_LOCAL_NVRAM = 0x43, OP_SENSE_BUS = 0x65,
             OP_SENSE_SUBSYS = 0x66;
constexpr u8 OP_CLEAR_CONFIG = 0x6E, OP_WELLNESS = 0xA5, OP_SET_CACHE = 0xC0, OP_SENSE_CACHE = 0xC1;
constexpr u8 OP_FLUSH = 0xC2, OP_READ_FW_UPDATE = 0x26, OP_WRITE_FW_UPDATE = 0x36,
             OP_SET_FW_STATUS = 0x37;

// Record offsets of the controller settings the fixture sets (memory order, as installed).
constexpr u32 RIS_REBUILD_PRIORITY = 4222, RIS_EXPAND_PRIORITY = 4223, RIS_DRIVE_CFG_FLAGS = 4220;
constexpr u32 RIS_POST_PROMPT = 4221, RIS_MORE_CFG_FLAGS = 4244, RIS_CTLR_PARAMS = 4128;
constexpr u32 RIS_CACHE_FLAGS = 4620, RIS_CCF = 4623, RIS_MCCF = 4720;

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

u32 le32(const std::vector<u8>& b, size_t at) { return zbytes::le32(&b[at]); }
u16 le16(const std::vector<u8>& b, size_t at) { return zbytes::le16(&b[at]); }

class ctlparams_machine : public ztest::driver_machine_test {
 protected:
  void start(u32 drives = 3) {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < drives; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=1G image=drives/d" +
                      std::to_string(d) + ".img serial=CTLP" + std::to_string(d));
    boot_and_load(lines, "CTLPARAMS_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    ris_uninstall();
    driver_machine_test::TearDown();
  }

  // A record with one RAID 0 unit over drives 0 and 1 and known controller settings.
  void install_record() {
    auto r = ztest::raid0_record(0x5A5A1234);
    const ris_ld_view ld = ris_cfg(ris_unit(ris_view_of(r.get()), 0));
    ld.at<ris_ld::page_83_data>()[0] = 0x60;
    u8* b = r->bytes;
    b[RIS_REBUILD_PRIORITY] = 3;
    b[RIS_EXPAND_PRIORITY] = 1;
    b[RIS_DRIVE_CFG_FLAGS] = 0x04;
    b[RIS_POST_PROMPT] = 15;
    zbytes::put_le32(b + RIS_MORE_CFG_FLAGS, 0x00010020);
    for (u32 i = 0; i < 64; ++i) b[RIS_CTLR_PARAMS + i] = static_cast<u8>(0xA0 + i);
    b[RIS_CCF] = 0x5C;
    zbytes::put_le32(b + RIS_MCCF, 0x11223344);
    ASSERT_TRUE(ris_install(r.get()));
  }

  // One BMIC command through the pass-through ioctl; `data` is what goes to the controller for a
  // command from the host, or sized to the reply.
  answer send(u8 opcode, bool to_host, std::vector<u8> data, u32 block = 0, u8 unit = 0,
              bool admin = true) {
    // The CDB first: the order in which arguments are evaluated is unspecified, so the count must
    // not be read in the call that moves the buffer away.
    const auto cdb = bmic::cdb(opcode, to_host, block, static_cast<u16>(data.size()), unit);
    return send_cdb(cdb, to_host, std::move(data), admin);
  }
  // Sense key and ASC of a refused command (fixed-format sense in the error information).
  static std::pair<u8, u8> sense_of(const std::vector<u8>& rec) {
    return {static_cast<u8>(rec[PT_ERROR + 16 + 2] & 0xF), rec[PT_ERROR + 16 + 12]};
  }
  std::vector<u8> last_record_;
  answer send_cdb(const std::vector<u8>& cdb, bool to_host, std::vector<u8> data,
                  bool admin = true) {
    answer a;
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                               static_cast<u16>(data.size()), BUF_UADDR);
    a.data = std::move(data);
    if (a.data.empty()) a.data.resize(1);
    cred_scope who(cred{admin ? 0u : 1000u, admin ? 0u : 1000u, admin});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    last_record_ = rec;
    return a;
  }
  answer sense_params() {
    return send(bmic::OP_SENSE_CTLR_PARAMS, true, std::vector<u8>(bmic::CTLR_PARAMS_SIZE));
  }

  std::vector<u8> read_area(u32 d, u64 sector, size_t length) const {
    std::vector<u8> b(length, 0);
    std::ifstream f(dir_.path() + "/drives/d" + std::to_string(d) + ".img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>((AREA_START + sector) * 512));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
    return b;
  }
  void write_area(u32 d, u64 sector, const std::vector<u8>& bytes) const {
    std::fstream f(dir_.path() + "/drives/d" + std::to_string(d) + ".img",
                   std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>((AREA_START + sector) * 512));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  bool logged(const std::string& re) const { return klog_contains(re, log_mark_); }

  file* dev_ = nullptr;
};

const bmic::ctlr_param& param(const char* name) {
  const bmic::ctlr_param* p = bmic::find_ctlr_param(name);
  EXPECT_NE(p, nullptr) << name;
  static const bmic::ctlr_param none{"", 0, 1, false, ""};
  return p ? *p : none;
}

// ---- controller parameters -------------------------------------------------------------------

TEST_F(ctlparams_machine,
       sense_reports_the_record_and_a_set_of_changed_values_logs_applies_and_saves) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  answer s = sense_params();
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("rebuild_priority")), 3u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("expand_priority")), 1u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("drive_cfg_flags")), 0x04u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("post_prompt_timeout")), 15u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("more_cfg_flags")), 0x00010020u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("buffer_length")), 223u);
  EXPECT_EQ(bmic::get_ctlr_param(s.data, param("device_path_selection_method")), 0u)
      << "never reported";
  for (u32 i = 0; i < 64; ++i) {
    ASSERT_EQ(s.data[18 + i], 0xA0 + i) << "the 64 record bytes at " << 18 + i;
  }

  // Change some settings; the rest goes back as sensed.
  const u32 events = health_log_events_queued;
  std::vector<u8> b = s.data;
  bmic::set_ctlr_param(b, param("rebuild_priority"), 7);
  bmic::set_ctlr_param(b, param("max_drive_queue_depth"), 12);
  bmic::set_ctlr_param(b, param("post_prompt_timeout"), 30);
  bmic::set_ctlr_param(b, param("elevator_latency"), 9);
  b[18] = 0x01;
  answer w = send(bmic::OP_SET_CTLR_PARAMS, false, b);
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(health_log_events_queued, events + 3)
      << "queue depth, rebuild priority, elevator latency";
  answer again = sense_params();
  EXPECT_EQ(bmic::get_ctlr_param(again.data, param("rebuild_priority")), 7u);
  EXPECT_EQ(bmic::get_ctlr_param(again.data, param("max_drive_queue_depth")), 12u);
  EXPECT_EQ(bmic::get_ctlr_param(again.data, param("post_prompt_timeout")), 30u);
  EXPECT_EQ(bmic::get_ctlr_param(again.data, param("elevator_latency")), 9u);
  EXPECT_EQ(again.data[18], 0x01);
  EXPECT_EQ(bmic::get_ctlr_param(again.data, param("expand_priority")), 1u) << "unchanged";

  // The change reached the drives' copies: the record bytes read from the images.
  for (u32 d : {0u, 1u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<u8> c = read_area(d, SECTOR_RIS, 346112);
    EXPECT_EQ(c[RIS_REBUILD_PRIORITY], 7);
    EXPECT_EQ(c[RIS_POST_PROMPT], 30);
    EXPECT_EQ(c[RIS_CTLR_PARAMS], 0x01);
    EXPECT_EQ(c[4212] << 8 | c[4213], 12) << "the queue depth, stored big-endian";
    const ris_model::decoded m = ris_model::decode(c.data());
    EXPECT_TRUE(m.crc_ok());
  }
}

TEST_F(ctlparams_machine, a_set_of_the_unchanged_buffer_logs_nothing_and_saves_nothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  // A record installed by the test has not been applied to the I/O path as a load would: the
  // first set carries the I/O path's values into it.
  ASSERT_EQ(send(bmic::OP_SET_CTLR_PARAMS, false, sense_params().data).status, 0);
  const answer s = sense_params();
  ASSERT_EQ(s.status, 0);
  const u32 events = health_log_events_queued;
  const std::vector<u8> before = read_area(0, SECTOR_RIS, 512);
  const answer w = send(bmic::OP_SET_CTLR_PARAMS, false, s.data);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(health_log_events_queued, events);
  EXPECT_EQ(read_area(0, SECTOR_RIS, 512), before) << "no save: the image is as it was";
  EXPECT_EQ(sense_params().data, s.data);
}

TEST_F(ctlparams_machine, named_changes_log_their_names_and_old_and_new_values) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  // Each change queues one health-log line with the setting's name, its old and its new value.
  struct row {
    const char* param;
    u32 value;
    const char* name;
  };
  const row rows[] = {
      {"rebuild_priority", 5, "Rebuild Priority"},
      {"expand_priority", 2, "Expand Priority"},
      {"drive_cfg_flags", 0x24, "Drive Configuration Flags"},
      {"more_cfg_flags", 0x30, "More Config Flags"},
      {"disable_elevator", 1, "Disable Elevator"},
      {"elevator_trend_count", 77, "Elevator trend count"},
      {"max_drive_queue_depth", 5, "Maximum Queue Depth"},
      {"coalesce_delay", 0x40, "Max Coalesce Delay"},
      {"coalesce_max", 8, "Max Coalesce Commands"},
      {"more_nvram_flags", 0x8000, "More NVRAM Flags"},
      {"cache_nvram_flags", 0x40, "Cache NVRAM Flags"},
      {"elevator_latency", 3, "Elevator Latency Setting"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.param);
    std::vector<u8> b = sense_params().data;
    const u32 old = bmic::get_ctlr_param(b, param(r.param));
    ASSERT_NE(old, r.value);
    const u32 events = health_log_events_queued;
    bmic::set_ctlr_param(b, param(r.param), r.value);
    EXPECT_EQ(send(bmic::OP_SET_CTLR_PARAMS, false, b).status, 0);
    EXPECT_EQ(health_log_events_queued, events + 1);
    char want[128];
    std::snprintf(want, sizeof want, "%s was changed from 0x%X to 0x%X\n", r.name, old, r.value);
    EXPECT_STREQ(health_log_last_text, want);
    EXPECT_EQ(health_log_last_descriptor, 139u);
    EXPECT_EQ(bmic::get_ctlr_param(sense_params().data, param(r.param)), r.value);
  }
}

TEST_F(ctlparams_machine, host_prefetch_cannot_change_and_the_set_still_succeeds) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  std::vector<u8> b = sense_params().data;
  bmic::set_ctlr_param(b, param("host_prefetch_disable"), 1);
  EXPECT_EQ(send(bmic::OP_SET_CTLR_PARAMS, false, b).status, 0);
  EXPECT_TRUE(logged("Host Prefetch is STILL ENABLED \\(cannot be changed in this version\\)"));
  EXPECT_EQ(bmic::get_ctlr_param(sense_params().data, param("host_prefetch_disable")), 0u);
}

TEST_F(ctlparams_machine,
       without_a_record_the_nvram_settings_still_apply_and_record_fields_read_zero) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ris_uninstall();
  std::vector<u8> b = sense_params().data;
  EXPECT_EQ(bmic::get_ctlr_param(b, param("rebuild_priority")), 0u);
  EXPECT_EQ(bmic::get_ctlr_param(b, param("buffer_length")), 223u);
  const u32 nv = bmic::get_ctlr_param(b, param("nvram_flags"));
  bmic::set_ctlr_param(b, param("nvram_flags"), nv ^ 0x20);
  bmic::set_ctlr_param(b, param("rebuild_priority"), 9);
  const answer w = send(bmic::OP_SET_CTLR_PARAMS, false, b);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.status, 0) << "nothing to report is success for the host";
  const std::vector<u8> now = sense_params().data;
  EXPECT_EQ(bmic::get_ctlr_param(now, param("nvram_flags")), nv ^ 0x20);
  EXPECT_EQ(local_nvram_contents[lnv::nvram_flags.offset], nv ^ 0x20);
  EXPECT_EQ(bmic::get_ctlr_param(now, param("rebuild_priority")), 0u) << "lives in the record";
}

TEST_F(ctlparams_machine, a_short_set_buffer_changes_only_the_bytes_the_host_sent) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  const std::vector<u8> s = sense_params().data;
  std::vector<u8> head(s.begin(), s.begin() + 16);  // through expand_priority (15)
  head[14] = 6;
  EXPECT_EQ(send(bmic::OP_SET_CTLR_PARAMS, false, head).status, 0);
  const std::vector<u8> now = sense_params().data;
  EXPECT_EQ(now[14], 6);
  EXPECT_EQ(std::vector<u8>(now.begin() + 16, now.end()), std::vector<u8>(s.begin() + 16, s.end()));
}

TEST_F(ctlparams_machine, an_ordinary_user_cannot_change_the_parameters) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  std::vector<u8> b = sense_params().data;
  bmic::set_ctlr_param(b, param("rebuild_priority"), 9);
  const answer w = send(bmic::OP_SET_CTLR_PARAMS, false, b, 0, 0, false);
  EXPECT_NE(w.rc, 0);
  EXPECT_EQ(bmic::get_ctlr_param(sense_params().data, param("rebuild_priority")), 3u);
}

// ---- bus parameters and subsystem information ----------------------------------------------

TEST_F(ctlparams_machine,
       bus_parameters_refuse_box_16_and_describe_an_absent_box_by_its_few_fields) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer bad = send(OP_SENSE_BUS, true, std::vector<u8>(1286), 16);
  EXPECT_EQ(bad.rc, 0);
  EXPECT_NE(bad.status, 0) << "box 16 is refused";
  const answer a = send(OP_SENSE_BUS, true, std::vector<u8>(1286, 0xEE), 0);
  ASSERT_EQ(a.status, 0);
  // Only the length, the map offset at 482, the path entry size, the connector, the box number
  // and the status word's bit 15 are set; every other byte is zero.
  EXPECT_EQ(le32(a.data, 412), 1286u);
  EXPECT_EQ(le32(a.data, 482), 1274u);
  EXPECT_EQ(le16(a.data, 418), 32u);
  EXPECT_EQ(le16(a.data, 128), 0x8000u);
  std::vector<u8> rest = a.data;
  for (size_t at : {412, 413, 414, 415, 482, 483, 484, 485, 418, 419, 128, 129, 214, 215, 105})
    rest[at] = 0;
  EXPECT_EQ(rest, std::vector<u8>(1286, 0));
}

TEST_F(ctlparams_machine,
       subsystem_information_has_its_length_no_power_sensor_and_the_platform_bytes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer a = send(OP_SENSE_SUBSYS, true, std::vector<u8>(1712, 0xEE));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(le32(a.data, 704), 1712u);
  EXPECT_EQ(le32(a.data, 1580), 0xFFFFFFFFu) << "this board has no power sensor";
  for (size_t at = 206; at <= 209; ++at) {
    EXPECT_EQ(a.data[at], 0xFF) << at;
  }
  EXPECT_LE(a.data[492], 8);
  EXPECT_LE(a.data[493], 8);
  EXPECT_EQ(a.data[1220], 0) << "no temperature sensor";
}

// ---- cache status and configuration --------------------------------------------------------

std::vector<u8> cache_buffer(u8 disable, u32 structure_length, u8 ccf, u32 mccf, size_t size = 32) {
  std::vector<u8> b(size, 0);
  b[8] = disable;
  b[15] = ccf;
  if (size >= 28) zbytes::put_le32(&b[24], structure_length);
  if (size >= 32) zbytes::put_le32(&b[28], mccf);
  return b;
}

TEST_F(ctlparams_machine, sense_cache_reports_the_record_with_the_cache_not_configured) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  const answer a = send(OP_SENSE_CACHE, true, std::vector<u8>(289, 0xEE));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data[8], 1) << "not configured";
  EXPECT_EQ(a.data[15], 0x5C);
  EXPECT_EQ(le32(a.data, 16), 289u);
  EXPECT_EQ(le16(a.data, 20), 64u);
  EXPECT_EQ(le32(a.data, 24), 265u);
  EXPECT_EQ(le32(a.data, 28), 0x11223344u);
  EXPECT_EQ(le16(a.data, 9), 265u);
  EXPECT_EQ(le16(a.data, 11), 273u);
  const answer other = send(OP_SENSE_CACHE, true, std::vector<u8>(289), 0, 1);
  EXPECT_NE(other.status, 0);
  EXPECT_TRUE(logged("Unknown cache type \\(1\\)"));
}

TEST_F(ctlparams_machine, set_cache_refusals) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct row {
    const char* what;
    bool record;
    u8 cache_type;
    std::vector<u8> buffer;
    const char* line;
  };
  std::vector<u8> into_last_bytes = cache_buffer(1, 32, 0, 0, 40);
  zbytes::put_le16(&into_last_bytes[9], 33);  // the 8 map bytes would end at 41
  zbytes::put_le16(&into_last_bytes[20], 64);
  const row rows[] = {
      {"no record", false, 0, cache_buffer(1, 32, 0, 0), "Set Cache Configuration: No RIS"},
      {"cache type 2", true, 2, cache_buffer(1, 32, 0, 0), "Unknown cache type \\(2\\)"},
      {"an 8-byte buffer (no disable flag)", true, 0, std::vector<u8>(8, 0),
       "Set Cache Configuration: buffer too short"},
      {"a map in the last 7 bytes", true, 0, into_last_bytes, "Offset to ECDU map is invalid"},
      {"a cache with no memory", true, 0, cache_buffer(0, 32, 0, 0), "No module or fatal error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.record) {
      install_record();
    } else {
      ris_uninstall();
    }
    const u64 mark = klog_last_seq();
    const answer a = send(OP_SET_CACHE, false, r.buffer, 0, r.cache_type);
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(a.status, 0);
    EXPECT_TRUE(klog_contains(r.line, mark)) << r.line;
    if (r.record) {
      EXPECT_EQ(ris_current()->bytes[RIS_CCF], 0x5C) << "the record is unchanged";
    }
  }
}

TEST_F(ctlparams_machine,
       set_cache_disable_turns_the_cache_off_and_a_short_structure_keeps_the_flag_bytes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  ris_current()->bytes[RIS_CACHE_FLAGS] = 1;
  // Structure length 24: the flag bytes of the buffer are not the host's; the record's stay.
  const answer a = send(OP_SET_CACHE, false, cache_buffer(1, 24, 0x01, 0x99));
  ASSERT_EQ(a.status, 0);
  EXPECT_TRUE(logged("Cache disabled at user request"));
  EXPECT_EQ(ris_current()->bytes[RIS_CACHE_FLAGS], 0);
  EXPECT_EQ(ris_current()->bytes[RIS_CCF], 0x5C);
  EXPECT_EQ(zbytes::le32(ris_current()->bytes + RIS_MCCF), 0x11223344u);
  // Length 32: both are the host's.
  ASSERT_EQ(send(OP_SET_CACHE, false, cache_buffer(1, 32, 0x02, 0x99)).status, 0);
  EXPECT_EQ(ris_current()->bytes[RIS_CCF], 0x02);
  EXPECT_EQ(zbytes::le32(ris_current()->bytes + RIS_MCCF), 0x99u);
  const std::vector<u8> saved = read_area(0, SECTOR_RIS, 346112);
  EXPECT_EQ(saved[RIS_CCF], 0x02) << "saved to the members";
}

// ---- flush, clear, small handlers ----------------------------------------------------------

TEST_F(ctlparams_machine, flush_refuses_disable_flag_2_and_power_action_6_spins_the_drives_down) {
  start(2);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<u8> bad(32, 0);
  bad[0] = 2;
  const answer r = send(OP_FLUSH, false, bad);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(logged("System Power Action specified"));
  for (u32 d = 0; d < 2; ++d) {
    EXPECT_FALSE(sata_drive_spun_down(emu::machine_sata_drive(*machine_, 0, d)));
  }
  std::vector<u8> spin(32, 0);
  spin[1] = 6;
  const answer a = send(OP_FLUSH, false, spin);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(logged("System Power Action specified, spa=0x06, df=0x00"));
  EXPECT_TRUE(logged("All internal drives spun down per host request."));
  for (u32 d = 0; d < 2; ++d)
    EXPECT_TRUE(sata_drive_spun_down(emu::machine_sata_drive(*machine_, 0, d))) << "drive " << d;
}

TEST_F(ctlparams_machine, get_sense_data_is_zeros_and_the_local_nvram_reads_whole) {
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  const answer s = send(OP_GET_SENSE_DATA, true, std::vector<u8>(1088, 0xEE));
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.data, std::vector<u8>(1088, 0));
  const answer n = send(OP_SENSE_LOCAL_NVRAM, true, std::vector<u8>(4096));
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(std::memcmp(n.data.data(), local_nvram_contents, 16), 0) << "the image's header bytes";
  EXPECT_EQ(std::memcmp(n.data.data() + lnv::host_serial_number.offset,
                        local_nvram_contents + lnv::host_serial_number.offset, 16),
            0);
}

TEST_F(ctlparams_machine, clear_config_zeroes_the_record_places_of_unconfigured_drives_only) {
  start(3);
  ASSERT_FALSE(HasFatalFailure());
  install_record();  // drives 0 and 1 are members, drive 2 is not
  const std::vector<u8> old(512, 0x5A);
  for (u32 d = 0; d < 3; ++d) {
    write_area(d, SECTOR_RIS, old);
    write_area(d, SECTOR_RIS_SECOND, old);
  }
  std::vector<u8> rec(8, 0);
  zbytes::put_le32(&rec[0], 0x6);  // clear records, plus an unsupported bit
  zbytes::put_le32(&rec[4], 0xFFFFFFFF);
  const answer a = send(OP_CLEAR_CONFIG, false, rec);
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(logged(
      "bmic_clear_controller_config Unsupported action_bits set. Unsupported bits = 0x00000004"));
  EXPECT_EQ(read_area(2, SECTOR_RIS, 512), std::vector<u8>(512, 0));
  EXPECT_EQ(read_area(2, SECTOR_RIS_SECOND, 512), std::vector<u8>(512, 0));
  for (u32 d : {0u, 1u}) {
    EXPECT_EQ(read_area(d, SECTOR_RIS_SECOND, 512), old) << "member " << d << " keeps it";
  }
  // A configured drive named alone: nothing is cleared.
  zbytes::put_le32(&rec[0], 0x2);
  zbytes::put_le32(&rec[4], 1);
  EXPECT_EQ(send(OP_CLEAR_CONFIG, false, rec).status, 0);
  EXPECT_EQ(read_area(1, SECTOR_RIS_SECOND, 512), old);
}

TEST_F(ctlparams_machine, backplane_inventory_is_empty_without_the_layer_and_stops_at_14_entries) {
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  constexpr u8 OP_GET_BP_INVENTORY = 0x1D;
  const answer none = send(OP_GET_BP_INVENTORY, true, std::vector<u8>(1964, 0xEE));
  ASSERT_EQ(none.status, 0);
  std::vector<u8> want(1964, 0);
  want[0] = 1;
  want[2] = 4;
  EXPECT_EQ(none.data, want) << "length 4 and no entry while the backplane layer has not started";

  // A cage of carriers on signal group 0 and an enclosure processor's box with 15 backplanes
  // behind its expanders; the reply has room for 14 entries.
  std::vector<bp_inventory_record> behind(15);
  for (size_t i = 0; i < behind.size(); ++i) {
    behind[i].address = static_cast<u8>(0x40 + i);
    behind[i].position = static_cast<u8>(i);
    for (u32 b = 0; b < BP_INVENTORY_ID_SIZE; ++b) behind[i].id[b] = static_cast<u8>(0x10 * i + b);
    for (u32 b = 0; b < BP_NVRAM_SIZE; ++b) behind[i].nvram[b] = static_cast<u8>(i + b);
    behind[i].next = i + 1 < behind.size() ? &behind[i + 1] : nullptr;
  }
  sas_enclosure[0].protocol = 4;
  sas_enclosure[0].box_on_port = 2;
  sas_enclosure[5].protocol = 5;  // an I2C cage past the four signal groups adds nothing
  sas_enclosure[1].protocol = 3;
  sas_enclosure[1].dravel_bp_inventory_head = behind.data();
  for (u32 b = 0; b < BP_NVRAM_SIZE; ++b) bp_data_cache[0].nvram[b] = static_cast<u8>(0xF0 ^ b);
  i2c_backplane_api_initialized = 1;
  const answer a = send(OP_GET_BP_INVENTORY, true, std::vector<u8>(1964));
  i2c_backplane_api_initialized = 0;
  sas_enclosure[0] = {};
  sas_enclosure[1] = {};
  sas_enclosure[5] = {};
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(le16(a.data, 2), 4u + 140 * 14);
  const u8* cage = &a.data[4];
  EXPECT_EQ(cage[0], 0x01);
  EXPECT_EQ(cage[1], 0) << "no NVRAM handle";
  EXPECT_EQ(cage[3], 2);
  for (u32 b = 0; b < BP_NVRAM_SIZE; ++b) {
    ASSERT_EQ(cage[12 + b], 0xF0 ^ b);
  }
  for (u32 i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    const u8* e = &a.data[4 + 140 * (i + 1)];
    EXPECT_EQ(e[0], 0x81);
    EXPECT_EQ(e[1], 0x40 + i);
    EXPECT_EQ(e[3], i);
    EXPECT_EQ(e[4], 0x10 * i);
    EXPECT_EQ(e[12 + 5], static_cast<u8>(i + 5));
  }
}

// ---- deferred drive-firmware update ---------------------------------------------------------

// A segment command: the drive in CDB byte 2 (and 9), the last segment number in byte 3, this
// segment's number in byte 4, the transfer length in bytes 7-8.
std::vector<u8> segment_cdb(u8 opcode, bool to_host, u32 drive, u8 last, u8 number, u16 length) {
  return bmic::cdb(opcode, to_host, (drive & 0xFF) << 24 | u32{last} << 16 | u32{number} << 8,
                   length, 0, static_cast<u8>(drive >> 8));
}

TEST_F(ctlparams_machine, update_segments_land_at_their_places_and_read_back) {
  start(2);
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  // Three segments of 4,096 bytes and a last one of 1,024: the last sits at 3 x 8 sectors. The
  // first holds an update request made for the drive (the drive's identity as the controller
  // knows it), which the reads ask for.
  fwrec::request q;
  const drive_parms& dp = drive_params[1];
  q.vendor.assign(reinterpret_cast<const char*>(dp.inquiry_data + 8), 8);
  q.product.assign(reinterpret_cast<const char*>(dp.inquiry_data + 16), 16);
  q.made_for.assign(reinterpret_cast<const char*>(dp.inquiry_data + 32), 4);
  q.serial.assign(dp.serial_number, 20);
  q.installs = q.made_for;
  const std::vector<u8> record = fwrec::encode(q);
  std::vector<std::vector<u8>> seg;
  for (u8 k = 1; k <= 4; ++k) {
    seg.emplace_back(k < 4 ? 4096 : 1024);
    for (size_t i = 0; i < seg.back().size(); ++i) seg.back()[i] = static_cast<u8>(k * 31 + i);
    if (k == 1) seg.back().assign(record.begin(), record.begin() + 4096);  // not immediate
    const answer w = send_cdb(
        segment_cdb(OP_WRITE_FW_UPDATE, false, 1, 4, k, static_cast<u16>(seg.back().size())), false,
        seg.back());
    ASSERT_EQ(w.status, 0) << "segment " << int(k);
  }
  for (u8 k = 1; k <= 4; ++k)
    EXPECT_EQ(read_area(1, SECTOR_FW_UPDATE + (k - 1) * 8, seg[k - 1].size()), seg[k - 1])
        << "segment " << int(k);
  // Read back as a sequence (its first segment sets the stride); the last, with a transfer length
  // of 1,000, moves 1,024 bytes from 3 x 8 sectors.
  for (u8 k = 1; k <= 4; ++k) {
    const u16 length = k < 4 ? 4096 : 1000;
    const answer r = send_cdb(segment_cdb(OP_READ_FW_UPDATE, true, 1, 4, k, length), true,
                              std::vector<u8>(k < 4 ? 4096 : 1024));
    ASSERT_EQ(r.status, 0) << "segment " << int(k);
    EXPECT_EQ(r.data, seg[k - 1]) << "segment " << int(k);
  }
}

TEST_F(ctlparams_machine, update_refusals) {
  start(2);
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  const answer far =
      send_cdb(segment_cdb(OP_READ_FW_UPDATE, true, 40, 1, 1, 512), true, std::vector<u8>(512));
  EXPECT_NE(far.status, 0);
  EXPECT_EQ(sense_of(last_record_), std::make_pair(u8{5}, u8{0x3A})) << "drive 40";
  const answer absent =
      send_cdb(segment_cdb(OP_WRITE_FW_UPDATE, false, 5, 1, 1, 512), false, std::vector<u8>(512));
  EXPECT_NE(absent.status, 0);
  EXPECT_EQ(sense_of(last_record_), std::make_pair(u8{5}, u8{0x3A})) << "no drive 5";
  const answer status =
      send_cdb(segment_cdb(OP_SET_FW_STATUS, false, 7, 0, 0, 4), false, std::vector<u8>(4));
  EXPECT_NE(status.status, 0);
  EXPECT_EQ(sense_of(last_record_), std::make_pair(u8{5}, u8{0x3A})) << "status for no drive 7";
  struct row {
    const char* what;
    u8 last, number;
    u16 length;
    u8 byte96;
  };
  const row rows[] = {
      {"segment 0", 2, 0, 512, 0},
      {"a segment past the last", 2, 3, 512, 0},
      {"an immediate request", 1, 1, 512, 0x10},
      {"a segment past the area's end", 255, 140, 32768, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> b(r.length, 0xC3);
    b[96] = r.byte96;
    const answer a =
        send_cdb(segment_cdb(OP_WRITE_FW_UPDATE, false, 0, r.last, r.number, r.length), false, b);
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(a.status, 0);
  }
  EXPECT_TRUE(logged("Immediate Quarn requests are not supported."));
  EXPECT_EQ(read_area(0, SECTOR_FW_UPDATE, 512), std::vector<u8>(512, 0)) << "nothing written";
  EXPECT_EQ(read_area(0, SECTOR_FW_UPDATE + 8703, 512), std::vector<u8>(512, 0));
}

// ---- host wellness -------------------------------------------------------------------------

struct wellness {
  std::vector<u8> b = std::vector<u8>(16384, 0);
  size_t at = 4;
  wellness() { zbytes::put_le32(b.data(), 0x3E57483C); }
  wellness& add(const char* tag, const std::vector<u8>& value) {
    b[at] = static_cast<u8>(tag[0]);
    b[at + 1] = static_cast<u8>(tag[1]);
    zbytes::put_le16(&b[at + 2], static_cast<u16>(value.size()));
    if (!value.empty()) std::memcpy(&b[at + 4], value.data(), value.size());
    at += 4 + value.size();
    return *this;
  }
  wellness& post(const std::string& text) {
    std::memcpy(&b[12800], text.data(), text.size());
    return *this;
  }
};

std::vector<u8> serial(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(ctlparams_machine,
       wellness_sets_the_clock_keeps_the_serial_history_and_stores_the_block_on_members) {
  start(3);
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  wellness w;
  w.add("TD", {0x13, 0x45, 0x30, 0x00, 0x12, 0x31, 0x20, 0x14})
      .add("SN", serial("SERVER-ONE"))
      .add("PS", {5});
  w.post("Option ROM says hello");
  const answer a = send(OP_WELLNESS, false, w.b);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(rtc_ymd.load(), (2014u << 16) | (12u << 8) | 31u);
  EXPECT_GE(rtc_hms.load(), 13u * 3600 + 45 * 60 + 30);
  EXPECT_TRUE(logged("Host: Time is 2014-12-31 13:45:3"));
  EXPECT_TRUE(logged("Host: PCI slot is 5"));
  EXPECT_TRUE(logged("===== Start of Option ROM POST Message Log ====="));
  EXPECT_TRUE(logged("Option ROM says hello"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lnv_at(lnv::host_serial_number))),
            "SERVER-ONE");
  // Stored on the members (0 and 1), not on drive 2.
  EXPECT_EQ(read_area(0, SECTOR_WELLNESS, 16384), w.b);
  EXPECT_EQ(read_area(1, SECTOR_WELLNESS, 16384), w.b);
  EXPECT_EQ(read_area(2, SECTOR_WELLNESS, 16384), std::vector<u8>(16384, 0));

  // The same serial changes nothing; a new one moves the current into the history.
  const std::vector<u8> history(lnv_at(lnv::old_host_serial_numbers),
                                lnv_at(lnv::old_host_serial_numbers) + 48);
  ASSERT_EQ(send(OP_WELLNESS, false, wellness().add("SN", serial("SERVER-ONE")).b).status, 0);
  EXPECT_EQ(std::vector<u8>(lnv_at(lnv::old_host_serial_numbers),
                            lnv_at(lnv::old_host_serial_numbers) + 48),
            history);
  ASSERT_EQ(send(OP_WELLNESS, false, wellness().add("SN", serial("SERVER-TWO")).b).status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lnv_at(lnv::host_serial_number))),
            "SERVER-TWO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lnv_at(lnv::old_host_serial_numbers))),
            "SERVER-ONE");
  EXPECT_EQ(std::memcmp(lnv_at(lnv::old_host_serial_numbers) + 16, history.data(), 32), 0)
      << "shifted by one";
}

TEST_F(ctlparams_machine, wellness_with_dw_writes_only_the_nvram_and_a_bad_date_is_refused) {
  start(2);
  ASSERT_FALSE(HasFatalFailure());
  install_record();
  wellness w;
  w.add("PS", {9}).add("DW", {});
  w.post("not to be printed");
  ASSERT_EQ(send(OP_WELLNESS, false, w.b).status, 0);
  EXPECT_EQ(lnv_at(lnv::pci)[0], 9);
  EXPECT_FALSE(logged("not to be printed"));
  EXPECT_EQ(read_area(0, SECTOR_WELLNESS, 512), std::vector<u8>(512, 0))
      << "nothing written to drives";

  struct bad_date {
    const char* what;
    std::vector<u8> td;
  };
  const bad_date rows[] = {
      {"a hex digit in the minutes", {0x13, 0x4A, 0x30, 0, 0x12, 0x31, 0x20, 0x14}},
      {"month 13", {0x13, 0x45, 0x30, 0, 0x13, 0x01, 0x20, 0x14}},
      {"February 30", {0x10, 0x00, 0x00, 0, 0x02, 0x30, 0x20, 0x15}},
      {"hour 24", {0x24, 0x00, 0x00, 0, 0x01, 0x01, 0x20, 0x15}},
      {"day 0", {0x10, 0x00, 0x00, 0, 0x01, 0x00, 0x20, 0x15}},
      {"a short value", {0x10, 0x00, 0x00, 0, 0x01}},
  };
  for (const bad_date& r : rows) {
    SCOPED_TRACE(r.what);
    const u32 ymd = rtc_ymd.load();
    const u8 slot = lnv_at(lnv::pci)[0];
    const answer a = send(OP_WELLNESS, false, wellness().add("PS", {3}).add("TD", r.td).b);
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(a.status, 0) << "refused";
    EXPECT_EQ(rtc_ymd.load(), ymd) << "the clock keeps its date";
    EXPECT_EQ(lnv_at(lnv::pci)[0], slot) << "nothing of the block is applied";
  }
  // 29 February of a leap year is a date.
  EXPECT_EQ(
      send(OP_WELLNESS, false, wellness().add("TD", {0x10, 0, 0, 0, 0x02, 0x29, 0x20, 0x16}).b)
          .status,
      0);
  EXPECT_EQ(rtc_ymd.load(), (2016u << 16) | (2u << 8) | 29u);
}

TEST_F(ctlparams_machine, wellness_records_never_read_past_the_record_area) {
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  wellness w;
  w.add("PS", {4});
  // A record whose value would end past byte 512: the walk ends there, its value is not used.
  w.at = 508;
  w.b[508] = 'P';
  w.b[509] = 'S';
  zbytes::put_le16(&w.b[510], 1);
  w.b[512] = 7;
  ASSERT_EQ(send(OP_WELLNESS, false, w.b).status, 0);
  EXPECT_EQ(lnv_at(lnv::pci)[0], 4);
  // A tenth distinct BIOS unit is ignored once nine slots hold others.
  wellness iv;
  for (u8 unit = 0x80; unit < 0x8A; ++unit) iv.add("IV", {0x01, unit, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(send(OP_WELLNESS, false, iv.b).status, 0);
  EXPECT_TRUE(logged("Host: Int13 BIOS unit 0x88 is CISS LUN 0x0403020108070605"));
  EXPECT_FALSE(logged("Host: Int13 BIOS unit 0x89"));
}

}  // namespace
