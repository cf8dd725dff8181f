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
#include <vector>

#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris_events.h"
#include "firmware/runtime/console.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 128;
constexpr u32 MEMBERS = 3;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

class console_groups : public volume_io {
 protected:
  void SetUp() override {
    volume_io::SetUp();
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

  void queue(const std::string& line) {
    const std::string text = line + "\n";
    u32 r = 2;
    (void)ztest::wait_for(
        [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
        60 * HZ);
    ASSERT_EQ(r, 0u) << line;
  }

  // The lines one console line printed: from its echo to the echo of a "calc" line queued after
  // it, whose answer marks that the first one ended.
  std::vector<std::string> run(const std::string& line) {
    const u64 mark = klog_last_seq();
    const u32 tag = ++tag_;
    const std::string sentinel = fmt("calc %u + 0", tag);
    queue(line);
    queue(sentinel);
    const std::string done = fmt("%u(0x%X) + 0(0x0) = %u(0x%X)", tag, tag, tag, tag);
    const bool ended = ztest::wait_for_on_both_clocks(
        [&] {
          for (const klog_line& l : klog_lines_since(mark))
            if (l.text == done) return true;
          return false;
        },
        120 * HZ, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "no end of: " << line;
    std::vector<std::string> out;
    bool in = false;
    for (const klog_line& l : klog_lines_since(mark)) {
      const std::string& t = l.text;
      auto ends_with = [&](const std::string& s) {
        return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
      };
      if (!in) {
        in = ends_with(line);
        continue;
      }
      if (ends_with(sentinel)) break;
      out.push_back(t);
    }
    return out;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l == text) return true;
    return false;
  }
  static bool has_sub(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

  scsi_device* v_ = nullptr;
  u32 tag_ = 1000;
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

}  // namespace
