// 4 KiB random reads and writes at queue depth 1, 8 and 32, twice in one run:
//   raw    the same commands sent straight to the AHCI controller model's four memory drives,
//          register by register, with no firmware in between (a random drive per command);
//   stack  SCSI commands from the host to a 4-drive RAID 0 volume (strip 128) through the whole
//          machine: the SCSI mid-layer, the driver, the firmware's parse, mapper, scheduler and
//          completion, the AHCI layer, the controller model and the same kind of drives.
// Each reports operations per second (items/s) and, as figures that a busy host changes less,
// the process's processor time and thread switches per operation (cpu_us/op, switches/op); the
// end of the run prints the stack's share of the raw figure for every case. The bar: at queue
// depth 32 the stack keeps at least half.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ahci_harness.h"
#include "emu/machine/machine.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

int init_module();
void cleanup_module();

namespace {

using namespace hw;

constexpr unsigned MEMBERS = 4;
constexpr u64 DRIVE_SECTORS = 1ull << 21;  // 1 GiB, sparse in memory
constexpr u32 BLOCKS = 8;                  // 4 KiB
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;     // the configuration area at every drive's end

// Operations per second by (kind, write, depth), for the closing table.
struct figure_key {
  std::string kind;
  bool write;
  unsigned depth;
  bool operator<(const figure_key& o) const {
    return std::tie(kind, write, depth) < std::tie(o.kind, o.write, o.depth);
  }
};
std::map<figure_key, double> figures;

// Times the benchmark's loop itself: items per second of wall time, and the processor time and
// thread switches of the whole process (every thread of the machine) meanwhile.
struct stopwatch {
  static double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double switches_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  }
  // Ends the timing; answers the wall seconds.
  double stop() {
    cpu = cpu_now() - cpu;
    switches = switches_now() - switches;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu = cpu_now();            // after stop: the seconds used
  double switches = switches_now();  // after stop: the switches made
};

void record(benchmark::State& state, const char* kind, bool write, unsigned depth, u64 done,
            const stopwatch& w, double seconds) {
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * BLOCKS * 512));
  if (done > 0) {
    const double n = static_cast<double>(done);
    state.counters["cpu_us/op"] = w.cpu * 1e6 / n;
    state.counters["switches/op"] = w.switches / n;
  }
  if (seconds > 0) figures[{kind, write, depth}] = static_cast<double>(done) / seconds;
}

// ---- raw: the controller model driven register by register ------------------------------------

struct raw_rig {
  raw_rig() {
    emu::ahci_controller_config cfg;
    cfg.hba.ports = MEMBERS;
    h = std::make_unique<ahci_test::harness>(cfg);
    for (unsigned p = 0; p < MEMBERS; ++p) {
      std::string err;
      emu::sata_drive_config c = ahci_test::small_drive(DRIVE_SECTORS);
      // The firmware turns the members' volatile write caches off at start; the raw drives work
      // the same way, so both halves write to the drives' media.
      c.write_cache = false;
      drives.emplace_back(emu::sata_drive_create(c, &err));
      emu::ahci_port_attach(h->hba(), p, emu::sata_drive_device(drives.back().get()));
    }
    h->reset_hba();
    for (unsigned p = 0; p < MEMBERS; ++p) h->start_port(p);
  }
  ~raw_rig() {
    h.reset();
    drives.clear();
  }
  std::vector<emu::sata_drive_ptr> drives;
  std::unique_ptr<ahci_test::harness> h;
};

// Keeps `depth` commands in flight over the four ports: command slot i always uses NCQ tag i, on
// whichever port it was sent to, so no two commands of one port share a tag.
class raw_load {
 public:
  raw_load(ahci_test::harness& h, unsigned depth, bool write, u64 seed)
      : h_(h), depth_(depth), write_(write), rng_(seed), port_of_(depth) {
    for (unsigned t = 0; t < depth_; ++t) send(t);
  }
  u64 step() {
    u64 finished = 0;
    for (;;) {
      u32 busy[MEMBERS];
      for (unsigned p = 0; p < MEMBERS; ++p) busy[p] = h_.pread(p, PORT_SACT);
      for (unsigned t = 0; t < depth_; ++t) {
        if (busy[port_of_[t]] & (1u << t)) continue;
        send(t);
        ++finished;
      }
      if (finished) return finished;
      std::this_thread::yield();
    }
  }
  void drain() {
    for (unsigned p = 0; p < MEMBERS; ++p)
      while (h_.pread(p, PORT_SACT)) std::this_thread::yield();
  }

 private:
  void send(unsigned t) {
    const unsigned p = static_cast<unsigned>(rng_() % MEMBERS);
    const u64 lba = (rng_() % (DRIVE_SECTORS / BLOCKS)) * BLOCKS;
    port_of_[t] = p;
    h_.prepare(p, t, ahci_test::fpdma(write_, lba, BLOCKS, t), {h_.slot_prd(p, t, BLOCKS * 512)});
    h_.issue(p, 1u << t, true);
  }
  ahci_test::harness& h_;
  unsigned depth_;
  bool write_;
  std::mt19937_64 rng_;
  std::vector<unsigned> port_of_;
};

void BM_Raw4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  raw_rig r;
  raw_load load(*r.h, depth, write, 42);
  u64 done = 0;
  stopwatch w;
  for (auto _ : state) done += load.step();
  const double s = w.stop();
  load.drain();
  record(state, "raw", write, depth, done, w, s);
}

// ---- stack: the whole machine ----------------------------------------------------------------

// A RAID 0 unit over drives 0..3 with strip 128 in a configuration record held in memory.
void raid0_record(ris_record* r) {
  std::memset(r->bytes, 0, sizeof r->bytes);
  std::memcpy(r->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u)
    r->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  u8* d = r->bytes + RIS_LOGICAL + LOGICAL_CFG;
  const u64 per_drive = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = 0;
  d[LD_PHYSICAL_DRIVE_COUNT] = MEMBERS;
  d[LD_PRIMARY_DRIVE_COUNT] = MEMBERS;
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = MEMBERS;
  for (u32 m = 0; m < MEMBERS; ++m) d[LD_DRIVE_MAP + m] = static_cast<u8>(m);
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, MEMBERS * STRIP);
  zbytes::put_le64(d + LD_OFFSET_TO_DATA, 0);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, per_drive * MEMBERS);
  d[LD_PAGE_83_DATA] = 0x60;
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = 1;
}

struct stack_rig {
  bool start(std::string* why) {
    emu::machine_desc d;
    d.var_dir = dir;
    std::string err;
    std::vector<std::string> lines = {"board = ahci-6"};
    for (unsigned p = 0; p < MEMBERS; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory");
    for (const std::string& l : lines)
      if (!emu::parse_machine_line(l, &d, &err)) return fail(why, err);
    m = std::make_unique<emu::machine>(std::move(d));
    if (!m->boot(&err)) return fail(why, err);
    if (init_module() != 0) return fail(why, "init_module failed");
    loaded = true;
    for (int i = 0; i < 12000 && !parse_ready_to_accept_cmd.load(); ++i) msleep(10);
    if (!parse_ready_to_accept_cmd.load()) return fail(why, "the firmware never became ready");
    for (int i = 0; i < 3000 && !dev; ++i) {
      for (int n = 0; n < 8 && !dev; ++n)
        if (chrdev_open(("zorva" + std::to_string(n)).c_str(), &dev) != 0) dev = nullptr;
      if (!dev) msleep(10);
    }
    if (!dev) return fail(why, "no character device");
    raid0_record(&config);
    if (!ris_install(&config)) return fail(why, "the configuration record was refused");
    host = nullptr;
    for (unsigned n = 0; n < 8 && !host; ++n) host = scsi_host_lookup(n);
    if (!host) return fail(why, "no SCSI host");
    for (int i = 0; i < 1000 && !scsi_scan_done(host); ++i) msleep(10);
    {
      cred_scope admin(cred{0, 0, true});
      if (chrdev_ioctl(dev, ZORVA_IOCTL_REVALIDVOLS, 0, false) != 0) return fail(why, "rescan failed");
    }
    std::vector<scsi_device*> devs(64);
    const int n = scsi_host_devices(host, devs.data(), static_cast<int>(devs.size()));
    for (int i = 0; i < n && !volume; ++i)
      if (devs[i]->type == 0) volume = devs[i];
    if (!volume) return fail(why, "the volume did not appear");
    scsi_change_queue_depth(volume, 32);
    return true;
  }
  static bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  void stop() {
    if (dev) chrdev_release(dev);
    dev = nullptr;
    if (loaded) cleanup_module();
    loaded = false;
    if (m) m->shutdown();
    m.reset();
    ris_uninstall();
  }
  std::string dir = "bench-raid0-var";
  std::unique_ptr<emu::machine> m;
  bool loaded = false;
  file* dev = nullptr;
  Scsi_Host* host = nullptr;
  scsi_device* volume = nullptr;
  ris_record config{};
};

std::unique_ptr<stack_rig> g_stack;
std::string g_stack_error;

stack_rig* stack() {
  if (!g_stack && g_stack_error.empty()) {
    auto r = std::make_unique<stack_rig>();
    if (r->start(&g_stack_error)) {
      g_stack = std::move(r);
    } else {
      r->stop();
      if (g_stack_error.empty()) g_stack_error = "start failed";
    }
  }
  return g_stack.get();
}

struct stack_load;

// One host command slot: its buffer, kept in flight by resending from its completion.
struct slot {
  stack_load* owner = nullptr;
  u64 seed = 0;
  std::vector<u8> data = std::vector<u8>(BLOCKS * 512, 0x5A);
  scatterlist sg[1];
};

struct stack_load {
  scsi_device* volume = nullptr;
  bool write = false;
  u64 volume_blocks = 0;
  std::atomic<u64> finished{0};
  std::atomic<u64> failed{0};
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> in_flight{0};
  std::vector<slot> slots;
};

void send(slot* sl);

// Runs on the mid-layer's completion thread: counts the command and sends the slot's next one.
void complete_and_resend(scsi_cmnd* c, void* ctx) {
  auto* sl = static_cast<slot*>(ctx);
  stack_load* s = sl->owner;
  if (c->result != 0) s->failed.fetch_add(1);
  scsi_cmd_free(c);
  s->finished.fetch_add(1);
  if (s->stopping.load()) {
    s->in_flight.fetch_sub(1);
    return;
  }
  send(sl);
}

void send(slot* sl) {
  stack_load* s = sl->owner;
  // A per-slot generator: the completion threads need no shared state to pick a block.
  sl->seed = sl->seed * 6364136223846793005ull + 1442695040888963407ull;
  const u64 lba = ((sl->seed >> 17) % (s->volume_blocks / BLOCKS)) * BLOCKS;
  scsi_cmnd* c = scsi_cmd_alloc(s->volume);
  const u8 op = s->write ? 0x2A : 0x28;
  const u8 cdb[10] = {op, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
                      static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, 0, BLOCKS, 0};
  std::memcpy(c->cmnd, cdb, sizeof cdb);
  c->cmd_len = sizeof cdb;
  c->sc_data_direction = s->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  sg_init_table(sl->sg, 1);
  sg_set_buf(&sl->sg[0], sl->data.data(), BLOCKS * 512);
  c->sglist = sl->sg;
  c->sg_count = 1;
  c->request_bufflen = BLOCKS * 512;
  c->timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
  c->allowed = 0;
  if (scsi_submit(c, complete_and_resend, sl) != 0) {
    scsi_cmd_free(c);
    s->failed.fetch_add(1);
    s->in_flight.fetch_sub(1);
  }
}

void BM_Stack4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  stack_rig* r = stack();
  if (!r) {
    state.SkipWithError(g_stack_error.c_str());
    return;
  }
  stack_load load;
  load.volume = r->volume;
  load.write = write;
  load.volume_blocks = zbytes::le64(r->config.bytes + RIS_LOGICAL + LOGICAL_CFG + LD_BLOCKS_ON_VOLUME);
  load.slots.resize(depth);
  load.in_flight = depth;
  for (unsigned i = 0; i < depth; ++i) {
    load.slots[i].owner = &load;
    load.slots[i].seed = 42 + i;
  }
  for (slot& sl : load.slots) send(&sl);
  // The host's side only waits: the commands are resent from their completions, so this thread
  // sleeps through each timed slice instead of taking a processor from the machine.
  const u64 first = load.finished.load();
  stopwatch w;
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = w.stop();
  const u64 seen = load.finished.load() - first;
  load.stopping = true;
  while (load.in_flight.load() != 0) std::this_thread::yield();
  if (load.failed.load() != 0) {
    state.SkipWithError("commands failed");
    return;
  }
  record(state, "stack", write, depth, seen, w, s);
}

void register_benchmarks() {
  for (const char* kind : {"raw", "stack"}) {
    for (int write : {0, 1}) {
      for (int depth : {1, 8, 32}) {
        const std::string name = std::string(kind) + "/4KiB_random_" + (write ? "write" : "read") +
                                 "/qd" + std::to_string(depth);
        auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                               kind[0] == 'r' ? BM_Raw4KiB : BM_Stack4KiB);
        b->Args({write, depth})->UseRealTime();
      }
    }
  }
}

void print_ratios() {
  std::printf("\nfull stack / raw, 4 KiB random, 4-drive RAID 0 vs the same 4 drives:\n");
  std::printf("%-6s %4s %14s %14s %7s\n", "op", "qd", "raw IOPS", "stack IOPS", "ratio");
  for (bool write : {false, true}) {
    for (unsigned depth : {1u, 8u, 32u}) {
      const auto raw = figures.find({"raw", write, depth});
      const auto full = figures.find({"stack", write, depth});
      if (raw == figures.end() || full == figures.end() || raw->second <= 0) continue;
      const double ratio = full->second / raw->second;
      std::printf("%-6s %4u %14.0f %14.0f %6.2fx%s\n", write ? "write" : "read", depth, raw->second,
                  full->second, ratio, depth == 32 ? (ratio >= 0.5 ? "  (bar 0.5x: met)" : "  (bar 0.5x: NOT met)") : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_stack) g_stack->stop();
  g_stack.reset();
  print_ratios();
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
