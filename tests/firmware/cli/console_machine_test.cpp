// The firmware's console on the booted default machine: lines written to the controller's /proc
// entry or handed to the pass-through entry are edited, dispatched and answered in the kernel log,
// as an operator at the server sees them.

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "glue/ioctl.h"
#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/procfs.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"
#include "controller_access.h"

namespace {

constexpr const char* PROC = "driver/zorva/zorva0";
// BKGND polls the console every 10 ticks and HEARTBEAT once a second.
constexpr unsigned BKGND_SETTLE_MS = 300;
constexpr unsigned HEARTBEAT_SETTLE_MS = 1500;

// The top-level commands in the order "help" lists them.
const std::vector<std::string> kTopLevel = {
    "help",        "show",     "set",        "test",          "hal",
    "bmic",        "bmic_hex", "ciss",       "ciss_hex",      "mem_dump",
    "mem_dump_dw", "log",      "ahci",       "host_mem_dump", "host_mem_dump_dw",
    "calc",        "dt_test",  "brisq_test", "uart",          "lu_cache",
    "power",       "ris",      "drive",      "phy",           "local_nvram",
    "ctrlr",       "sensor",   "hw",         "services",      "resource",
    "bkgnd",       "pci",      "cache",      "pbsi",          "mancab"};

class console_machine : public ztest::machine_test {
 protected:
  void SetUp() override {
    ztest::machine_test::SetUp();
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    boot(d);
    ASSERT_TRUE(klog_wait_for("Start Up Complete", 60 * 100, log_mark_)) << "the firmware started";
  }

  // The log lines after the console's echo of `typed` (the echo itself may carry a clock stamp).
  static std::vector<std::string> after_echo(u64 mark, const std::string& typed) {
    std::vector<std::string> out;
    bool echoed = false;
    for (const klog_line& l : klog_lines_since(mark)) {
      const std::string& t = l.text;
      if (!echoed) {
        echoed = t.size() >= typed.size() &&
                 t.compare(t.size() - typed.size(), typed.size(), typed) == 0;
        continue;
      }
      out.push_back(t);
    }
    return out;
  }

  // Writes one line to the /proc entry, lets BKGND run it, answers what it printed.
  std::vector<std::string> run(const std::string& line, unsigned settle_ms = BKGND_SETTLE_MS) {
    const u64 mark = klog_last_seq();
    EXPECT_EQ(proc_write(PROC, line + "\n"), static_cast<long>(line.size() + 1)) << line;
    msleep(settle_ms);
    return after_echo(mark, line);
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  ztest::temp_dir dir_;
};

TEST_F(console_machine, help_lists_the_top_level_commands_four_to_a_line) {
  std::vector<std::string> want = {"Available commands are:"};
  std::string line;
  for (size_t i = 0; i < kTopLevel.size(); ++i) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%-18s", kTopLevel[i].c_str());
    line += cell;
    if (i % 4 == 3 || i + 1 == kTopLevel.size()) {
      want.push_back(line);
      line.clear();
    } else {
      line += ", ";
    }
  }
  for (const char* l :
       {"", "Hints:", "   ! prefix forces execution in Heartbeat context (otherwise bkgnd).",
        "   Hit any key during lengthy serial output to abort."})
    want.push_back(l);
  // The driver's own lines (a scan finishing) may come before the answer.
  const std::vector<std::string> all = run("help");
  const auto from = std::find(all.begin(), all.end(), want.front());
  ASSERT_NE(from, all.end());
  const std::vector<std::string> got(from, all.end());
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())),
            want);
}

TEST_F(console_machine, unknown_words_and_groups_answer_as_the_console_does) {
  EXPECT_TRUE(has(run("foo"), "   Unknown CLI command, foo"));
  // A group without sub-commands lists nothing under its heading.
  const std::vector<std::string> power = run("power");
  const auto heading = std::find(power.begin(), power.end(), "Available Commands:");
  ASSERT_NE(heading, power.end());
  EXPECT_TRUE(heading + 1 == power.end() || (heading + 1)->rfind(" power", 0) != 0);
  // A sub-command no node has: the complaint, then the group's listing.
  const std::vector<std::string> drive = run("drive nosuch extra");
  EXPECT_TRUE(has(drive, "Unrecognized command extra"));
  EXPECT_TRUE(has(drive, "Available Commands:"));
  EXPECT_TRUE(has(drive, " drive show_drive_params : Show drive_params"));
  // Upper case, commas and doubled blanks separate and fold like typed words.
  EXPECT_TRUE(has(run("CALC 6,*,  7"), "6(0x6) * 7(0x7) = 42(0x2A)"));
  // A comment runs nothing; three characters are no comment.
  for (const std::string& l : run("// calc 1 + 1"))
    EXPECT_EQ(l.find("(0x"), std::string::npos) << l;
  EXPECT_TRUE(has(run("//x"), "   Unknown CLI command, //x"));
}

TEST_F(console_machine, the_line_editor_edits_and_recalls_through_the_proc_channel) {
  // DEL rubs out the 2; the arrow recalls the line before.
  const u64 first = klog_last_seq();
  ASSERT_EQ(proc_write(PROC,
                       "calc 1 + 2\x7f"
                       "3\n"),
            13);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains("^1\\(0x1\\) \\+ 3\\(0x3\\) = 4\\(0x4\\)$", first));
  const u64 mark = klog_last_seq();
  ASSERT_EQ(proc_write(PROC, "\x1b[A\r\n"), 5);
  msleep(BKGND_SETTLE_MS);
  EXPECT_EQ(klog_count("^1\\(0x1\\) \\+ 3\\(0x3\\) = 4\\(0x4\\)$", mark), 1u)
      << "the recalled line ran once";
  // CR LF ends one line; the next line waits in the pass-through text until the first ran.
  const u64 pair = klog_last_seq();
  ASSERT_EQ(proc_write(PROC, "calc 2 + 2\r\ncalc 3 + 3\n\r"), 24);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains("^2\\(0x2\\) \\+ 2\\(0x2\\) = 4\\(0x4\\)$", pair));
  EXPECT_TRUE(klog_contains("^3\\(0x3\\) \\+ 3\\(0x3\\) = 6\\(0x6\\)$", pair));
}

TEST_F(console_machine, a_second_line_while_text_is_pending_is_refused_on_both_routes) {
  using pass_fn = u32(const char*, u32);
  auto* pass_through = ztest::module_symbol<pass_fn>("_Z16cli_pass_throughPKcj");
  ASSERT_NE(pass_through, nullptr);
  auto pass = [&](const char* text, u32) { return pass_through(text, text ? 300 : 0); };
  // Time stands still while the test works, so the first text is still pending.
  const u64 mark = klog_last_seq();
  ASSERT_EQ(proc_write(PROC, "calc 40 + 2\n"), 12);
  EXPECT_EQ(proc_write(PROC, "calc 1 + 1\n"), -EFAULT);
  EXPECT_EQ(pass("calc 1 + 1", 0), 2u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains("^40\\(0x28\\) \\+ 2\\(0x2\\) = 42\\(0x2A\\)$", mark));
  EXPECT_FALSE(klog_contains("^1\\(0x1\\) \\+ 1", mark)) << "no refused line ran";
  // Fed and run, the channel takes the next line; the pass-through entry runs one too.
  EXPECT_EQ(pass("calc 5 - 7\n", 0), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains(
      "^5\\(0x5\\) - 7\\(0x7\\) = 18446744073709551614\\(0xFFFFFFFFFFFFFFFE\\)$", mark));
  EXPECT_EQ(pass(nullptr, 0), 1u);
  // Longer than the channel's 255 characters: /proc refuses, the pass-through entry cuts.
  EXPECT_EQ(proc_write(PROC, std::string(256, 'a')), -EFAULT);
  const std::string long_line = "calc 1 + 1 " + std::string(289, 'q');
  const u64 cut = klog_last_seq();
  EXPECT_EQ(pass(long_line.c_str(), 0), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_EQ(pass("\n", 0), 0u) << "the cut text lost its line end; this one ends it";
  msleep(BKGND_SETTLE_MS);
  const std::string kept = long_line.substr(0, 255);
  bool echoed = false;
  for (const klog_line& l : klog_lines_since(cut)) {
    if (l.text.find("calc 1 + 1 q") == std::string::npos) continue;
    echoed = true;
    EXPECT_EQ(l.text.substr(l.text.size() - kept.size()), kept);
    EXPECT_EQ(l.text.find(std::string(256 - 11, 'q')), std::string::npos)
        << "cut at 255 characters";
  }
  EXPECT_TRUE(echoed);
}

// The host's console pass-through: BMIC CLI_PASS_THRU (0x6A) with the line as its data, through
// the controller's pass-through ioctl. Answers the command status of the error information.
u16 bmic_console_line(const std::string& text) {
  constexpr u8 BMIC_WRITE = 0x27, CLI_PASS_THRU = 0x6A, DIR_TO_CONTROLLER = 1;
  constexpr u64 rec_uaddr = 0x10000000, buf_uaddr = 0x20000000;
  const u16 n = static_cast<u16>(text.size());
  const std::vector<u8> cdb = {
      BMIC_WRITE, 0, 0, 0, 0, 0, CLI_PASS_THRU, static_cast<u8>(n >> 8), static_cast<u8>(n), 0};
  std::vector<u8> rec = ztest::passthru_record({}, cdb, DIR_TO_CONTROLLER, n, buf_uaddr);
  std::vector<u8> buf(text.begin(), text.end());
  file* f = nullptr;
  EXPECT_EQ(chrdev_open("zorva0", &f), 0);
  {
    cred_scope admin(cred{0, 0, true});
    user_memory_scope mem(
        {{rec_uaddr, rec.data(), rec.size(), true}, {buf_uaddr, buf.data(), buf.size(), true}});
    EXPECT_EQ(chrdev_ioctl(f, ZORVA_IOCTL_PASSTHRU, rec_uaddr, false), 0);
  }
  chrdev_release(f);
  return static_cast<u16>(rec[PT_ERROR + 2] | (rec[PT_ERROR + 3] << 8));
}

TEST_F(console_machine, the_bmic_pass_through_runs_lines_and_refuses_while_text_is_pending) {
  const u64 mark = klog_last_seq();
  EXPECT_EQ(bmic_console_line("calc 30 + 3\n"), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains("^30\\(0x1E\\) \\+ 3\\(0x3\\) = 33\\(0x21\\)$", mark));
  const u64 h = klog_last_seq();
  EXPECT_EQ(bmic_console_line("help\n"), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(has(after_echo(h, "help"), "Available commands are:"));
  // A line still pending from /proc: the pass-through command fails and nothing of it runs.
  const u64 busy = klog_last_seq();
  ASSERT_EQ(proc_write(PROC, "calc 50 + 5\n"), 12);
  EXPECT_NE(bmic_console_line("calc 60 + 6\n"), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_TRUE(klog_contains("^50\\(0x32\\) \\+ 5\\(0x5\\) = 55\\(0x37\\)$", busy));
  EXPECT_FALSE(klog_contains("^60\\(0x3C\\)", busy));
  // 300 bytes of host text: the first 255 are taken.
  const u64 cut = klog_last_seq();
  EXPECT_EQ(bmic_console_line("calc 2 * 21 " + std::string(288, 'q')), 0u);
  msleep(BKGND_SETTLE_MS);
  EXPECT_EQ(bmic_console_line("\n"), 0u) << "the cut text lost its line end; this one ends it";
  msleep(BKGND_SETTLE_MS);
  bool echoed = false;
  for (const klog_line& l : klog_lines_since(cut)) {
    if (l.text.find("calc 2 * 21 q") == std::string::npos) continue;
    echoed = true;
    EXPECT_NE(l.text.find("calc 2 * 21 " + std::string(255 - 12, 'q')), std::string::npos);
    EXPECT_EQ(l.text.find(std::string(255 - 12 + 1, 'q')), std::string::npos) << "cut at 255";
  }
  EXPECT_TRUE(echoed);
}

// A console line typed by a host tool through CLI_PASS_THRU, and every log line up to the end of
// its output: a second line sent after it (taken only once the first has run) marks the end.
std::vector<std::string> host_console(const std::string& line) {
  const u64 mark = klog_last_seq();
  EXPECT_TRUE(ztest::wait_for([&] { return bmic_console_line(line + "\n") == 0; }, 30 * HZ))
      << line;
  EXPECT_TRUE(ztest::wait_for([&] { return bmic_console_line("calc 7 + 7\n") == 0; }, 30 * HZ));
  EXPECT_TRUE(ztest::wait_for(
      [&] { return klog_contains("^7\\(0x7\\) \\+ 7\\(0x7\\) = 14\\(0xE\\)$", mark); }, 30 * HZ))
      << "the line after " << line;
  std::vector<std::string> out;
  for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The BMIC console's buffer descriptions, as the command set documents them: per opcode the named
// fields of its buffer (name, element count, element width, offset) and the block its requests
// start from. Supported is what the firmware serves today; the others answer as unknown commands.
struct doc_field {
  const char* name;
  u32 count, width, offset;
};
struct doc_row {
  u8 opcode;
  std::vector<doc_field> fields;
  u32 default_block;
  bool supported;
  bool to_host_only;
};

const std::vector<doc_field> kIdu = {{"block_size", 1, 2, 0},    {"bios_unit", 1, 1, 25},
                                     {"volume_label", 64, 1, 30}, {"block_count", 1, 8, 94},
                                     {"inquiry_vpd_page_83_id", 16, 1, 102}};
const std::vector<doc_field> kIdc = {{"configured_logical_drive_count", 1, 1, 0},
                                     {"configuration_signature", 1, 4, 1},
                                     {"firmware_revision", 4, 1, 5},
                                     {"hardware_revision", 1, 1, 40},
                                     {"vendor_id", 8, 1, 200},
                                     {"product_id", 16, 1, 208},
                                     {"capability_bits", 1, 4, 268},
                                     {"controller_mode", 1, 1, 292}};
const std::vector<doc_field> kSus = {{"unit_status", 1, 1, 0},
                                     {"spare_status", 1, 1, 498},
                                     {"unit_flags", 1, 1, 538},
                                     {"blocks_left_to_recover", 1, 8, 988},
                                     {"no_access_yet_zones", 1, 2, 996},
                                     {"unit_encryption_flags", 1, 1, 1026}};
const std::vector<doc_field> kIdp = {{"serial_number", 40, 1, 52}, {"phys_bay_in_box", 1, 1, 115},
                                     {"total_blocks", 1, 8, 122},  {"phy_count", 1, 2, 194},
                                     {"active_path_number", 1, 1, 1738}};
const std::vector<doc_field> kBlink = {{"duration", 1, 4, 0}, {"elapsed", 1, 4, 4},
                                       {"drive", 32, 1, 276}};
const std::vector<doc_field> kSetcfg = {{"configuration_signature", 1, 4, 0},
                                        {"fault_tolerance_mode", 1, 2, 12},
                                        {"big_blocks_on_volume", 1, 8, 16},
                                        {"blocks_on_volume", 1, 4, 74},
                                        {"big_drive_assignment_map", 8, 2, 98},
                                        {"extended_physical_drive_list", 32, 2, 308}};
const std::vector<doc_field> kDelay = {{"delay", 1, 2, 0}};
const std::vector<doc_field> kScp = {{"max_drive_queue_depth", 1, 2, 6},
                                     {"rebuild_priority", 1, 1, 14},
                                     {"expand_priority", 1, 1, 15},
                                     {"coalesce_delay", 1, 4, 132},
                                     {"more_nvram_flags", 1, 4, 200},
                                     {"controller_mode", 1, 1, 206},
                                     {"connector_modes", 16, 1, 207}};
const std::vector<doc_field> kSs = {{"timer_remaining", 1, 2, 98},
                                    {"surface_delay", 1, 2, 100},
                                    {"extended_current_block", 32, 8, 2984},
                                    {"drive_inconsistencies_repaired", 32, 4, 3496}};
const std::vector<doc_field> kMpExt = {{"serial_number", 20, 1, 0}, {"sectors_written", 1, 8, 96},
                                       {"smart_errors", 1, 4, 208}};
const std::vector<doc_field> kErrlog = {{"errors_logged", 1, 4, 4}, {"service_time", 1, 4, 1288}};
const std::vector<doc_field> kPms = {{"sample_interval", 1, 4, 0},
                                     {"offset_to_volume_data", 1, 4, 80}};
const std::vector<doc_field> kScb = {{"unit_map", 1, 4, 0},   {"read_mib", 1, 2, 4},
                                     {"write_mib", 1, 2, 6},  {"disable_flag", 1, 1, 8},
                                     {"map_bits", 1, 2, 20},  {"structure_length", 1, 4, 24},
                                     {"more_cache_cfg_flags", 1, 4, 28}};
const std::vector<doc_field> kFlush = {{"disable_flag", 1, 1, 0}, {"system_power_action", 1, 1, 1}};
const std::vector<doc_field> kErase = {{"drive_status", 32, 2, 28}, {"unit_status", 64, 2, 92}};
const std::vector<doc_field> kMbb = {{"drive", 1, 1, 0}, {"bytes", 1, 1, 1}, {"pblock", 1, 8, 4}};
const std::vector<doc_field> kInj = {{"time_to_first_error", 1, 4, 0},
                                     {"drive_bitmap", 8, 2, 20},
                                     {"iop_sense_qual", 1, 1, 42}};
const std::vector<doc_field> kClear = {{"action_bits", 1, 4, 0}, {"drive", 1, 4, 4}};

const std::vector<doc_row> kConsoleRows = {
    {0x10, kIdu, 0, true, true},       {0x11, kIdc, 0, true, true},
    {0x12, kSus, 0, true, true},       {0x15, kIdp, 0, true, true},
    {0x16, kBlink, 0, true, false},    {0x17, kBlink, 0, true, true},
    {0x50, kSetcfg, 0, true, true},    {0x51, kSetcfg, 0, true, false},
    {0x54, kSetcfg, 0, false, false},  {0x55, kSetcfg, 0, true, true},
    {0x5E, kSetcfg, 0, true, false},   {0x60, kDelay, 0, true, false},
    {0x62, kDelay, 0, false, false},   {0x63, kScp, 0, true, false},
    {0x64, kScp, 0, true, true},       {0x70, kSs, 0, true, true},
    {0xA0, kMpExt, 0x200, false, false}, {0xA6, kErrlog, 0, false, true},
    {0xA8, kPms, 0xC00, true, true},   {0xC0, kScb, 0, true, false},
    {0xC1, kScb, 0, true, true},       {0xC2, kFlush, 0, true, false},
    {0xE4, kErase, 0, true, false},    {0xE5, kErase, 0, true, true},
    {0xF0, {}, 0, false, true},        {0xF9, kMbb, 0, true, false},
    {0xFA, kInj, 0, true, false},      {0x6E, kClear, 0, true, false},
};

// The reply bytes of a "bmic_hex" answer (" 0xOOOO: HH HH ... " lines).
std::vector<u8> hex_reply(const std::vector<std::string>& lines) {
  std::vector<u8> bytes;
  static const std::regex line_re(" 0x([0-9A-F]{4}): ((?:[0-9A-F]{2} ){1,16})");
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, line_re)) continue;
    const size_t at = std::stoul(m[1].str(), nullptr, 16);
    std::istringstream hex(m[2].str());
    std::string b;
    for (size_t i = at; hex >> b; ++i) {
      if (bytes.size() <= i) bytes.resize(i + 1);
      bytes[i] = static_cast<u8>(std::stoul(b, nullptr, 16));
    }
  }
  return bytes;
}

// The value a "bmic" answer prints for a scalar field ("  name   = 0x.. = n"); -1 when absent.
long long field_value(const std::vector<std::string>& lines, const std::string& name) {
  const std::regex re("  " + name + " +=  ?0x[0-9A-F]+ += ([0-9]+)$");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) return std::stoll(m[1].str());
  }
  return -1;
}

TEST_F(console_machine, the_bmic_console_knows_each_command_buffer_by_its_documented_fields) {
  for (const doc_row& row : kConsoleRows) {
    char op[8];
    std::snprintf(op, sizeof op, "0x%02x", row.opcode);
    SCOPED_TRACE(op);
    if (!row.supported) {
      const std::vector<std::string> out = host_console(std::string("bmic ") + op);
      EXPECT_TRUE(contains(out, std::string("   Unknown bmic command ") + op))
          << (out.size() > 1 ? out[1] : std::string());
      continue;
    }
    // Every documented field takes its last element by name; the stray token after them refuses
    // the line, so nothing is sent.
    std::string line = std::string("bmic ") + op;
    for (const doc_field& f : row.fields) {
      char token[64];
      std::snprintf(token, sizeof token, " %s[%u]=0", f.name, f.count - 1);
      line += token;
    }
    const std::vector<std::string> named = host_console(line + " ~");
    EXPECT_TRUE(contains(named, "   Parameter format is: field_name=value, or "
                                "field.subfield=value, or array[index]=value"));
    EXPECT_FALSE(contains(named, "Unrecognized field name"));
    EXPECT_FALSE(contains(named, "Ambiguous field name abbreviation"));
    EXPECT_FALSE(contains(named, "Index out of bounds"));
    EXPECT_FALSE(contains(named, "   Command=")) << "a refused line sends nothing";
    // One element past the last is refused: the count is exact.
    for (const doc_field& f : row.fields) {
      char token[64];
      std::snprintf(token, sizeof token, "%s[%u]=0", f.name, f.count);
      EXPECT_TRUE(contains(host_console(std::string("bmic ") + op + " " + token),
                           std::string("   Index out of bounds in parameter '").append(token).append("'")))
          << f.name;
    }
    EXPECT_TRUE(contains(host_console(std::string("bmic ") + op + " no_such_field=1"),
                         "   Unrecognized field name, no_such_field=1"));
    if (!row.to_host_only) continue;
    // A reply: the request starts at the row's block, and each scalar field the dump prints is
    // the value at its documented offset and width in the same reply shown in hex.
    const std::vector<std::string> by_field = host_console(std::string("bmic ") + op);
    char head[96];
    std::snprintf(head, sizeof head, "   Command=0x%02X opcode=0x26 U00 block=0x%X count=0x0 ",
                  row.opcode, row.default_block);
    EXPECT_TRUE(contains(by_field, head));
    if (contains(by_field, "FAILED!")) continue;
    const std::vector<u8> reply = hex_reply(host_console(std::string("bmic_hex ") + op));
    for (const doc_field& f : row.fields) {
      if (f.count != 1) continue;
      u64 want = 0;
      for (u32 i = 0; i < f.width; ++i)
        if (f.offset + i < reply.size()) want |= u64{reply[f.offset + i]} << (8 * i);
      EXPECT_EQ(field_value(by_field, f.name), static_cast<long long>(want)) << f.name;
    }
  }
}

// The console runs on the background task and waits there for its request; a request that pauses
// background work (an erase) must count that waiting task as paused instead of waiting for it.
TEST_F(console_machine, a_console_request_that_pauses_background_work_is_answered) {
  const std::vector<std::string> out = host_console("bmic 0xe4");
  EXPECT_TRUE(contains(out, "   Command=0xE4 opcode=0x27 "))
      << (out.size() > 1 ? out[1] : std::string());
}

TEST_F(console_machine, only_the_administrator_reaches_the_console) {
  const u64 mark = klog_last_seq();
  {
    cred_scope user({1000, 1000, false});
    EXPECT_EQ(proc_write(PROC, "calc 20 + 1\n"), -EACCES);
  }
  msleep(BKGND_SETTLE_MS);
  EXPECT_FALSE(klog_contains("^20\\(0x14\\)", mark)) << "the refused line never ran";
  EXPECT_TRUE(has(run("calc 20 + 1"), "20(0x14) + 1(0x1) = 21(0x15)"));
}

TEST_F(console_machine, a_forced_line_runs_in_heartbeat_and_state_changes_refuse) {
  const std::vector<std::string> out = run("!phy check_errors", HEARTBEAT_SETTLE_MS);
  EXPECT_TRUE(has(out, "   Sorry that CLI command is disallowed in lock-up & forced contexts"));
  EXPECT_FALSE(has(out, "Phy errors checked for all devices (see errors above)"));
  // The same command typed without the prefix runs in BKGND.
  EXPECT_TRUE(
      has(run("phy check_errors"), "Phy errors checked for all devices (see errors above)"));
  // A forced read-only command runs and its first word lost the '!'.
  EXPECT_TRUE(has(run("!calc 1 + 1", HEARTBEAT_SETTLE_MS), "1(0x1) + 1(0x1) = 2(0x2)"));
}

TEST_F(console_machine, with_a_lock_up_code_set_state_changes_refuse_and_lines_still_run) {
  EXPECT_TRUE(has(run("set global lockup_code 239"), " lockup_code = 0x000000EF = 239"));
  const std::vector<std::string> out = run("phy check_errors");
  EXPECT_TRUE(has(out, "   Sorry that CLI command is disallowed in lock-up & forced contexts"));
  EXPECT_FALSE(has(out, "Phy errors checked for all devices (see errors above)"));
  EXPECT_TRUE(has(run("set global lockup_code 0"), " lockup_code = 0x00000000 = 0"));
  EXPECT_TRUE(
      has(run("phy check_errors"), "Phy errors checked for all devices (see errors above)"));
}

TEST_F(console_machine, registered_commands_of_every_subsystem_answer_live) {
  // One command of each subsystem that registers some, and a line its answer holds.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"show mem_info", "***** Memory Pool Information *****"},  // runtime
      {"show rom_table", "ROM Layout Offset Table:"},            // runtime, registered at start
      {"hw board info", "Subsystem ID:     0x3A51E7A0"},         // board
      {"local_nvram show_all", "Local NVRAM:"},                  // nvram
      {"cache show_nvram", "Cache NVRAM:"},                      // nvram (cache module record)
      {"ctrlr show_mode", "  Controller Mode: RAID"},            // drive (controller mode)
      {"show report_physical_luns 0", "CISS RPL DATA (ExtFlags=0x0):"},  // host
      {"ris show_header", "RIS is not present"},  // configuration (none here)
      {"set verbose_failure 1", "Verbose drive failure logging ON (1)"},  // configuration
      {"set global scratch0 5", " scratch0 = 0x0000000000000005 = 5"},    // console
      {"uart status", "The uart is not currently muted"},                 // runtime's "uart" row
  };
  for (const auto& [line, want] : cases) EXPECT_TRUE(has(run(line), want)) << line;
  // The PAL's and the phy layer's listings: their first lines name their records.
  auto starts = [](const std::vector<std::string>& lines, const std::string& head) {
    for (const std::string& l : lines)
      if (l.rfind(head, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(starts(run("show palmgr"), "  PALRootPtr"));
  EXPECT_TRUE(starts(run("drive show_drive_params 0"), "  qdepth_limit                     = 0x"));
  EXPECT_TRUE(starts(run("phy show_info"), "ASIC Phy rates : "));
}

}  // namespace
