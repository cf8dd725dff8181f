// The console's show, set, log, test and hal groups on a booted machine with one volume (RAID 0
// over three file-backed SATA drives): lines go in through the pass-through channel as an
// operator's would, and every answer is read from the kernel log and checked against the test's
// own model of the volume, of the record and of the host's requests.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_lines.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/host/diag_commands.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris_events.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/mem_block.h"
#include "interface/ciss_codes.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 128;
constexpr u32 MEMBERS = 3;

class console_groups : public console_on<volume_io> {
 protected:
  void SetUp() override {
    console_on<volume_io>::SetUp();
    start(MEMBERS);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 2, FT_RAID0, {0, 1, 2}, MEMBERS, STRIP, DATA_OFFSET, PER_DRIVE,
             MEMBERS * PER_DRIVE});
    install(rec);
    if (HasFatalFailure()) return;
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
  }

  scsi_device* v_ = nullptr;
};

// "test mapper" against the test's own striping: per member, the first drive block and the
// number of blocks a volume range puts on it.
TEST_F(console_groups, mapper_answers_where_a_volume_range_lies_on_each_member) {
  const stripe_model m{MEMBERS, STRIP, DATA_OFFSET};
  struct range {
    u64 lba;
    u32 count;
  };
  for (const range r : {range{0, 128}, range{100, 300}, range{5 * 128 + 7, 1000}, range{383, 2}}) {
    std::map<u32, std::pair<u64, u32>> want;  // member -> first block, count
    for (u64 b = r.lba; b < r.lba + r.count; ++b) {
      auto it = want.find(m.member(b));
      if (it == want.end()) want[m.member(b)] = {m.drive_block(b), 1};
      else ++it->second.second;
    }
    const std::vector<std::string> got =
        run(fmt("test mapper 0 %" PRIu64 " %u", r.lba, r.count));
    std::vector<std::string> expect = {fmt("\tMapper Results: (offset to volume data: 0x%llX)",
                                           static_cast<unsigned long long>(DATA_OFFSET))};
    for (const auto& [member, place] : want)
      expect.push_back(fmt("\t      D%03u LBA: 0x%09llX\tblocks: %u", member,
                           static_cast<unsigned long long>(place.first), place.second));
    EXPECT_EQ(got, expect) << r.lba << "+" << r.count;
  }
}

// A non-wrapping log of 100 keeps the first 100 completions; the host's requests appear in the
// order the host sent them, with their blocks and counts. Erasing it turns logging off.
TEST_F(console_groups, log_lreq_100_keeps_the_first_hundred_requests) {
  const std::vector<std::string> start = run("log lreq 100");
  EXPECT_EQ(start, (std::vector<std::string>{
                       "   Logging next 100 host requests (4000 bytes LPRAM needed).",
                       "   Automatically enabling PMS.",
                       "   Logging will STOP when log is full (wrap disabled).",
                       "   Use 'show lreq' to view logical request log contents.",
                       "   Log will remain allocated until erased via 'log lreq 0'"}))
      << joined(start);
  // 150 host writes of 2 blocks each, one after the other, at blocks 10 i.
  for (u32 i = 0; i < 150; ++i) {
    std::vector<u8> data = pattern(10 * i, 2, 7);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 10 * i, 2, data, sense), 0);
  }
  const std::vector<std::string> shown = run("show lreq");
  const std::regex entry(
      R"(^ *(\d+) +(\d+) +(\d+) U(\d\d) 0x([0-9A-F]{2}) 0x([0-9A-F]{10}) 0x([0-9A-F]{4}) 0x([0-9A-F]{4}) +(\d+) 0x([0-9A-F]{2}) 0x([0-9A-F]{2}) 0x([0-9A-F]{8})$)");
  u32 entries = 0, host = 0;
  for (const std::string& l : shown) {
    std::smatch s;
    if (!std::regex_match(l, s, entry)) continue;
    EXPECT_EQ(std::stoul(s[1]), entries) << l;
    ++entries;
    const u32 flags = static_cast<u32>(std::stoul(s[12], nullptr, 16));
    if (!(flags & 1)) continue;
    // The host's n-th request: a write of 2 blocks at 10 n on unit 0.
    EXPECT_EQ(s[4], "00") << l;
    EXPECT_EQ(s[5], "30") << l;
    EXPECT_EQ(std::stoull(s[6], nullptr, 16), 10ull * host) << l;
    EXPECT_EQ(std::stoul(s[7], nullptr, 16), 2u) << l;
    ++host;
  }
  EXPECT_EQ(entries, 100u) << joined(shown);
  EXPECT_GE(host, 90u) << "internal requests took most of the log: " << joined(shown);
  EXPECT_TRUE(has(shown, " Displaying entire log (no 'block=' parameter specified)"));

  // block= keeps only the entries whose range holds the block.
  const std::vector<std::string> one = run("show lreq block=0x15");
  u32 matching = 0;
  for (const std::string& l : one) {
    std::smatch s;
    if (std::regex_match(l, s, entry)) {
      ++matching;
      EXPECT_EQ(std::stoull(s[6], nullptr, 16), 20u) << l;
    }
  }
  EXPECT_EQ(matching, 1u) << joined(one);
  EXPECT_TRUE(has(one, " Limiting log entries to those containing LBA 0x15"));

  EXPECT_TRUE(has(run("log lreq 0"), "   Zero log size specified."));
  EXPECT_TRUE(has(run("show lreq"), "   Logical request logging is not enabled."));
}

// A circular log with a watched counter; showing it freezes it; "stop" reports each log; the
// physical log records the drives' commands with their blocks.
TEST_F(console_groups, circular_logs_freeze_when_shown_and_stop_reports_each_log) {
  const std::vector<std::string> s = run("log lreq 8 wrap:max_lat=50000 &cmds");
  EXPECT_TRUE(has(s, "   Log will WRAP until a request completes with latency > 0.50000 seconds."))
      << joined(s);
  EXPECT_TRUE(has(run("log preq 4 wrap"), "   Log will WRAP (circular log) until manually stopped."));
  for (u32 i = 0; i < 12; ++i) {
    std::vector<u8> data = pattern(i, 1, 3);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, i, 1, data, sense), 0);
  }
  const std::vector<std::string> l = run("show lreq");
  EXPECT_TRUE(has(l, "   Stopped logging (since WRAP enabled).")) << joined(l);
  EXPECT_TRUE(has_sub(l, "ReqType    &cmds")) << joined(l);
  const std::vector<std::string> p = run("show preq");
  EXPECT_TRUE(has(p, "   Stopped logging (since WRAP enabled).")) << joined(p);
  // Each drive write of the last host writes: one block at DATA_OFFSET + i on member i / 128.
  const std::regex preq(R"(^ *\d+ +\d+ +\d+ D00(\d) 0x([0-9A-F]{2}) 0x([0-9A-F]{9}) 0x([0-9A-F]{4}) .*)");
  u32 rows = 0;
  for (const std::string& e : p) {
    std::smatch m;
    if (!std::regex_match(e, m, preq)) continue;
    ++rows;
    if (m[2] != "2A" && m[2] != "8A") continue;
    const u64 block = std::stoull(m[3], nullptr, 16);
    EXPECT_EQ(m[1], "0") << e;
    EXPECT_GE(block, DATA_OFFSET) << e;
    EXPECT_LT(block, DATA_OFFSET + 12) << e;
  }
  EXPECT_EQ(rows, 4u) << joined(p);
  const std::vector<std::string> stop = run("log stop");
  EXPECT_EQ(stop, (std::vector<std::string>{"   Lreq logging ALREADY stopped.",
                                            "   Preq logging ALREADY stopped.",
                                            "   Malloc log wasn't enabled.",
                                            "   DMA log wasn't enabled."}))
      << joined(stop);
}

// The unsafe forms are refused with their reasons and nothing is touched.
TEST_F(console_groups, unsafe_forms_are_refused) {
  EXPECT_TRUE(has(run("log lreq 100000"), "   Log size limited to 16384 entries."));
  EXPECT_TRUE(has_sub(run("log lreq 4 wrap 0x1234"), "is not inside a known record, nothing watched"));
  EXPECT_TRUE(has(run("test alloc lreq 17"), "   Quantity must be 1 to 16"));
  EXPECT_TRUE(has(run("test free lpram 0x1234"),
                  "   0x1234 is no lpram block that 'test alloc' handed out"));
  EXPECT_TRUE(has(run("hal dma to_host 0x1000 0x2000 16"),
                  "   DMA to or from host memory is not taken from the console"));
  EXPECT_TRUE(has_sub(run("hal dma local 0x10 0x20 16"), "is not inside known records"));

  // What "alloc" handed out goes back once, and only once.
  const std::vector<std::string> a = run("test alloc lpram 64");
  std::string ptr;
  for (const std::string& l : a)
    if (l.rfind(" returned ptr=0x", 0) == 0) ptr = l.substr(std::strlen(" returned ptr="));
  ASSERT_FALSE(ptr.empty()) << joined(a);
  EXPECT_TRUE(has(run("test free lpram " + ptr), " OK"));
  EXPECT_TRUE(has_sub(run("test free lpram " + ptr), "is no lpram block"));

  // "hang" ends at the next console line, without holding the lock: the line after it runs.
  queue("test hang");
  EXPECT_TRUE(has(run("calc 2 + 3"), "2(0x2) + 3(0x3) = 5(0x5)"));
}

// "hal leds 5" writes the LEDs and leds_save, which "show globals" shows.
TEST_F(console_groups, hal_leds_sets_leds_save) {
  EXPECT_EQ(run("hal leds 5"), std::vector<std::string>{"  Setting LEDs and leds_save to 0x05"});
  EXPECT_TRUE(has(run("show globals"), "   leds_save                 = 0x00000005 = 5"));
  const std::vector<std::string> h = run("hal i2c show_handles");
  EXPECT_EQ(h.front(), "   [1] bootstrap");
  EXPECT_EQ(h.back(), "All handles not listed are reserved");
}

// Settings go into the record, "show most" shows them in its sections, and its section list runs
// in order with the excluded ones left out.
TEST_F(console_groups, show_most_runs_its_sections_and_shows_the_settings) {
  EXPECT_TRUE(has(run("set drive_cfg_flags 0x21"), "   drive_cfg_flags=0x21"));
  EXPECT_TRUE(has(run("set rebuild_priority 7"), "   rebuild_priority=7"));
  const ris_record* r = ris_current();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->bytes[4220], 0x21);  // drive configuration flags byte of the record
  EXPECT_EQ(r->bytes[4222], 7);     // rebuild priority byte
  (void)run("log lreq 10");

  const std::vector<std::string> most = run("show most");
  const std::vector<std::string> sections = {
      "version",        "globals",       "queues",       "devices",
      "dev_paths",      "bkgnd",         "mem_info",     "cache",
      "pointers",       "box_info",      "batt_info",    "diags_options",
      "ris_priority",   "cfg_flags",     "bios_flags",   "max_drive_queue_depth",
      "drive_show_temp", "phy_show_info", "show_ctrlr_mode", "ris_show_structure"};
  std::vector<std::string> headers;
  for (const std::string& l : most)
    if (l.rfind("### 'show ", 0) == 0) headers.push_back(l);
  std::vector<std::string> want = {"### 'show most' ###"};
  for (const std::string& s : sections) want.push_back("### 'show " + s + "' ###");
  want.push_back("### 'show most' done ###");
  EXPECT_EQ(headers, want) << joined(most);
  EXPECT_TRUE(has(most, "Request logging automatically stopped"));
  EXPECT_TRUE(has(most, "   rebuild_priority=7"));
  EXPECT_TRUE(has(most, "   drive_cfg_flags=0x21"));
  EXPECT_TRUE(has(most, "Usage: show bios_flags <vol>"));
  EXPECT_TRUE(has(most, "battery_count = 0"));

  const std::vector<std::string> less = run("show most -cache -queues");
  EXPECT_FALSE(has(less, "### 'show cache' ###"));
  EXPECT_FALSE(has(less, "### 'show queues' ###"));
  EXPECT_TRUE(has(less, "### 'show ris_show_structure' ###"));

  EXPECT_TRUE(has(run("show vol_ids"),
                  " Logical unit U00 unique_ID        = 60010203040506070809" "0A0B0C0D0E0F"));
  EXPECT_TRUE(has(run("show bios_flags 0"), "  Volume 0 bios_flags = 0x0"));
}

// "test read_phys_block" shows the drive's block as the image file holds it; a block beyond the
// drive answers the read error; a drive that is not there is named.
TEST_F(console_groups, read_phys_block_shows_the_block_on_the_drive) {
  const stripe_model m{MEMBERS, STRIP, DATA_OFFSET};
  const u64 lba = STRIP + 9;  // on member 1
  std::vector<u8> data = pattern(lba, 1, 11);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, lba, 1, data, sense), 0);
  const u64 block = m.drive_block(lba);
  const std::vector<std::string> got = run(fmt("test read_phys_block %u 0x%llX 128",
                                               m.member(lba), static_cast<unsigned long long>(block)));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), fmt("  D%03u block=0x%llX: ", m.member(lba), static_cast<unsigned long long>(block)));
  // The words of the dump, after each line's offset label, against the image's bytes.
  std::vector<u32> words;
  const std::regex label(R"(^ *0x[0-9A-F]{4}: (.*)$)");
  for (size_t i = 1; i < got.size(); ++i) {
    std::smatch lm;
    if (!std::regex_match(got[i], lm, label)) continue;
    std::istringstream in(lm[1].str());
    std::string w;
    while (in >> w && w.size() == 8) words.push_back(static_cast<u32>(std::stoul(w, nullptr, 16)));
  }
  const std::vector<u8> image = image_blocks(m.member(lba), block, 1);
  std::vector<u32> want;
  for (u32 i = 0; i < 128; i += 4) want.push_back(zbytes::le32(image.data() + i));
  EXPECT_EQ(words, want) << joined(got);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin())) << "the write reached the drive";

  EXPECT_TRUE(has_sub(run("test read_phys_block 0 0x100000000"), "read error!"))
      << "a block beyond the 1 GiB drive";
  EXPECT_TRUE(has(run("test read_phys_block 5 0"), "  D005 block=0x0 not present"));
  EXPECT_TRUE(has(run("test read_phys_block 40 0"), "  D040 block=0x0 not present"));
}

// The record's event log: a count above 128 and a next index out of range are taken modulo the
// log; 128 entries are shown from the next index on.
TEST_F(console_groups, events_show_the_last_128_from_the_next_index) {
  {
    mrv_guard g;
    ris_record* r = ris_current();
    ASSERT_NE(r, nullptr);
    for (u32 i = 0; i < 128; ++i) {
      u8* e = r->bytes + 8228 + i * 44;  // entries of 44 bytes from record offset 8228
      std::memset(e, 0, 44);
      zbytes::put_le16(e + 0, static_cast<u16>(i & 0x3F));
      zbytes::put_le16(e + 2, static_cast<u16>(i >> 6));
      zbytes::put_le16(e + 4, static_cast<u16>(i));
      zbytes::put_le32(e + 36, 1000 + i);
    }
    zbytes::put_le16(r->bytes + 8224, 200);  // total
    zbytes::put_le16(r->bytes + 8226, 200);  // next index, out of range
  }
  const std::vector<std::string> ev = run("show events");
  std::vector<u32> order;
  const std::regex line(R"(^T=0x([0-9A-F]{8}) .* C-S-D=0x([0-9A-F]{2})-0x([0-9A-F]{2})-0x([0-9A-F]{2})$)");
  for (const std::string& l : ev) {
    std::smatch m;
    if (std::regex_match(l, m, line)) order.push_back(static_cast<u32>(std::stoul(m[4], nullptr, 16)));
  }
  std::vector<u32> want;
  for (u32 i = 0; i < 128; ++i) want.push_back((72 + i) % 128);
  EXPECT_EQ(order, want) << joined(ev);
  EXPECT_TRUE(has(ev, " (Total events = 200, next index = 200)"));
}

// Each command's bad arguments: missing, out of range and non-numeric words get the command's own
// message, and the console goes on.
TEST_F(console_groups, bad_arguments_get_their_messages) {
  struct bad {
    const char* line;
    const char* answer;  // a line of the answer, or (starting with '~') a part of one
  };
  const bad table[] = {
      {"test mapper", "   Log to phys Usage:  test mapper <unit #> <logical drive LBA> <block count>"},
      {"test mapper 0 1", "   Phys to log Usage:  test mapper <phys drive> <physical drive LBA> r"},
      {"test mapper 64 0 1", "lun # out of range!"},
      {"test mapper 5 0 1", "U05 not configured - invalid mapper request!"},
      {"test mapper zz 0 1", "(invalid numeric value 'zz' treated as 0)"},
      {"test sleep", "   Usage:  test sleep <seconds>"},
      {"test hang x", "   Usage: test hang [heartbeat]"},
      {"test set_event_flag", "   Usage:  test set_event_flag <event_flag_value>"},
      {"test alloc", "   Usage:  test alloc [resource_type] [quantity]"},
      {"test alloc bogus 1", "    lpram"},
      {"test free", "   Usage:  test free [resource_type] [memory_addr]"},
      {"log lreq", "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]"},
      {"log preq", "   Usage:  log preq <request_count> [wrap[:max_lat[_lockup]=#]]"},
      {"log dma", "   Usage:  log dma <request_count> [wrap]"},
      {"log malloc", "   Usage:  log malloc <count>"},
      {"log lreq qq", "(invalid numeric value 'qq' treated as 0)"},
      {"show preq", "   Physical request logging is not enabled."},
      {"show dma", "   DMA request logging is not enabled."},
      {"show malloc", "   Malloc log wasn't enabled."},
      {"hal leds", "   Usage:  hal leds <bitmap>"},
      {"hal batt", "   Usage:  hal batt {on | off}"},
      {"hal batt on", "   Battery state set to 0x0"},
      {"hal i2c read 7 0", "   Usage:  hal i2c read  <handle#> <offset> <#bytes>"},
      {"hal i2c read 7 0 0", "~   Invalid length"},
      {"hal i2c read 7 99999999 4", "~Invalid offset and len combination"},
      {"hal i2c write 7 0", "   Usage:  hal i2c write <handle#> <offset> <byte>"},
      {"hal i2c mpi", "   Usage:  hal i2c mpi read - read current status of MPI"},
      {"hal i2c mux", "   Usage:  hal i2c mux reset - set mux reset signal"},
      {"hal gpio read", "   Usage:  hal gpio read <handle#>"},
      {"hal gpio write 9", "   Usage:  hal gpio write <handle#> <value>"},
      {"hal dma local 1 2", "   Usage:  hal dma <LOCAL|TO_HOST|FROM_HOST> <src> <dest> <count> [DEK_idx, tweak]"},
      {"hal dma local 1 2 3 4 5", "~ENCRYPTION_SUPPORT is disabled"},
      {"hal xor", "   Syntax:  hal xor <size> [<0/1 for sse>]"},
      {"hal ram", "   Syntax:  hal ram rac [<pattern>]"},
      {"hal cpu", "CPU Stats not enabled!"},
      {"ahci", "   Syntax:  ahci stats [detail] [reset]"},
      {"ahci stats", "AHCI stats not enabled!"},
      {"set rebuild_priority", "   Usage: set rebuild_priority <#>"},
      {"set bios_flags 0", "   Usage: set bios_flags <volume_number> <value>"},
      {"set bios_flags 64 1", "~  Invalid volume number, 64"},
      {"set diags_options", "   Usage:set diags_options <#>"},
      {"set ciss_rpl_dbg", "   Usage:set ciss_rpl_dbg <#>"},
      {"set monitor_hiwatt_qdepth", "   Usage:set monitor_hiwatt_qdepth <0/1> <interval time # in seconds>"},
      {"set max_drive_queue_depth", "   Usage: set max_drive_queue_depth <#>"},
      {"show bios_flags", "Usage: show bios_flags <vol>"},
      {"show bios_flags 64", "~  Invalid volume number, 64"},
      {"show bios_flags 3", "~  Invalid volume number, 3"},
      {"show stacks", "show_stacks is only available in RTOS_THREADX"},
      {"show version", "~  Controller ASIC version   = 0x"},
      {"show dq_trees", "RBT_EVENT_DEBUG_SUPPORT is not available"},
      {"test clear_predict_fail_drive", "  Usage: test clear_predict_fail_drive <drive>"},
      {"test force_rebuild", "   Usage:  test force_rebuild <drive number>"},
      {"test force_rebuild 1 2", "   Usage:  test force_rebuild <drive number>"},
      {"test start_rpi", "  Usage:  test start_rpi <unit>"},
      {"test start_rpi 5", "  U05 is not a configured unit"},
      {"test start_rpi 64", "  U64 is not a configured unit"},
      {"test start_rpi qq", "(invalid numeric value 'qq' treated as 0)"},
      {"test reset", "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>"},
      {"hal i2c direct_read", "   Usage:  hal i2c direct_read <bus> <addr> <timeout> <offset> <len>"},
      {"hal i2c direct_write 1 2 3 4", "   Usage:  hal i2c direct_write <bus> <addr> <timeout> <offset> <data> [len (default: 1)]"},
      {"hal i2c direct_write 0 0xA4 1 0 1 zz", "size needs to be between 1 and 8"},
      {"show stripe_locks", "Done"},
  };
  for (const bad& b : table) {
    const std::vector<std::string> got = run(b.line);
    if (b.answer[0] == '~')
      EXPECT_TRUE(has_sub(got, b.answer + 1)) << b.line << ":\n" << joined(got);
    else
      EXPECT_TRUE(has(got, b.answer)) << b.line << ":\n" << joined(got);
  }
  EXPECT_TRUE(has(run("set monitor_hiwatt_qdepth 1"),
                  "   hiwatt drive qdepth monitoring is on, interval=30 s"));
  EXPECT_TRUE(has(run("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)")) << "the console stopped";
}

// ---- drive resets, predictive failures, parity initialisation, settings ----------------------

// The injector's settings as the host command lays them out: little-endian words, the drive mask
// from byte 20 on (16 drives to a word).
u32 inject_word(u32 index) { return zbytes::le32(fault_injection_settings + 4 * index); }
u16 reset_mask_word(u32 w) { return zbytes::le16(fault_injection_settings + 20 + 2 * w); }

// A bad reset line changes nothing; an interval arms a periodic device reset of the masked drives
// that starts 30 seconds later; "stop" disarms it; a reset without interval is sent at once.
TEST_F(console_groups, test_reset_arms_the_periodic_device_reset_and_stop_disarms_it) {
  const std::vector<u8> before(fault_injection_settings,
                               fault_injection_settings + sizeof fault_injection_settings);
  const std::string usage =
      "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>";
  struct bad {
    const char* line;
    bool invalid_drive;
  };
  for (const bad b : {bad{"test reset", false}, bad{"test reset bogus", false},
                      bad{"test reset drive=9", true}, bad{"test reset drive=200", true},
                      bad{"test reset all_drives every=5", false},
                      bad{"test reset drive=1 5", false}}) {
    const std::vector<std::string> got = run(b.line);
    EXPECT_TRUE(has(got, usage)) << b.line << ":\n" << joined(got);
    EXPECT_EQ(has(got, "   Invalid drive number!"), b.invalid_drive) << b.line;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), fault_injection_settings)) << b.line;
    EXPECT_EQ(fault_injection_enabled.load(), 0) << b.line;
  }

  const u64 mark = klog_last_seq();
  EXPECT_TRUE(run("test reset all_drives interval=7").empty());
  EXPECT_EQ(inject_word(0), 30u) << "seconds to the first reset";
  EXPECT_EQ(inject_word(1), 7u) << "seconds between resets";
  EXPECT_EQ(inject_word(3), 2u) << "device resets only";
  EXPECT_EQ(reset_mask_word(0), 0x7) << "the three drives there are";
  for (u32 w = 1; w < 8; ++w) EXPECT_EQ(reset_mask_word(w), 0) << w;
  EXPECT_EQ(IoPathVars.fault_injection_mode.load(), 2u);
  EXPECT_EQ(fault_injection_enabled.load(), 1);
  EXPECT_FALSE(ztest::wait_for([&] { return klog_contains("^PALResetDevice: D00", mark); }, 25 * HZ))
      << "a reset before the first 30 seconds";
  for (u32 d = 0; d < MEMBERS; ++d)
    EXPECT_TRUE(ztest::wait_for(
        [&] { return klog_contains(fmt("^PALResetDevice: D%03u, p", d), mark); }, 40 * HZ))
        << "drive " << d << " was not reset";
  EXPECT_FALSE(has(run("test reset stop"), usage));
  EXPECT_EQ(fault_injection_enabled.load(), 0);
  EXPECT_EQ(reset_mask_word(0), 0);

  // The volume still reads back what it was written after the resets.
  std::vector<u8> data = pattern(500, 16, 9);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 500, 16, data, sense), 0);
  std::vector<u8> back(data.size());
  ASSERT_EQ(rw(v_, false, 500, 16, back, sense), 0);
  EXPECT_EQ(back, data);

  const std::vector<std::string> now = run("test reset drive=1");
  EXPECT_TRUE(has_sub(now, "PALResetDevice: D001, p")) << joined(now);
  EXPECT_EQ(reset_mask_word(0), 0x2);
  EXPECT_EQ(fault_injection_enabled.load(), 0) << "a reset now arms nothing";
  (void)run("test reset stop");
}

// The save counter of a drive's monitor-and-performance block (sector 25,088 of the reserved
// area at the end of the 1 GiB drive; big-endian at byte 16 after the check value and the
// 8-byte signature and 4 bytes of version and length), or 0 when the block holds no signature.
u32 mp_saves_of(const std::vector<u8>& block) {
  if (block.size() < 20 || std::string(block.begin() + 4, block.begin() + 12) != "VORNIKA ") return 0;
  return zbytes::be32(block.data() + 16);
}
constexpr u64 MP_SECTOR = 2097152 - 65536 + 25088;

// "set_predict_fail_drive" counts the trip and has the background task serve the drive;
// "clear_predict_fail_drive" takes the count back in the working and the saved copy, writes the
// drive's block at once (one save of that drive alone) and clears the drive's marks; drives from
// 32 on are passed over.
TEST_F(console_groups, predictive_failure_is_set_and_cleared_from_the_console) {
  ASSERT_TRUE(wait_startup_pass());
  const u64 mark = klog_last_seq();
  (void)run("test set_predict_fail_drive 1");
  EXPECT_EQ(diag_drive.mp_get(1, MP_SMART_ERRORS, 0), 1u);
  EXPECT_TRUE(ztest::wait_for(
      [&] { return klog_contains("Predictive fail device: D001$", mark); }, 60 * HZ))
      << "the background task never served the drive";
  {
    mrv_guard g;  // marks as a drive's own report leaves them, not yet served
    drive_params[1].predictive_failure_detected = 1;
    drive_params[1].predictive_failure_save_tray_data = 1;
  }
  const u32 saves1 = mp_saves_of(image_blocks(1, MP_SECTOR, 1));
  const u32 saves0 = mp_saves_of(image_blocks(0, MP_SECTOR, 1));
  EXPECT_EQ(run("test clear_predict_fail_drive 1"),
            std::vector<std::string>{"reboot controller ....required"});
  EXPECT_EQ(mp_saves_of(image_blocks(1, MP_SECTOR, 1)), saves1 + 1) << "the drive's block was not saved";
  EXPECT_EQ(mp_saves_of(image_blocks(0, MP_SECTOR, 1)), saves0) << "another drive was saved";
  EXPECT_EQ(mp_command_pending.load(), 0) << "the save left the pass held off";
  EXPECT_EQ(mon_perf_running.load(), 0);
  EXPECT_EQ(drive_params[1].predictive_failure_detected, 0);
  EXPECT_EQ(drive_params[1].predictive_failure_save_tray_data, 0);
  EXPECT_EQ(predictive_failure_service_needed, 0);
  EXPECT_EQ(diag_drive.mp_get(1, MP_SMART_ERRORS, 0), 0u);
  EXPECT_EQ(diag_drive.mp_get(1, MP_SMART_ERRORS, 1), 0u);
  const u64 later = klog_last_seq();
  EXPECT_TRUE(run("test clear_predict_fail_drive 32").empty());
  EXPECT_TRUE(run("test set_predict_fail_drive 32").empty());
  EXPECT_FALSE(klog_contains("Predictive fail device", later));
}

// "start_rpi" starts the unit's parity initialisation from its first data block: the record's
// progress field takes the unit's data offset.
TEST_F(console_groups, start_rpi_sets_the_units_progress_to_its_data_offset) {
  const u8* cfg = get_current_logical_data(0);
  ASSERT_NE(cfg, nullptr);
  ASSERT_EQ(zbytes::le64(cfg + 496), DATA_OFFSET) << "the decoder's offset-to-data field";
  EXPECT_EQ(zbytes::le64(cfg + 872), 0u);
  const std::vector<std::string> started = run("test start_rpi 0");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), "Starting RPI for U00") << joined(started);
  EXPECT_EQ(zbytes::le64(cfg + 872), DATA_OFFSET) << "the progress field";
}

// The SSD wear check's interval: 0 takes the default and says so, anything else is taken.
TEST_F(console_groups, gas_gauge_timer_takes_minutes_and_zero_is_the_default) {
  ASSERT_TRUE(ztest::wait_for(
      [] { return cli_find_command("set", nullptr, "gas_gauge_timer") != nullptr; }, 60 * HZ))
      << "the background task never registered its setting";
  struct row {
    const char* line;
    std::vector<std::string> answer;
  };
  const row rows[] = {
      {"set gas_gauge_timer 0",
       {"Invalid time entered!  Using default value (30 minutes)",
        "SSD usage check time: 30 minutes (Default)"}},
      {"set gas_gauge_timer 45", {"SSD usage check time: 45 minutes"}},
      // More minutes than the tick count holds are the most it holds.
      {"set gas_gauge_timer 99999999", {"SSD usage check time: 715827 minutes"}},
      {"set gas_gauge_timer", {"   Usage: set gas_gauge_timer <# minutes>"}},
      {"set gas_gauge_timer 1 2", {"   Usage: set gas_gauge_timer <# minutes>"}},
  };
  for (const row& r : rows) EXPECT_EQ(run(r.line), r.answer) << r.line;
}

// A rebuild is refused while a unit the drive belongs to can take no I/O: the refusal is said,
// no member state changes, and the console (and so the global lock) goes on.
TEST_F(console_groups, force_rebuild_of_a_drive_of_an_unavailable_unit_is_refused) {
  u8* cfg = get_current_logical_data(0);
  ASSERT_NE(cfg, nullptr);
  {
    mrv_guard g;
    cfg[LD_VOLUME_STATE] = VOLUME_STATE_NOT_AVAILABLE;
  }
  EXPECT_EQ(run("test force_rebuild 1"),
            std::vector<std::string>{"Cannot force a rebuild for a LUN in an anomalous state"});
  for (u32 d = 0; d < MEMBERS; ++d) EXPECT_EQ(cfg[LD_DRIVE_STATE + d], 0) << d;
  {
    mrv_guard g;
    cfg[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  }
  EXPECT_TRUE(run("test force_rebuild 5").empty()) << "no drive 5";
  EXPECT_TRUE(has(run("calc 3 + 4"), "3(0x3) + 4(0x4) = 7(0x7)"));
}

// ---- stripe locks and queues -------------------------------------------------------------------

struct lock_line {
  u32 idx, unit, holders;
  u64 start;
  u32 length;
};
// The lines of one section of the stripe-lock display (the unit's locked stripes, or the free
// records), read back by the test's own pattern.
std::vector<lock_line> lock_lines(const std::vector<std::string>& out, const std::string& section) {
  const std::regex line(
      R"(^  0x[0-9A-F]{8,} idx=0x([0-9A-F]{3}) U=(\d\d) ST=0x([0-9A-F]{9}) L=([0-9A-F]{4}) u_c=(\d\d) lreq=0x[0-9A-F]{8,} ?$)");
  std::vector<lock_line> got;
  bool in = false;
  for (const std::string& l : out) {
    if (l == section) {
      in = true;
      continue;
    }
    if (l.empty() || l.find("locked stripes:") != std::string::npos ||
        l == "FREE lock structures:")
      in = false;
    std::smatch m;
    if (in && std::regex_match(l, m, line))
      got.push_back({static_cast<u32>(std::stoul(m[1], nullptr, 16)),
                     static_cast<u32>(std::stoul(m[2])), static_cast<u32>(std::stoul(m[5])),
                     std::stoull(m[3], nullptr, 16), static_cast<u32>(std::stoul(m[4], nullptr, 16))});
  }
  return got;
}

// The display lists the held locks by unit and every free record, and its checks name what is
// wrong: a lock in the wrong bucket, a unit number that is not its chain's, a record on no list.
TEST_F(console_groups, stripe_locks_lists_held_and_free_locks_and_names_what_is_wrong) {
  const u8* cfg = get_logical_data(0);
  const u16 id = lock_stripe_internal(0x100, 0x40, 0, 1, nullptr, 1);
  ASSERT_NE(id, STRIPE_LOCK_NONE);
  const std::vector<std::string> out = run("show stripe_locks");
  const std::vector<lock_line> held = lock_lines(out, "U00 locked stripes:");
  ASSERT_EQ(held.size(), 1u) << joined(out);
  EXPECT_EQ(held[0].idx, id);
  EXPECT_EQ(held[0].start, 0x100u);
  EXPECT_EQ(held[0].length, 0x40u);
  EXPECT_EQ(held[0].holders, 1u);
  const std::vector<lock_line> free_records = lock_lines(out, "FREE lock structures:");
  EXPECT_EQ(free_records.size(), STRIPE_LOCK_RECORDS - 1) << "every record but the held one";
  for (const lock_line& l : free_records) EXPECT_NE(l.idx, id);
  EXPECT_FALSE(has_sub(out, "***")) << joined(out);
  EXPECT_EQ(out.back(), "Done");

  stripe_lock& lock = locks[id];
  {
    os_spin_guard g(&ST_Lock);
    lock.first_block += 3 * STRIP;  // the next row: it hangs in the bucket of row 0
    lock.unit = 5;
  }
  const std::vector<std::string> bad = run("show stripe_locks");
  EXPECT_TRUE(has(bad, " *** Bad unit# in following stripe lock! (on chain for U00):")) << joined(bad);
  EXPECT_TRUE(has(bad, " *** Lock in a wrong hash table entry (U00, idx=00000000, "
                       "ST=0x000000280, bpr=0x0180)"))
      << joined(bad);
  {
    os_spin_guard g(&ST_Lock);
    lock.first_block -= 3 * STRIP;
    lock.unit = 0;
  }

  // A free record taken off the list is lost: the count says so and the pool walk finds it.
  stripe_lock* taken = nullptr;
  {
    os_spin_guard g(&ST_Lock);
    taken = StripeLockVars.free_lock_list;
    StripeLockVars.free_lock_list = taken->next;
  }
  const std::vector<std::string> lost = run("show stripe_locks");
  {
    os_spin_guard g(&ST_Lock);
    taken->next = StripeLockVars.free_lock_list;
    StripeLockVars.free_lock_list = taken;
  }
  EXPECT_TRUE(has_sub(lost, fmt("*** Lost stripe locks! EXPECTING total=%u active=", STRIPE_LOCK_RECORDS)))
      << joined(lost);
  bool flagged = false;
  for (size_t i = 0; i + 1 < lost.size(); ++i)
    if (lost[i] == " *** Lock not in pool!:")
      flagged = flagged || lost[i + 1].find(fmt("idx=0x%03X ", taken->lock_id)) != std::string::npos;
  EXPECT_TRUE(flagged) << joined(lost);

  unlock_stripe(0x100, 0x40, 0, cfg, id);
  EXPECT_TRUE(lock_lines(run("show stripe_locks"), "U00 locked stripes:").empty());
}

// A host write that meets a held stripe lock waits on its unit's list, and the queue display
// shows it there with the range it waits for and its own block and count; released, the write
// completes.
TEST_F(console_groups, queues_show_a_write_waiting_behind_a_held_stripe_lock) {
  const std::vector<std::string> plain = run("show queues");
  EXPECT_EQ(plain.back(),
            "(* Oldest request & elapsed time calculation requires lreq logging & PMS to be "
            "enabled)")
      << joined(plain);

  const u16 id = lock_stripe_internal(0, STRIP, 0, 1, nullptr, 1);
  ASSERT_NE(id, STRIPE_LOCK_NONE);
  std::vector<u8> data = pattern(0, 8, 5);
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    u8 sense[96] = {};
    rc = rw(v_, true, 0, 8, data, sense);
    done = true;
  });
  const bool waiting = ztest::wait_for(
      [] {
        os_spin_guard g(&ST_Lock);
        return ldd[0].stripe_wait_head != nullptr;
      },
      60 * HZ);
  std::vector<std::string> q;
  if (waiting) q = run("show queues all");
  unlock_stripe(0, STRIP, 0, get_logical_data(0), id);
  ASSERT_TRUE(ztest::wait_for([&] { return done.load(); }, 60 * HZ));
  writer.join();
  ASSERT_TRUE(waiting) << "the write never waited for the lock";
  EXPECT_EQ(rc.load(), 0);

  const std::regex unit_row(R"(^U00 +(\d+) +0 +0  0x([0-9A-F]+) 0x([0-9A-F]+) 0x0+$)");
  // The waiting write: the volume range it waits for and its own logical request.
  const std::regex waiter(
      R"(^   \* st_wait\[U00\] depth=1 , SL\(b=0x([0-9A-F]{9}) c=0x([0-9A-F]{4})\) LR\(op=0x[0-9A-F]{2} b=0x([0-9A-F]{9}) c=0x([0-9A-F]{3}) t=0x([0-9A-F]+)\) T=\d+\.\d{5}$)");
  bool row_seen = false, waiter_seen = false;
  for (const std::string& l : q) {
    std::smatch m;
    if (std::regex_match(l, m, unit_row)) {
      row_seen = true;
      EXPECT_GE(std::stoul(m[1]), 1u) << l;
      EXPECT_NE(std::stoull(m[2], nullptr, 16), 0u) << "the unit's lock table: " << l;
      EXPECT_NE(std::stoull(m[3], nullptr, 16), 0u) << "the unit's waiters: " << l;
    }
    if (std::regex_match(l, m, waiter)) {
      waiter_seen = true;
      const u64 first = std::stoull(m[1], nullptr, 16);
      const u32 count = static_cast<u32>(std::stoul(m[2], nullptr, 16));
      EXPECT_LT(first, u64{STRIP}) << "the range overlaps the held lock: " << l;
      EXPECT_GT(count, 0u) << l;
      EXPECT_EQ(std::stoull(m[3], nullptr, 16), 0u) << "the host's block: " << l;
      EXPECT_EQ(std::stoul(m[4], nullptr, 16), 8u) << "the host's count: " << l;
      EXPECT_EQ(std::stoul(m[5], nullptr, 16) & 1u, 1u) << "a host request: " << l;
    }
  }
  EXPECT_TRUE(row_seen) << joined(q);
  EXPECT_TRUE(waiter_seen) << joined(q);
  EXPECT_TRUE(has(q, "Oldest waiting logicals:"));
  EXPECT_FALSE(has_sub(q, "(* Oldest request")) << "the every-element form always searches";

  std::vector<u8> back(data.size());
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, false, 0, 8, back, sense), 0);
  EXPECT_EQ(back, data);
}

// The queue watch of the console poll, once a threshold is set and both request logs and the
// statistics run, names a host write that waits longer than the threshold behind a stripe lock.
TEST_F(console_groups, queue_watch_names_a_write_waiting_longer_than_the_threshold) {
  (void)run("log lreq 16 wrap");
  (void)run("log preq 16 wrap");
  const u16 id = lock_stripe_internal(0, STRIP, 0, 1, nullptr, 1);
  ASSERT_NE(id, STRIPE_LOCK_NONE);
  std::vector<u8> data = pattern(0, 8, 6);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    u8 sense[96] = {};
    EXPECT_EQ(rw(v_, true, 0, 8, data, sense), 0);
    done = true;
  });
  const bool waiting = ztest::wait_for(
      [] {
        os_spin_guard g(&ST_Lock);
        return ldd[0].stripe_wait_head != nullptr;
      },
      60 * HZ);
  const u64 mark = klog_last_seq();
  bool named = false;
  if (waiting) {
    cli_queue_watch_threshold = 1000;  // 10 ms
    named = ztest::wait_for(
        [&] {
          return klog_contains(R"(^   \* st_wait\[U00\] depth=1 , SL\(.*\) LR\(op=0x[0-9A-F]{2} b=0x000000000 c=0x008 )",
                               mark);
        },
        30 * HZ);
    cli_queue_watch_threshold = 0;
  }
  unlock_stripe(0, STRIP, 0, get_logical_data(0), id);
  ASSERT_TRUE(ztest::wait_for([&] { return done.load(); }, 60 * HZ));
  writer.join();
  ASSERT_TRUE(waiting) << "the write never waited for the lock";
  EXPECT_TRUE(named) << "the watch never named the waiting write";
  // Without a threshold the watch says nothing.
  const u64 quiet = klog_last_seq();
  EXPECT_FALSE(ztest::wait_for([&] { return klog_contains(R"(^   \* )", quiet); }, 3 * HZ));
}

// ---- the statistics display, read back by the test's own decoder -----------------------------

constexpr u8 PMS_START = 0xA7, PMS_READ = 0xA8;
constexpr u32 PMS_RAW_110 = 0x200 | 0xC00;  // raw sums, format 110
constexpr u32 PMS_RECORD = 22248;

// One dumped field: its place (the row section it stands in, "" for the fixed fields), its name
// and element index, its value.
struct pms_field {
  std::string section;
  std::string name;
  int index;
  u64 value;
};

// The dump's lines: a row header "  VolumeData index 0x1 (1):" opens a section; a field line is
// "  name<pad>= 0x<hex> = <dec>" or "  name<pad>[ i] = 0x<hex> = <dec>", indented by its depth.
std::vector<pms_field> decode_pms_dump(const std::vector<std::string>& lines) {
  static const std::regex header(R"(^  (\w+) index 0x[0-9A-F]+ \((\d+)\):$)");
  static const std::regex field(R"(^( +)(\w+) *(?:\[ *(\d+)\])? *= 0x([0-9A-F]+) = (\d+)$)");
  std::vector<pms_field> out;
  std::string section;
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, header)) {
      section = m[1].str() + " " + m[2].str();
    } else if (std::regex_match(l, m, field)) {
      const bool nested = m[1].length() > 2;
      const u64 hex = std::stoull(m[4].str(), nullptr, 16);
      EXPECT_EQ(hex, std::stoull(m[5].str())) << l;
      out.push_back({nested ? section : "", m[2].str(), m[3].matched ? std::stoi(m[3].str()) : -1,
                     hex});
    }
  }
  return out;
}

// The value of a field, or ABSENT when the dump left it out (an all-zero array element or row).
constexpr u64 ABSENT = ~u64{0};
u64 pms_value(const std::vector<pms_field>& f, const std::string& section,
                             const std::string& name, int index = -1) {
  for (const pms_field& x : f)
    if (x.section == section && x.name == name && x.index == index) return x.value;
  return ABSENT;
}

u32 le32_at(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<u32>(b[at + 3]) << 24;
}

class console_pms : public console_groups {
 protected:
  ztest::passthru_answer bmic(u8 opcode, u32 block, u32 length) {
    const u8 op = length ? CISS_OP_BMIC_READ : CISS_OP_BMIC_WRITE;
    const std::vector<u8> cdb = {op, 0, static_cast<u8>(block >> 24), static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8), static_cast<u8>(block), opcode,
                                 static_cast<u8>(length >> 8), static_cast<u8>(length), 0};
    return ztest::passthru(dev_, {}, cdb, length ? CISS_XFER_READ : CISS_XFER_NONE,
                           std::vector<u8>(length, 0));
  }
};

// The fixed fields every dump carries, whatever was collected.
void expect_format_110_fields(const std::vector<pms_field>& f) {
  const std::pair<const char*, u64> want[] = {
      {"structure_version", 110},       {"percent_busy", 0xFFFFFFFFu},
      {"volume_mask", 1},               {"total_structure_length", PMS_RECORD},
      {"max_unit_counts", 0x00200040u}, {"offset_to_volume_data", 104},
      {"offset_to_physical_data", 20584}, {"fixed_fields_length", 104},
      {"row_sizes", (52u << 16) | 320u},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(pms_value(f, "", name), value) << name;
}

// Before the collection starts the display shows an empty record in format 110 and the
// percentage that is never measured here.
TEST_F(console_pms, pms_shows_the_switch_an_empty_record_and_the_unmeasured_busy_figure) {
  const std::vector<std::string> adapter = run("show adapter_info");
  EXPECT_FALSE(has_sub(adapter, "Unknown CLI command")) << joined(adapter);
  const std::vector<std::string> out = run("show pms");
  ASSERT_GE(out.size(), 3u) << joined(out);
  EXPECT_EQ(out[0], "pms_running = 0");
  EXPECT_EQ(out[1], "PMS dump (INTERNAL DATA STRUCTURE FORMAT):");
  EXPECT_EQ(out.back(), "percent_busy percentage = 4294967295%");
  const std::vector<pms_field> f = decode_pms_dump(out);
  expect_format_110_fields(f);
  for (const char* name : {"sample_interval", "command_count", "logical_request_count"})
    EXPECT_EQ(pms_value(f, "", name), 0u) << name;
  EXPECT_EQ(pms_value(f, "VolumeData 0", "VOL_logical_reads"), 0u);
  EXPECT_FALSE(has_sub(out, "VolumeData index 0x1 ")) << "an unused volume slot is all zero";
  (void)run("log lreq 4");
  EXPECT_TRUE(has(run("show pms"), "pms_running = 1"));
}

// After host I/O with the collection started, the dump names each counter with the value the
// test's model of the requests gives, keeps the latency sums raw, and clears nothing.
TEST_F(console_pms, pms_dump_names_the_counts_of_host_io_as_the_collection_holds_them) {
  struct request {
    bool write;
    u64 lba;
    u32 blocks;
  };
  const std::vector<request> requests = {
      {false, 0, 8},   {false, 8, 8},    {false, 16, 8},    {false, 24, 8},  {false, 32, 8},
      {false, 124, 8},  // crosses the strip at 128, not where the last read ended
      {false, 132, 1},  {true, 4096, 16}, {true, 4112, 16}, {true, 9000, 3},
  };
  // The model: counts, sequence, strip crossings, size buckets (smallest b with 2^b >= n) and
  // zones (the volume's block count cut to its top four bits).
  const u64 volume_blocks = u64{MEMBERS} * PER_DRIVE;
  u32 bits = 0;
  while ((volume_blocks >> bits) != 0) ++bits;
  const u32 shift = bits - 4;
  u32 reads = 0, writes = 0, sectors_read = 0, sectors_written = 0, unaligned_reads = 0,
      non_seq_reads = 0, non_seq_writes = 0;
  u64 read_end = 0, write_end = 0;
  std::map<std::pair<std::string, int>, u32> buckets;
  for (const request& q : requests) {
    u32 b = 0;
    while ((u64{1} << b) < q.blocks) ++b;
    const std::string kind = q.write ? "VOL_write_reqs_by_" : "VOL_read_reqs_by_";
    ++buckets[{kind + "size", static_cast<int>(std::min(b, 11u))}];
    ++buckets[{kind + "lba_zone", static_cast<int>(std::min<u64>(q.lba >> shift, 15))}];
    if (q.write) {
      ++writes;
      sectors_written += q.blocks;
      non_seq_writes += q.lba != write_end;
      write_end = q.lba + q.blocks;
    } else {
      ++reads;
      sectors_read += q.blocks;
      unaligned_reads += q.blocks >= 2 && q.blocks <= STRIP && q.lba % STRIP + q.blocks > STRIP;
      non_seq_reads += q.lba != read_end;
      read_end = q.lba + q.blocks;
    }
  }

  ASSERT_EQ(bmic(PMS_START, 0, 0).command_status, CISS_CMD_SUCCESS);
  for (const request& q : requests) {
    std::vector<u8> buf = pattern(q.lba, q.blocks, 5);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, q.write, q.lba, q.blocks, buf, sense), 0) << q.lba << "+" << q.blocks;
  }

  const std::vector<std::string> out = run("show pms");
  EXPECT_EQ(out.front(), "pms_running = 1");
  EXPECT_EQ(out.back(), "percent_busy percentage = 4294967295%");
  const std::vector<pms_field> f = decode_pms_dump(out);
  expect_format_110_fields(f);
  EXPECT_EQ(pms_value(f, "", "logical_request_count"), requests.size());
  EXPECT_NE(pms_value(f, "", "command_count"), ABSENT);
  EXPECT_GE(pms_value(f, "", "command_count"), requests.size());

  const std::string v0 = "VolumeData 0";
  const std::pair<const char*, u32> counts[] = {
      {"VOL_logical_reads", reads},         {"VOL_logical_writes", writes},
      {"VOL_sectors_read", sectors_read},   {"VOL_sectors_written", sectors_written},
      {"VOL_unaligned_reads", unaligned_reads}, {"VOL_unaligned_writes", 0},
      {"VOL_non_seq_reads", non_seq_reads}, {"VOL_non_seq_writes", non_seq_writes},
      {"VOL_flags", 2 * shift + 1},
  };
  for (const auto& [name, value] : counts) EXPECT_EQ(pms_value(f, v0, name), value) << name;
  // Every bucket the model has, and no other: the dump leaves zero elements out.
  u32 dumped_buckets = 0;
  for (const pms_field& x : f)
    if (x.section == v0 && x.index >= 0) {
      ++dumped_buckets;
      EXPECT_EQ(x.value, (buckets[{x.name, x.index}])) << x.name << "[" << x.index << "]";
    }
  EXPECT_EQ(dumped_buckets, buckets.size());
  EXPECT_FALSE(has_sub(out, "VolumeData index 0x1 "));

  // The members are present and configured; no fourth drive stands; the members carried at
  // least one command for each read.
  u64 drive_reads = 0;
  for (u32 d = 0; d < MEMBERS; ++d) {
    const std::string row = "PhysicalDriveData " + std::to_string(d);
    EXPECT_EQ(pms_value(f, row, "PHYS_flags"), 3u) << row;
    ASSERT_NE(pms_value(f, row, "PHYS_read_requests"), ABSENT) << row;
    drive_reads += pms_value(f, row, "PHYS_read_requests");
  }
  EXPECT_GE(drive_reads, reads);
  EXPECT_FALSE(has_sub(out, "PhysicalDriveData index 0x3 "));

  // The latency sums stand as collected: the host's raw read (the sums shifted down by 7) agrees
  // with them, and the read counts are still there: the display cleared nothing.
  const ztest::passthru_answer raw = bmic(PMS_READ, PMS_RAW_110, PMS_RECORD);
  ASSERT_EQ(raw.command_status, CISS_CMD_SUCCESS);
  ASSERT_EQ(raw.data.size(), PMS_RECORD);
  const std::pair<const char*, size_t> sums[] = {{"VOL_avg_read_latency", 104 + 48},
                                                 {"VOL_avg_write_latency", 104 + 52}};
  for (const auto& [name, at] : sums) {
    const u64 sum = pms_value(f, v0, name);
    ASSERT_NE(sum, ABSENT) << name;
    EXPECT_EQ(sum >> 7, le32_at(raw.data, at)) << name;
    const char* max = std::string(name) == "VOL_avg_read_latency" ? "VOL_max_read_latency"
                                                                   : "VOL_max_write_latency";
    EXPECT_GE(sum, pms_value(f, v0, max)) << name << " is a sum, not an average";
  }
  EXPECT_EQ(le32_at(raw.data, 104 + 4), reads);
  EXPECT_EQ(pms_value(decode_pms_dump(run("show pms")), v0, "VOL_logical_reads"), reads);
}

}  // namespace
