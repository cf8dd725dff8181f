// The diagnostic pass-through on a booted test board with backed cache memory: lists of tests
// queued by the host, run by the background task and their result records fetched; the codes
// that answer at once; and the cache memory left as the write cache had it. Result records are
// decoded by the test's own decoder from their published layout and held against the records
// the test expects from the rules of each test.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine/backed_cache.h"
#include "firmware/cache/cache_state.h"
#include "firmware/diag/diag_tests.h"
#include "firmware/diag/unit_test.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_init.h"
#include "firmware/runtime/rtos.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "ris_fixture.h"
#include "served_machine.h"
#include "write_cache_host.h"

namespace {

constexpr u8 BMIC_READ = 0x26, BMIC_WRITE = 0x27, DIAGS = 0x42;
constexpr u16 SUPPORTED = 0xD0, QUEUE = 0xD1, RESULTS = 0xD3, VERSION = 0xD7, BRIDGE = 0xD8,
              NOTHING = 0xD9, ECC = 0xEA, I2C = 0xD4, COUNTERS = 0xEB, DEVICE_API = 0x80;
constexpr u32 RECORD = 36, TABLE = 16;
constexpr u8 FILL = 0xEE;  // host bytes the controller did not write keep it

struct entry {
  u8 test;
  u16 subtest;
  u32 iterations;
};
struct result {
  u8 test, error;
  u16 subtest;
  u32 detail1, detail2;
  bool operator==(const result&) const = default;
};
std::ostream& operator<<(std::ostream& o, const result& r) {
  return o << "{" << +r.test << ", " << +r.error << ", 0x" << std::hex << r.subtest << std::dec
           << "}";
}

std::vector<u8> list_of(const std::vector<entry>& es) {
  std::vector<u8> b;
  for (const entry& e : es) {
    const u8 bytes[8] = {e.test,
                         0,
                         static_cast<u8>(e.subtest),
                         static_cast<u8>(e.subtest >> 8),
                         static_cast<u8>(e.iterations),
                         static_cast<u8>(e.iterations >> 8),
                         static_cast<u8>(e.iterations >> 16),
                         static_cast<u8>(e.iterations >> 24)};
    b.insert(b.end(), bytes, bytes + 8);
  }
  return b;
}

u32 le32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                          static_cast<u32>(b[at + 3]) << 24);
}

// The records in a results reply: the host's buffer past the records comes back zeroed, and no
// record is all zero (a test ID of 0 is an invalid test, error 255).
std::vector<result> decode_results(const std::vector<u8>& b) {
  std::vector<result> out;
  for (size_t at = 0; at + RECORD <= b.size(); at += RECORD) {
    if (std::all_of(b.begin() + at, b.begin() + at + RECORD, [](u8 c) { return c == 0; })) break;
    out.push_back({b[at], b[at + 1], static_cast<u16>(b[at + 2] | b[at + 3] << 8), le32(b, at + 4),
                   le32(b, at + 8)});
  }
  return out;
}

bool write_back_on() {
  mrv_guard g;
  return wcache.enabled != 0;
}

class diag_board : public ztest::served_machine_test {
 protected:
  void SetUp() override {
    ztest::served_machine_test::SetUp();
    boot_and_serve({"cache = backed 512", "backup_power = charged",
                    "drive = 0:0 size=1G wc=off image=" + image(0)},
                   "DIAG_ECHO");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 60 * HZ))
        << "the cache laid itself out";
  }

  ztest::passthru_answer diag(u16 code, u8 parameter, std::vector<u8> data, bool to_host,
                              u16 word2 = 0, u16 word4 = 0) {
    const std::vector<u8> cdb = {to_host ? BMIC_READ : BMIC_WRITE,
                                 0,
                                 static_cast<u8>(word2),
                                 static_cast<u8>(word2 >> 8),
                                 static_cast<u8>(word4),
                                 static_cast<u8>(word4 >> 8),
                                 DIAGS,
                                 static_cast<u8>(code >> 8),
                                 static_cast<u8>(code),
                                 parameter};
    return ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                           std::move(data), 600);
  }
  // Queues a list (the announced count given apart, for lists the buffer does not hold) and
  // answers the command status once the background task has run it.
  u16 queue(const std::vector<entry>& es, int announced = -1) {
    return diag(QUEUE, static_cast<u8>(announced < 0 ? es.size() : static_cast<u32>(announced)),
                list_of(es), false)
        .command_status;
  }
  std::vector<result> fetch(u32 records = TABLE) {
    const ztest::passthru_answer a = diag(RESULTS, 0, std::vector<u8>(records * RECORD, FILL), true);
    EXPECT_TRUE(a.command_status == CISS_CMD_SUCCESS || a.command_status == CISS_CMD_DATA_UNDERRUN)
        << a.command_status;
    return decode_results(a.data);
  }
  std::vector<std::string> lines_since(u64 mark) const {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& re) {
    const std::regex rx(re);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return std::regex_search(l, rx); });
  }
};

TEST_F(diag_board, a_queued_memory_list_runs_each_subtest_and_the_results_are_fetched_once) {
  const u64 mark = klog_last_seq();
  ASSERT_EQ(queue({{1, 0x0007, 1}}), CISS_CMD_SUCCESS);
  const std::vector<result> want = {{1, 0, 1, 0, 0}, {1, 0, 2, 0, 0}, {1, 0, 4, 0, 0}};
  EXPECT_EQ(fetch(), want);
  const std::vector<std::string> log = lines_since(mark);
  EXPECT_TRUE(has(log, "^MEMORY TEST <TestID=0x01 SubTestID=0x0007 Iter=1>$"));
  EXPECT_TRUE(has(log, "^Moving Inversion Normal Test$"));
  EXPECT_TRUE(has(log, "^Moving Inversion Turbo Test$"));
  EXPECT_TRUE(has(log, "^returning 3 results$"));
  EXPECT_TRUE(has(log, "^Test ID=0x01, Subtest ID=0x0004, Error Code=No Error$"));
  // Fetching cleared them.
  const u64 again = klog_last_seq();
  EXPECT_TRUE(fetch().empty());
  EXPECT_TRUE(has(lines_since(again), "^returning 0 results$"));

  // The ECC-count subtest, an invalid bit alone, and a list of none.
  ASSERT_EQ(queue({{1, 0x0100, 1}, {1, 0x0008, 1}}), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{1, 0, 0x100, 0, 0}, {1, 255, 8, 0, 0}}));
  ASSERT_EQ(queue({}), CISS_CMD_SUCCESS);
  EXPECT_TRUE(fetch().empty());
}

TEST_F(diag_board, an_unknown_test_id_ends_its_list_and_refuses_the_command) {
  const u64 mark = klog_last_seq();
  EXPECT_EQ(queue({{1, 0x0001, 1}, {7, 0, 1}, {2, 0x0020, 1}}), CISS_CMD_INVALID);
  EXPECT_EQ(fetch(), (std::vector<result>{{1, 0, 1, 0, 0}, {7, 255, 7, 0, 0}}));
  const std::vector<std::string> log = lines_since(mark);
  EXPECT_TRUE(has(log, "^Invalid TestID given by application$"));
  EXPECT_FALSE(has(log, "CACHE TEST")) << "the entries after it never run";
}

TEST_F(diag_board, lists_and_results_stay_inside_the_buffers_and_the_table) {
  // Three entries announced, one in the buffer: only the one runs.
  ASSERT_EQ(queue({{1, 0x0100, 1}}, 3), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{1, 0, 0x100, 0, 0}}));
  // Two entries in the buffer, one announced: only the first runs.
  ASSERT_EQ(queue({{1, 0x0100, 1}, {1, 0x0008, 1}}, 1), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch().size(), 1u);

  // Seventeen outcomes before the host reads: the table keeps the first sixteen.
  std::vector<entry> many(16, {1, 0x0100, 1});
  many.push_back({1, 0x0008, 1});
  ASSERT_EQ(queue(many), CISS_CMD_SUCCESS);
  std::vector<result> got = fetch(TABLE + 1);
  ASSERT_EQ(got.size(), TABLE);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(),
                          [](const result& r) { return r == result{1, 0, 0x100, 0, 0}; }));

  // A results buffer shorter than the records: only what fits is written, and the table is
  // still cleared.
  ASSERT_EQ(queue({{1, 0x0100, 1}, {1, 0x0100, 1}}), CISS_CMD_SUCCESS);
  const ztest::passthru_answer a = diag(RESULTS, 0, std::vector<u8>(RECORD + 4, FILL), true);
  ASSERT_EQ(a.data.size(), RECORD + 4);
  EXPECT_EQ(a.data[0], 1);
  EXPECT_EQ(a.data[RECORD], 1) << "the second record's first bytes";
  EXPECT_TRUE(fetch().empty());
}

TEST_F(diag_board, the_codes_that_answer_at_once) {
  struct row {
    const char* what;
    u16 code;
    u8 parameter;
    u32 length;
    u16 word2;
    u16 status;
    std::vector<u8> head;  // the first reply bytes expected
    const char* line;      // a console line expected (empty: none asked)
  };
  const std::vector<row> rows = {
      {"version", VERSION, 0, 4, 0, CISS_CMD_SUCCESS, {5}, "^EMBEDDED DIAG VERSION "},
      {"nothing", NOTHING, 0, 0, 0, CISS_CMD_SUCCESS, {}, ""},
      {"corrected ECC count", ECC, 0, 4, 0, CISS_CMD_SUCCESS, {0, 0, 0, 0},
       "^Number of corrected ecc messages = 0$"},
      {"corrected ECC reset", ECC, 1, 4, 0, CISS_CMD_SUCCESS, {},
       "^Resetting number of corrected ecc messages$"},
      {"undefined ECC sub-function", ECC, 2, 4, 0, CISS_CMD_INVALID, {}, ""},
      {"message counters", COUNTERS, 0, 3, 0, CISS_CMD_SUCCESS, {}, ""},
      {"bridge information", BRIDGE, 0, 36, 0, CISS_CMD_SUCCESS, {}, ""},
      {"undefined code", 0x99, 0, 4, 0, CISS_CMD_INVALID, {}, "^INVALID DIAGS CODE: 0x99$"},
      {"device interface revision", DEVICE_API, 0xFF, 2, 0, CISS_CMD_SUCCESS, {2, 0}, ""},
      {"device past the table", DEVICE_API, 0x01, 60, 40, CISS_CMD_INVALID, {},
       "^BAD device number$"},
      {"first present device", DEVICE_API, 0x00, 2, 0xFFFF, CISS_CMD_SUCCESS, {0, 0}, ""},
      // Board I2C devices: handle 3 is the 256-byte cache NVRAM.
      {"I2C read inside the device", I2C, 3, 16, 0, CISS_CMD_SUCCESS, {}, ""},
      {"I2C read past the device's end", I2C, 3, 10, 250, CISS_CMD_INVALID, {}, ""},
      {"I2C read of no device", I2C, 99, 4, 0, CISS_CMD_INVALID, {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const u64 mark = klog_last_seq();
    const ztest::passthru_answer a =
        diag(r.code, r.parameter, std::vector<u8>(r.length, FILL), r.length != 0, r.word2, 0x00FF);
    if (r.code == I2C && r.status == CISS_CMD_TARGET_STATUS) {
      EXPECT_EQ(a.key(), 0x0E);
      EXPECT_EQ(a.asc(), 0x40);
    }
    if (r.code == BRIDGE) {
      EXPECT_EQ(a.data.at(1), 0) << "the capability's next pointer";
    }
    EXPECT_EQ(a.command_status, r.status);
    for (size_t i = 0; i < r.head.size() && i < a.data.size(); ++i) EXPECT_EQ(a.data[i], r.head[i]) << i;
    const std::vector<std::string> log = lines_since(mark);
    if (*r.line) {
      EXPECT_TRUE(has(log, r.line));
    }
    if (r.code == ECC && r.parameter == 2) {
      EXPECT_FALSE(has(log, "INVALID DIAGS CODE"));
    }
  }

  // The supported tests: the cache masks, and the retention test announced with backed memory.
  const ztest::passthru_answer s = diag(SUPPORTED, 0, std::vector<u8>(64, FILL), true);
  ASSERT_EQ(s.command_status, CISS_CMD_SUCCESS);
  auto mask = [&](u32 id) { return static_cast<u16>(s.data[2 * id] | s.data[2 * id + 1] << 8); };
  EXPECT_EQ(mask(2), 0x03E0);
  EXPECT_EQ(mask(3), 0x0003);
  EXPECT_EQ(mask(8), 0x0006);
  EXPECT_EQ(mask(12), 0x001F);
  EXPECT_EQ(mask(15), 0x0051);
  EXPECT_EQ(mask(1), 0);
  EXPECT_EQ(mask(5), 0);
}

TEST_F(diag_board, the_lfsr_tests_fail_with_55_and_an_invalid_cache_subtest_with_255) {
  const u64 mark = klog_last_seq();
  ASSERT_EQ(queue({{2, 0x0020, 1}, {2, 0x0060, 1}, {3, 0x0002, 1}, {3, 0x0003, 1}}),
            CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{
                         {2, 55, 0x20, 0, 0}, {2, 255, 0x60, 0, 0}, {3, 55, 2, 0, 0}, {3, 255, 3, 0, 0}}));
  const std::vector<std::string> log = lines_since(mark);
  EXPECT_TRUE(has(log, "^LFSR Test Failed:  error code = 0x37$"));
  EXPECT_TRUE(has(log, "^Invalid Cache Test $"));
  EXPECT_TRUE(has(log, "^verify_data_retention: init HAL_API_DMA_LFSRFill failed$"));
  EXPECT_TRUE(has(log, "^Data Verify Test Failed:  error code = 0x37$"));
  EXPECT_TRUE(has(log, "^Invalid Cache Test: 0x0003$"));
}

// The cache test overwrites the whole backed memory. While caching runs it is refused without a
// record; once caching has stopped with nothing held it runs, and the write cache gets its
// configuration area back as it was and an empty line-status area.
TEST_F(diag_board, a_cache_test_runs_only_while_caching_is_stopped_and_empty) {
  u8* meta = reinterpret_cast<u8*>(cache_meta_start);
  ASSERT_NE(meta, nullptr);
  // Caching runs: a configuration, and the host's set-cache-configuration on it.
  const auto rec = ztest::raid0_record(0x5EC0CAC4);
  ASSERT_TRUE(ris_install(rec.get()));
  ASSERT_EQ(ztest::host_set_write_cache(dev_), 0) << "set cache configuration";
  ASSERT_TRUE(ztest::wait_for([] { return write_back_on(); }, 30 * HZ));
  std::vector<u8> config(meta, meta + CACHE_CONFIG_AREA_BYTES);
  // A configuration area that is not all zeros, so that its return is seen.
  for (size_t i = 0; i < config.size(); i += 97) config[i] = static_cast<u8>(i / 97 + 1);
  {
    mrv_guard g;
    std::memcpy(meta, config.data(), config.size());
  }
  u64 mark = klog_last_seq();
  EXPECT_EQ(queue({{2, 0x0040, 1}}), CISS_CMD_INVALID);
  EXPECT_TRUE(fetch().empty()) << "a refused test records nothing";
  EXPECT_TRUE(has(lines_since(mark), "^Cache Test refused: the write cache is using the cache memory$"));
  EXPECT_FALSE(has(lines_since(mark), "^Cache Pattern Fill Test$"));
  EXPECT_EQ(std::memcmp(meta, config.data(), config.size()), 0) << "nothing was touched";

  // The host turns caching off; the configuration area is planted again over what that wrote.
  ASSERT_EQ(ztest::host_set_write_cache(dev_, {.disable = 1}), 0) << "cache disable";
  ASSERT_TRUE(ztest::wait_for([] { return !write_back_on(); }, 30 * HZ));
  {
    mrv_guard g;
    std::memcpy(meta, config.data(), config.size());
  }
  mark = klog_last_seq();
  ASSERT_EQ(queue({{2, 0x0040, 1}}), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{2, 0, 0x40, 0, 0}}));
  EXPECT_TRUE(has(lines_since(mark), "^Pattern Fill Passed$"));
  EXPECT_EQ(std::memcmp(meta, config.data(), config.size()), 0) << "the configuration area came back";
  const u8* status_area = meta + CACHE_CONFIG_AREA_BYTES;
  EXPECT_TRUE(std::all_of(status_area, status_area + 64 * 1024, [](u8 c) { return c == 0; }))
      << "the line-status area describes nothing";
  // The test did write the memory: a line far from the metadata holds the fill pattern of the
  // memory's data width (the first 8 bytes, then the next 8).
  u64 want[2];
  switch (cache_module_data_width()) {
    case 64: want[0] = 0x5555555555555555ull, want[1] = 0xAAAAAAAAAAAAAAAAull; break;
    case 16: want[0] = want[1] = 0x5555AAAA5555AAAAull; break;
    case 8: want[0] = want[1] = 0x55AA55AA55AA55AAull; break;
    default: want[0] = want[1] = 0x55555555AAAAAAAAull; break;
  }
  u64 w[2];
  std::memcpy(w, meta + (256u << 20), sizeof w);
  EXPECT_EQ(w[0], want[0]) << std::hex << w[0];
  EXPECT_EQ(w[1], want[1]) << std::hex << w[1];
  EXPECT_EQ(wcache.bkgnd_using_cache_ram, 0) << "the memory went back to the cache";
}

// This board's backup power is a charged super-cap, so the host's fill is taken: it fails at its
// first LFSR fill with 55 and stays armed with the memory until the host's verify cleans up.
TEST_F(diag_board, a_retention_fill_from_the_host_is_taken_on_a_charged_source) {
  ASSERT_EQ(queue({{3, 0x0001, 1}}), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{3, 55, 1, 0, 0}}));
  EXPECT_TRUE(diag_data_retention_testing());
  ASSERT_EQ(queue({{3, 0x0002, 1}}), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{3, 55, 2, 0, 0}}));
  EXPECT_FALSE(diag_data_retention_testing());
  EXPECT_EQ(wcache.bkgnd_using_cache_ram, 0) << "the memory went back to the cache";
}

// The fill itself, called as the queue runs it: it zero-fills the memory, writes chunk 0's
// header, fails at its first LFSR fill with 55 and stays armed with the memory; the host's verify
// fails with 55 too and cleans up, and the write cache gets its configuration area back.
TEST_F(diag_board, the_retention_fill_fails_with_55_and_stays_armed_until_the_verify) {
  u8* meta = reinterpret_cast<u8*>(cache_meta_start);
  ASSERT_NE(meta, nullptr);
  std::vector<u8> config(CACHE_CONFIG_AREA_BYTES, 0);
  for (size_t i = 0; i < config.size(); i += 61) config[i] = static_cast<u8>(0xC0 | (i & 0x3F));
  {
    mrv_guard g;
    std::memcpy(meta, config.data(), config.size());
  }
  const u64 mark = klog_last_seq();
  diag_execute_data_retention_test(1);
  EXPECT_EQ(fetch(), (std::vector<result>{{3, 55, 1, 0, 0}}));
  const std::vector<std::string> log = lines_since(mark);
  EXPECT_TRUE(has(log, "^Data Retention Fill Test$"));
  EXPECT_TRUE(has(log, "^data_retention_data_write: HAL_API_DMA_LFSRFill failed at offset "
                       "0x00000000_80000000$"));
  EXPECT_FALSE(has(log, "^Data Fill Test Passed$"));
  EXPECT_TRUE(diag_data_retention_testing());
  EXPECT_EQ(wcache.bkgnd_using_cache_ram, 1) << "the memory stays with the test";
  // Chunk 0 as the rules lay it out: 256 zero bytes, the address of byte 256 and its bytes
  // reversed, and (the LFSR fill having failed) zeros after.
  const u64 at = 0x80000000ull + 256;
  std::vector<u8> want(CACHE_CONFIG_AREA_BYTES, 0);
  for (int i = 0; i < 8; ++i) {
    want[256 + i] = static_cast<u8>(at >> (8 * i));
    want[264 + i] = static_cast<u8>(at >> (8 * (7 - i)));
  }
  EXPECT_EQ(std::vector<u8>(meta, meta + want.size()), want);

  const u64 verify = klog_last_seq();
  ASSERT_EQ(queue({{3, 0x0002, 1}}), CISS_CMD_SUCCESS);
  EXPECT_EQ(fetch(), (std::vector<result>{{3, 55, 2, 0, 0}}));
  EXPECT_TRUE(has(lines_since(verify), "^Data Verify Test Failed:  error code = 0x37$"));
  EXPECT_FALSE(diag_data_retention_testing());
  EXPECT_EQ(wcache.bkgnd_using_cache_ram, 0);
  EXPECT_EQ(std::vector<u8>(meta, meta + config.size()), config)
      << "the configuration area came back";
}

}  // namespace

namespace {

int test_zero(void*) { return 0; }
int test_one(void*) { return 1; }

}  // namespace

TEST_F(diag_board, unit_tests_are_kept_in_descending_order_of_names_without_regard_to_case) {
  const u64 mark = klog_last_seq();
  struct reg {
    unit_test_function function;
    u32 category;
    const char* name;
    int answer;
  };
  const std::vector<reg> regs = {
      {test_zero, 1, "ut_beta", 0},   {test_zero, 1, "Alpha", 0},   {test_one, 1, "gamma", 0},
      {test_one, 1, "ut_Delta", 0},   {test_one, 1, "ALPHA", -1},   {test_zero, 4, "far", -1},
      {nullptr, 1, "nothing", -1},    {test_zero, 2, "ut_alpha", 0}, {test_zero, 1, "UT_eps", 0},
  };
  for (const reg& r : regs)
    EXPECT_EQ(unit_test_register(r.function, r.category, r.name), r.answer) << r.name;
  std::vector<std::string> names;
  for (const unit_test_tracker* t = unit_test_first(1); t; t = t->next) {
    names.push_back(t->name);
    EXPECT_EQ(t->category, 1u);
  }
  // Descending, case-blind; only a lower-case "ut_" is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"UT_eps", "gamma", "Delta", "beta", "Alpha"}));
  ASSERT_NE(unit_test_first(2), nullptr);
  EXPECT_STREQ(unit_test_first(2)->name, "alpha");
  EXPECT_EQ(unit_test_first(0), nullptr);
  EXPECT_EQ(unit_test_first(4), nullptr);
  const std::vector<std::string> log = lines_since(mark);
  EXPECT_TRUE(has(log, "^Duplicate unit test detected: \\(0x[0-9A-F]+, 0x1, Alpha\\) "
                       "\\(0x[0-9A-F]+, 0x1, ALPHA\\)$"));
  EXPECT_TRUE(has(log, "^Registering unit test far in an invalid category 0x4$"));
  EXPECT_TRUE(has(log, "^No function pointer provided for unit test nothing$"));

  // The runner: setup's failure stops it; else run's answer, and teardown with setup's argument.
  static std::vector<std::string> calls;
  calls.clear();
  const unit_test ok{[](void* a) { calls.push_back("setup " + std::string(static_cast<char*>(a)));
                                   return 0; },
                     [](void* a) { calls.push_back("run " + std::string(static_cast<char*>(a)));
                                   return 7; },
                     [](void* a) { calls.push_back("down " + std::string(static_cast<char*>(a))); }};
  char s[] = "S", r[] = "R";
  EXPECT_EQ(unit_test_setup_run_teardown(ok, s, r), 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"setup S", "run R", "down S"}));
  calls.clear();
  const unit_test bad{[](void*) { calls.push_back("setup"); return 1; }, ok.run, ok.teardown};
  EXPECT_EQ(unit_test_setup_run_teardown(bad, s, r), -1);
  EXPECT_EQ(calls, (std::vector<std::string>{"setup"}));
}

namespace {

// The marker an armed retention test leaves at the head of the cache memory (59 bytes).
constexpr char RETENTION_MARKER[] = "Disable normal mode startup for cache power-cycling testing";

}  // namespace

TEST_F(diag_board, an_armed_retention_test_counts_five_restarts_then_validates_and_ends) {
  // The cache NVRAM, which counts the restarts, is kept across them.
  const std::vector<std::string> lines = {"cache = backed 512", "backup_power = charged",
                                          "i2c.persist = yes",
                                          "drive = 0:0 size=1G wc=off image=" + image(0)};
  const std::string memory = dir_.path() + std::string("/") + emu::BACKED_CACHE_FILE;
  stop();
  {
    // The marker planted in the memory file while the server is off.
    std::fstream f(memory, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << memory;
    f.write(RETENTION_MARKER, sizeof RETENTION_MARKER - 1);
  }
  for (u32 start = 1; start <= 5; ++start) {
    SCOPED_TRACE(start);
    const u64 mark = klog_last_seq();
    boot_and_serve(lines, "DIAG_ECHO");
    if (HasFatalFailure()) return;
    const std::vector<std::string> log = lines_since(mark);
    if (start < 5) {
      EXPECT_TRUE(has(log, "^DIAGS: Data retention testing, reboot " + std::to_string(start) +
                               " \\(Max=5\\)$"));
      EXPECT_TRUE(diag_data_retention_testing());
      EXPECT_FALSE(diag_data_retention_discarded());
    } else {
      EXPECT_FALSE(has(log, "Data retention testing, reboot"));
      EXPECT_TRUE(has(log, "^DIAGS: Maximum reboots of 5 with data retention testing reached$"));
      // This controller's copy engine has no LFSR fill: the pattern cannot be rebuilt.
      EXPECT_TRUE(has(log, "^verify_data_retention: init HAL_API_DMA_LFSRFill failed$"));
      EXPECT_TRUE(has(log, "^DIAGS: Validating retention data \\.\\.\\.(FAIL)?$"));
      EXPECT_TRUE(has(log, "FAIL$"));
      EXPECT_FALSE(has(log, "PASS$"));
      EXPECT_TRUE(has(log, "^Diags: Performing cleanup for test$"));
      EXPECT_FALSE(diag_data_retention_testing());
      EXPECT_TRUE(diag_data_retention_discarded());
      const u8* head = reinterpret_cast<const u8*>(cache_meta_start);
      ASSERT_NE(head, nullptr);
      EXPECT_NE(std::memcmp(head, RETENTION_MARKER, sizeof RETENTION_MARKER - 1), 0)
          << "the marker is gone";
      // The failed validation marked a backup hardware error: a new fill is refused with 13.
      diag_execute_data_retention_test(1);
      EXPECT_EQ(fetch(), (std::vector<result>{{3, 13, 1, 0, 0}}));
    }
    stop();
  }
  // The next start finds no test.
  const u64 mark = klog_last_seq();
  boot_and_serve(lines, "DIAG_ECHO");
  if (HasFatalFailure()) return;
  EXPECT_FALSE(has(lines_since(mark), "DIAGS: "));
  EXPECT_FALSE(diag_data_retention_testing());
}
