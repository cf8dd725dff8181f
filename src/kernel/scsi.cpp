// The SCSI mid-layer: hosts, devices, dispatch, completion, time-outs and error handling.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core.h"
#include "hw/scsi_cdb.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/procfs.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

const char* const scsi_device_types[MAX_SCSI_DEVICE_CODE] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
    "RAID             ", "Enclosure        ", "Direct-Access-RBC",
};

const char* scsi_device_type_name(unsigned type) {
  return type < MAX_SCSI_DEVICE_CODE ? scsi_device_types[type] : "Unknown";
}

namespace {

enum class cmd_state { idle, pending, inflight, done_queued, timed_out, finished };

struct host_mid;

struct kcmd {
  scsi_cmnd c{};
  cmd_state state = cmd_state::idle;
  u64 deadline = 0;  // jiffies
  void (*complete)(scsi_cmnd*, void*) = nullptr;
  void* ctx = nullptr;
  bool late_done = false;  // the driver completed it after it timed out
  bool held = false;       // a caller has it (between scsi_cmd_alloc and scsi_cmd_free)
  host_mid* h = nullptr;
};

struct dev_mid {
  int refs = 1;  // the host's list holds one
  int inflight = 0;
  bool removed = false;
  bool listed = false;
};

struct host_mid {
  Scsi_Host* host = nullptr;
  std::mutex m;
  std::deque<kcmd*> pending;
  std::deque<kcmd*> done_q;
  std::vector<kcmd*> inflight;
  std::vector<kcmd*> failed;
  std::vector<kcmd*> free_cmds;  // kept until the host goes: a late done never touches freed memory
  std::vector<kcmd*> all_cmds;
  // The host's own reference and one per command a caller holds: a caller woken by a command that
  // removing the host ended may still read and free it after the driver put the host.
  int refs = 1;
  std::vector<scsi_device*> devices;  // in (channel, id, lun) order
  int busy = 0;                       // handed to the driver, failed ones included
  bool dispatching = false;           // a thread is in dispatch_some (one at a time, in order)
  // Completions and dispatching queued at an interrupt's exit (irq_exit_pass), and the passes
  // queued or running; the host is not taken down before they have ended.
  bool exit_pass_queued = false;
  int exit_passes = 0;
  // The jiffy the dispatcher sleeps until for the next time-out (when `dispatcher_timed`; else
  // until woken), and whether it must look again at its wait: a command dispatched elsewhere has
  // an earlier deadline, or the driver asked for a retry on the next tick.
  u64 dispatcher_wakes_at = 0;
  bool dispatcher_timed = false;
  bool deadline_earlier = false;
  bool eh_scheduled = false;
  bool stopping = false;
  bool added = false;
  bool removed = false;
  bool scan_done = true;
  bool reclaiming = false;  // the module is gone: driver routines are not called
  u64 blocked_until = 0;    // jiffies: the driver asked to requeue
  kthread* dispatcher = nullptr;
  kthread* eh = nullptr;
  kthread* scan = nullptr;
  wait_queue_head wq{};  // dispatcher
  wait_queue_head eh_wq{};
  wait_queue_head idle{};  // commands finishing, scan ending
  kmodule* owner = nullptr;
  std::vector<u8> hostdata;
  unsigned poll_irq = 0;
  int (*poll_handler)(int, void*) = nullptr;
  void* poll_cookie = nullptr;
  bool proc_made = false;
};

struct scsi_state {
  std::mutex m;
  std::map<unsigned, host_mid*> hosts;
  unsigned next_host_no = 0;
  std::map<std::string, std::pair<int, proc_dir_entry*>>
      proc_dirs;  // /proc/scsi/<proc_name>: users, entry
  const scsi_upper_driver* upper = nullptr;
  int upper_calls = 0;  // attach and detach calls in progress
  wait_queue_head upper_idle{};
};

scsi_state& S() {
  static auto* s = new scsi_state;
  return *s;
}

host_mid* mid(Scsi_Host* h) { return static_cast<host_mid*>(h->mid_); }
dev_mid* mid(scsi_device* d) { return static_cast<dev_mid*>(d->mid_); }
kcmd* kc(scsi_cmnd* c) { return static_cast<kcmd*>(c->mid_); }

// Calls the upper driver's attach or detach, if one is registered; unregistering waits for the
// calls in progress.
void call_upper(scsi_device* d, bool attach) {
  const scsi_upper_driver* u;
  {
    std::lock_guard<std::mutex> g(S().m);
    u = S().upper;
    if (!u) return;
    ++S().upper_calls;
  }
  if (attach && u->attach) u->attach(d);
  if (!attach && u->detach) u->detach(d);
  {
    std::lock_guard<std::mutex> g(S().m);
    --S().upper_calls;
  }
  wake_up(&S().upper_idle);
}

const char* proc_dir_name(const Scsi_Host* host) {
  return host->hostt->proc_name ? host->hostt->proc_name : host->hostt->name;
}

void irq_exit_pass(void* arg);
void put_host_mid(host_mid* h);

// Called from an interrupt handler (the driver's done routine, or a completion callback that
// sends the next command), the host's completions and dispatching run on the interrupt thread
// once its handlers have returned, as a kernel completes commands in the soft interrupt after
// the hard one: no thread switch to the dispatcher and back. Answers false elsewhere (the
// dispatcher then does the work); under the host lock.
bool queue_exit_pass_locked(host_mid* h) {
  if (h->exit_pass_queued) return true;
  if (h->reclaiming || h->stopping || !kcore::defer_to_irq_exit(irq_exit_pass, h)) return false;
  h->exit_pass_queued = true;
  ++h->exit_passes;
  ++h->refs;  // the pass still wakes the host's waiters after the last of them may stop waiting
  return true;
}

// The driver's done routine.
void mid_done(scsi_cmnd* c) {
  kcmd* k = c ? kc(c) : nullptr;
  if (!k || !k->h) return;
  host_mid* h = k->h;
  bool handler_waits = false;
  bool on_exit = false;
  {
    std::lock_guard<std::mutex> g(h->m);
    // Only a scheduled error handler waits for completions; waking it for every command would
    // cost a thread switch per command for nothing.
    handler_waits = h->eh_scheduled;
    if (k->state == cmd_state::inflight) {
      k->state = cmd_state::done_queued;
      h->done_q.push_back(k);
      on_exit = queue_exit_pass_locked(h);
    } else if (k->state == cmd_state::timed_out) {
      k->late_done = true;
    } else {
      printk(KERN_WARNING "scsi host%u: done for command %p that is not in flight, ignored\n",
             h->host->host_no, static_cast<void*>(c));
      return;
    }
  }
  if (!on_exit) wake_up(&h->wq);
  if (handler_waits) wake_up(&h->eh_wq);
}

// Takes a command off the in-flight books; under the host lock.
void unbook_locked(host_mid* h, kcmd* k) {
  std::erase(h->inflight, k);
  std::erase(h->failed, k);
  --h->busy;
  --mid(k->c.device)->inflight;
}

// Takes the completed commands off the done queue and out of the host's books, to be finished
// outside the lock.
std::deque<kcmd*> take_done_locked(host_mid* h) {
  std::deque<kcmd*> done;
  done.swap(h->done_q);
  for (kcmd* k : done) unbook_locked(h, k);
  return done;
}

void finish(host_mid* h, kcmd* k) {
  {
    std::lock_guard<std::mutex> g(h->m);
    k->state = cmd_state::finished;
  }
  if (k->complete) k->complete(&k->c, k->ctx);
  wake_up(&h->idle);
}

bool may_dispatch_locked(host_mid* h) {
  return !h->eh_scheduled && !h->pending.empty() && h->busy < std::max(1, h->host->can_queue) &&
         !time_before(jiffies_get(), h->blocked_until);
}

// The first pending command whose device has room; under the host lock.
std::deque<kcmd*>::iterator next_dispatchable_locked(host_mid* h) {
  for (auto it = h->pending.begin(); it != h->pending.end(); ++it) {
    scsi_device* d = (*it)->c.device;
    if (mid(d)->inflight < std::max(1, d->queue_depth)) return it;
  }
  return h->pending.end();
}

// Sends pending commands to the driver while there is room. One thread at a time does it (the
// dispatcher, or an interrupt thread on its way out), so commands reach queuecommand in order and
// one at a time; a thread that finds another at it leaves the new commands to it.
void dispatch_some(host_mid* h) {
  {
    std::lock_guard<std::mutex> g(h->m);
    if (h->dispatching) return;
    h->dispatching = true;
  }
  bool wake_dispatcher = false;
  for (;;) {
    kcmd* k = nullptr;
    {
      std::lock_guard<std::mutex> g(h->m);
      auto it =
          h->reclaiming || !may_dispatch_locked(h) ? h->pending.end() : next_dispatchable_locked(h);
      if (it == h->pending.end()) {
        h->dispatching = false;
        break;
      }
      k = *it;
      h->pending.erase(it);
      if (mid(k->c.device)->removed || !k->c.device->online) {
        k->c.result = DID_NO_CONNECT << 16;
        k->state = cmd_state::finished;
      } else {
        k->state = cmd_state::inflight;
        k->deadline = jiffies_get() + std::max<unsigned long>(1, k->c.timeout_ticks);
        // The dispatcher sleeps until the earliest deadline it saw; an earlier one needs a look.
        if ((!h->dispatcher_timed || time_before(k->deadline, h->dispatcher_wakes_at)) &&
            !h->deadline_earlier) {
          h->deadline_earlier = true;
          wake_dispatcher = true;
        }
        h->inflight.push_back(k);
        ++h->busy;
        ++mid(k->c.device)->inflight;
      }
    }
    if (k->state == cmd_state::finished) {
      if (k->complete) k->complete(&k->c, k->ctx);
      wake_up(&h->idle);
      continue;
    }
    k->c.scsi_done = mid_done;
    const int r = h->host->hostt->queuecommand(&k->c, mid_done);
    if (r == 0) continue;
    std::lock_guard<std::mutex> g(h->m);
    if (k->state != cmd_state::inflight) continue;  // done already came: it wins
    unbook_locked(h, k);
    if (r == SCSI_MLQUEUE_HOST_BUSY || r == SCSI_MLQUEUE_DEVICE_BUSY) {
      k->state = cmd_state::pending;
      h->pending.push_front(k);
      h->blocked_until = jiffies_get() + 1;  // try again on the next tick
      h->dispatching = false;
      h->deadline_earlier = true;  // the dispatcher's wait must end at the new tick
      wake_dispatcher = true;
      break;
    }
    printk(KERN_WARNING "scsi host%u: queuecommand answered 0x%x\n", h->host->host_no, r);
    k->c.result = DID_ERROR << 16;
    k->state = cmd_state::done_queued;
    h->done_q.push_back(k);
    if (!queue_exit_pass_locked(h)) wake_dispatcher = true;
  }
  if (wake_dispatcher) wake_up(&h->wq);
}

// Moves commands past their deadline to the error handler; answers the ticks to the next one.
long check_timeouts(host_mid* h) {
  const u64 now = jiffies_get();
  long next = MAX_SCHEDULE_TIMEOUT;
  bool any = false;
  {
    std::lock_guard<std::mutex> g(h->m);
    for (kcmd* k : h->inflight) {
      if (k->state != cmd_state::inflight) continue;
      if (!time_before(now, k->deadline)) {
        k->state = cmd_state::timed_out;
        h->failed.push_back(k);
        h->eh_scheduled = true;
        any = true;
        const scsi_device* d = k->c.device;
        printk(KERN_WARNING "scsi %u:%u:%u:%u: command 0x%02x timed out\n", h->host->host_no,
               d->channel, d->id, d->lun, k->c.cmnd[0]);
      } else {
        next = std::min<long>(next, static_cast<long>(k->deadline - now));
      }
    }
    if (h->blocked_until && time_before(now, h->blocked_until) && !h->pending.empty())
      next = std::min<long>(next, static_cast<long>(h->blocked_until - now));
    h->deadline_earlier = false;
    h->dispatcher_timed = next != MAX_SCHEDULE_TIMEOUT;
    h->dispatcher_wakes_at = h->dispatcher_timed ? now + static_cast<u64>(next) : 0;
  }
  if (any) wake_up(&h->eh_wq);
  return next;
}

int dispatcher_thread(void* arg) {
  auto* h = static_cast<host_mid*>(arg);
  for (;;) {
    const long next = check_timeouts(h);
    auto ready = [h] {
      std::lock_guard<std::mutex> g(h->m);
      return h->stopping || h->deadline_earlier || !h->done_q.empty() ||
             (!h->dispatching && may_dispatch_locked(h) &&
              next_dispatchable_locked(h) != h->pending.end());
    };
    if (next == MAX_SCHEDULE_TIMEOUT)
      wait_event(h->wq, ready);
    else
      wait_event_timeout(h->wq, ready, static_cast<unsigned long>(next));
    std::deque<kcmd*> done;
    {
      std::lock_guard<std::mutex> g(h->m);
      if (h->stopping && h->busy == 0 && h->done_q.empty()) break;
      done = take_done_locked(h);
    }
    for (kcmd* k : done) finish(h, k);
    dispatch_some(h);
  }
  return 0;
}

// An interrupt thread's pass on its way out (queue_exit_pass_locked). The pass stays queued
// while it hands commands back, so that the commands their callbacks send, and completions that
// come meanwhile, join it instead of queueing another; it ends queued only when none is left.
void irq_exit_pass(void* arg) {
  auto* h = static_cast<host_mid*>(arg);
  for (;;) {
    std::deque<kcmd*> done;
    {
      std::lock_guard<std::mutex> g(h->m);
      if (h->done_q.empty()) {
        h->exit_pass_queued = false;
        break;
      }
      done = take_done_locked(h);
    }
    for (kcmd* k : done) finish(h, k);
  }
  dispatch_some(h);
  {
    std::lock_guard<std::mutex> g(h->m);
    --h->exit_passes;
  }
  wake_up(&h->idle);
  put_host_mid(h);
}

// Error handling --------------------------------------------------------------------------------

using eh_fn = int (*)(scsi_cmnd*);

int call_eh(host_mid* h, eh_fn fn, kcmd* k, const char* step) {
  const scsi_device* d = k->c.device;
  printk(KERN_WARNING "scsi %u:%u:%u:%u: error handler: %s\n", h->host->host_no, d->channel, d->id,
         d->lun, step);
  if (!fn || h->reclaiming) return FAILED;
  const int r = fn(&k->c);
  return r == SUCCESS ? SUCCESS : FAILED;
}

// Finishes a recovered command: a retry while retries remain, else DID_TIME_OUT.
void recovered(host_mid* h, kcmd* k, std::vector<kcmd*>* retry, std::vector<kcmd*>* done) {
  std::lock_guard<std::mutex> g(h->m);
  unbook_locked(h, k);
  if (k->late_done) {
    done->push_back(k);  // it did complete: keep the driver's result
  } else if (k->c.retries < k->c.allowed) {
    ++k->c.retries;
    retry->push_back(k);
  } else {
    k->c.result = DID_TIME_OUT << 16;
    done->push_back(k);
  }
}

void run_error_handler(host_mid* h) {
  std::vector<kcmd*> work;
  {
    std::lock_guard<std::mutex> g(h->m);
    work = h->failed;
  }
  const scsi_host_template* t = h->host->hostt;
  std::vector<kcmd*> retry, done, left;
  // Step 1: abort each command; one that completed late needs nothing.
  for (kcmd* k : work) {
    bool late;
    {
      std::lock_guard<std::mutex> g(h->m);
      late = k->late_done;
    }
    if (late || call_eh(h, t->eh_abort_handler, k, "abort") == SUCCESS)
      recovered(h, k, &retry, &done);
    else
      left.push_back(k);
  }
  // Steps 2-4: reset the device, then the bus, then the host; a successful reset recovers every
  // command that shares what was reset.
  struct step {
    eh_fn fn;
    const char* name;
    bool (*same)(const scsi_device*, const scsi_device*);
  };
  const step steps[] = {
      {t->eh_device_reset_handler, "device reset",
       [](const scsi_device* a, const scsi_device* b) { return a == b; }},
      {t->eh_bus_reset_handler, "bus reset",
       [](const scsi_device* a, const scsi_device* b) { return a->channel == b->channel; }},
      {t->eh_host_reset_handler, "host reset",
       [](const scsi_device*, const scsi_device*) { return true; }},
  };
  for (const step& s : steps) {
    std::vector<kcmd*> still;
    while (!left.empty()) {
      kcmd* k = left.front();
      const bool ok = call_eh(h, s.fn, k, s.name) == SUCCESS;
      std::vector<kcmd*> rest;
      for (kcmd* o : left) {
        if (!s.same(o->c.device, k->c.device))
          rest.push_back(o);
        else if (ok)
          recovered(h, o, &retry, &done);
        else
          still.push_back(o);
      }
      left.swap(rest);
    }
    left.swap(still);
  }
  // Nothing worked: the devices go offline and their commands fail.
  for (kcmd* k : left) {
    scsi_device* d = k->c.device;
    printk(KERN_ERR "scsi %u:%u:%u:%u: error recovery failed, device offline\n", h->host->host_no,
           d->channel, d->id, d->lun);
    std::lock_guard<std::mutex> g(h->m);
    d->online = false;
    unbook_locked(h, k);
    k->c.result = DID_NO_CONNECT << 16;
    done.push_back(k);
  }
  {
    std::lock_guard<std::mutex> g(h->m);
    for (auto it = retry.rbegin(); it != retry.rend(); ++it) {
      (*it)->state = cmd_state::pending;
      (*it)->late_done = false;
      h->pending.push_front(*it);
    }
    h->eh_scheduled = !h->failed.empty();
  }
  for (kcmd* k : done) finish(h, k);
  wake_up(&h->wq);
}

int eh_thread(void* arg) {
  auto* h = static_cast<host_mid*>(arg);
  for (;;) {
    // As a kernel's handler does: start only when every command still with the driver has failed.
    wait_event(h->eh_wq, [h] {
      std::lock_guard<std::mutex> g(h->m);
      return h->stopping ||
             (h->eh_scheduled && !h->failed.empty() &&
              static_cast<int>(h->failed.size()) + static_cast<int>(h->done_q.size()) >= h->busy);
    });
    {
      std::lock_guard<std::mutex> g(h->m);
      if (h->stopping && h->failed.empty()) break;
    }
    run_error_handler(h);
  }
  return 0;
}

// Commands ----------------------------------------------------------------------------------------

kcmd* alloc_cmd(host_mid* h) {
  std::lock_guard<std::mutex> g(h->m);
  kcmd* k;
  if (!h->free_cmds.empty()) {
    k = h->free_cmds.back();
    h->free_cmds.pop_back();
  } else {
    k = new kcmd;
    h->all_cmds.push_back(k);
  }
  ++h->refs;
  const u64 serial = k->c.serial_number + 1;
  *k = kcmd{};
  k->c.mid_ = k;
  k->c.serial_number = serial;
  k->h = h;
  k->held = true;
  return k;
}

struct sync_wait {
  completion done{};
};

void sync_complete(scsi_cmnd*, void* ctx) { complete(&static_cast<sync_wait*>(ctx)->done); }

u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u64 be64(const u8* p) { return static_cast<u64>(be32(p)) << 32 | be32(p + 4); }
void put_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

// A device record not yet on the host's list.
scsi_device* new_device(Scsi_Host* host, unsigned channel, unsigned id, unsigned lun) {
  auto* d = new scsi_device{};
  d->host = host;
  d->channel = channel;
  d->id = id;
  d->lun = lun;
  d->queue_depth = host->cmd_per_lun > 0 ? host->cmd_per_lun : 1;
  d->online = true;
  d->mid_ = new dev_mid;
  return d;
}

void drop_device(scsi_device* d) {
  host_mid* h = mid(d->host);
  bool last;
  {
    std::lock_guard<std::mutex> g(h->m);
    last = --mid(d)->refs == 0;
  }
  if (last) {
    delete mid(d);
    delete d;
  }
}

void copy_ident(char* out, const u8* in, size_t n) {
  std::memcpy(out, in, n);
  out[n] = 0;
}

// The host's /proc/scsi page.
int proc_info_read(char* page, char** start, long off, int count, int* eof, void* data) {
  auto* host = static_cast<Scsi_Host*>(data);
  const int n = host->hostt->proc_info(host, page, start, off, count, 0);
  *eof = n < count;
  return n;
}

int proc_info_write(file*, const char* buffer, unsigned long count, void* data) {
  auto* host = static_cast<Scsi_Host*>(data);
  if (count > PAGE_SIZE) return -EOVERFLOW;
  std::vector<char> buf(count + 1, 0);
  if (copy_from_user(buf.data(), buffer, count)) return -EFAULT;
  char* start = nullptr;
  const int r = host->hostt->proc_info(host, buf.data(), &start, 0, static_cast<int>(count), 1);
  return r < 0 ? r : static_cast<int>(count);
}

void remove_device_now(scsi_device* d, bool call_driver);

void stop_host(host_mid* h) {
  if (h->scan) {
    kthread_stop(h->scan);
    h->scan = nullptr;
  }
  std::vector<scsi_device*> devs;
  {
    std::lock_guard<std::mutex> g(h->m);
    devs = h->devices;
  }
  for (scsi_device* d : devs) remove_device_now(d, !h->reclaiming);
  {
    std::lock_guard<std::mutex> g(h->m);
    h->stopping = true;
  }
  // No pass is queued from now on; those queued or running end before the host goes.
  wait_event(h->idle, [h] {
    std::lock_guard<std::mutex> g(h->m);
    return h->exit_passes == 0;
  });
  wake_up(&h->wq);
  wake_up(&h->eh_wq);
  if (h->dispatcher) kthread_stop(h->dispatcher);
  if (h->eh) kthread_stop(h->eh);
  h->dispatcher = h->eh = nullptr;
  if (h->proc_made) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%u", proc_dir_name(h->host), h->host->host_no);
    remove_proc_entry(path, proc_root_scsi());
    std::lock_guard<std::mutex> g(S().m);
    auto& [users, entry] = S().proc_dirs[proc_dir_name(h->host)];
    if (--users == 0) {
      S().proc_dirs.erase(proc_dir_name(h->host));
      remove_proc_entry(proc_dir_name(h->host), proc_root_scsi());
    }
    h->proc_made = false;
  }
  h->removed = true;
}

// Drops one reference; the last one frees the host's records and its commands.
void put_host_mid(host_mid* h) {
  bool last;
  {
    std::lock_guard<std::mutex> g(h->m);
    last = --h->refs == 0;
  }
  if (!last) return;
  for (kcmd* k : h->all_cmds) delete k;
  Scsi_Host* host = h->host;
  delete h;
  delete host;
}

void free_host(Scsi_Host* host) {
  host_mid* h = mid(host);
  {
    std::lock_guard<std::mutex> g(S().m);
    S().hosts.erase(host->host_no);
  }
  put_host_mid(h);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<host_mid*> mine;
  {
    std::lock_guard<std::mutex> g(S().m);
    for (auto& [n, h] : S().hosts)
      if (h->owner == owner) {
        out->push_back(std::string("SCSI host ") + std::to_string(n) + " (" + h->host->hostt->name +
                       ")");
        mine.push_back(h);
      }
  }
  if (!reclaim) return;
  for (host_mid* h : mine) {
    {
      std::lock_guard<std::mutex> g(h->m);
      h->reclaiming = true;
      // Commands still with the driver will never come back.
      for (kcmd* k : h->inflight) k->c.result = DID_NO_CONNECT << 16;
      for (kcmd* k : std::vector<kcmd*>(h->inflight)) {
        unbook_locked(h, k);
        k->state = cmd_state::done_queued;
        h->done_q.push_back(k);
      }
    }
    wake_up(&h->wq);
    if (!h->removed && h->added) stop_host(h);
    free_host(h->host);
  }
}

// Probes one lun with INQUIRY; answers whether something is there.
bool default_scan_lun(Scsi_Host* host, unsigned ch, unsigned id, unsigned lun) {
  return scsi_add_device(host, ch, id, lun) == 0;
}

int scan_thread(void* arg) {
  auto* h = static_cast<host_mid*>(arg);
  Scsi_Host* host = h->host;
  const scsi_host_template* t = host->hostt;
  if (t->scan_start && t->scan_finished) {
    const u64 start = jiffies_get();
    t->scan_start(host);
    while (!kthread_should_stop() &&
           !t->scan_finished(host, static_cast<unsigned long>(jiffies_get() - start)))
      schedule_timeout_uninterruptible(1);
  } else {
    for (unsigned ch = 0; ch <= host->max_channel && !kthread_should_stop(); ++ch)
      for (unsigned id = 0; id < host->max_id && !kthread_should_stop(); ++id) {
        if (host->this_id >= 0 && id == static_cast<unsigned>(host->this_id)) continue;
        // Luns in order until the first that does not answer, as a sequential scan does.
        for (unsigned lun = 0; lun < host->max_lun && !kthread_should_stop(); ++lun)
          if (!default_scan_lun(host, ch, id, lun)) break;
      }
  }
  {
    std::lock_guard<std::mutex> g(h->m);
    h->scan_done = true;
  }
  wake_up(&h->idle);
  return 0;
}

}  // namespace

// ---- commands
// -------------------------------------------------------------------------------------

int scsi_dma_map(scsi_cmnd* cmd) {
  if (!cmd || !cmd->sg_count || cmd->sc_data_direction == DMA_NONE) return 0;
  const int n = dma_map_sg(cmd->device->host->dma_dev, cmd->sglist, static_cast<int>(cmd->sg_count),
                           cmd->sc_data_direction);
  return n > 0 ? n : -ENOMEM;
}

void scsi_dma_unmap(scsi_cmnd* cmd) {
  if (!cmd || !cmd->sg_count || cmd->sc_data_direction == DMA_NONE) return;
  dma_unmap_sg(cmd->device->host->dma_dev, cmd->sglist, static_cast<int>(cmd->sg_count),
               cmd->sc_data_direction);
}

scsi_cmnd* scsi_cmd_alloc(scsi_device* sdev) {
  if (!sdev) return nullptr;
  kcmd* k = alloc_cmd(mid(sdev->host));
  k->c.device = sdev;
  k->c.sc_data_direction = DMA_NONE;
  k->c.timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
  return &k->c;
}

void scsi_cmd_free(scsi_cmnd* cmd) {
  if (!cmd) return;
  kcmd* k = kc(cmd);
  host_mid* h = k->h;
  {
    std::lock_guard<std::mutex> g(h->m);
    if (k->state != cmd_state::idle && k->state != cmd_state::finished) {
      printk(KERN_ERR "BUG: scsi_cmd_free of a command still in flight\n");
      return;
    }
    if (!k->held) {
      printk(KERN_ERR "BUG: scsi_cmd_free of a command already freed\n");
      return;
    }
    k->held = false;
    k->state = cmd_state::idle;
    h->free_cmds.push_back(k);
  }
  put_host_mid(h);
}

int scsi_submit(scsi_cmnd* cmd, void (*complete)(scsi_cmnd*, void*), void* ctx) {
  if (!cmd || !cmd->device) return -EINVAL;
  kcmd* k = kc(cmd);
  host_mid* h = k->h;
  if (cmd->cmd_len == 0 || cmd->cmd_len > SCSI_MAX_CDB || cmd->cmd_len > h->host->max_cmd_len)
    return -EINVAL;
  bool on_exit = false;
  {
    std::lock_guard<std::mutex> g(h->m);
    if (h->removed || h->stopping || mid(cmd->device)->removed || !cmd->device->online)
      return -ENODEV;
    if (k->state != cmd_state::idle && k->state != cmd_state::finished) return -EBUSY;
    k->complete = complete;
    k->ctx = ctx;
    k->late_done = false;
    cmd->result = 0;
    cmd->resid = 0;
    std::memset(cmd->sense_buffer, 0, sizeof cmd->sense_buffer);
    k->state = cmd_state::pending;
    h->pending.push_back(k);
    // Sent from a completion on an interrupt thread's way out: that pass dispatches it.
    on_exit = queue_exit_pass_locked(h);
  }
  if (!on_exit) wake_up(&h->wq);
  return 0;
}

int scsi_execute(scsi_device* sdev, const u8* cdb, unsigned cdb_len, dma_data_direction dir,
                 scatterlist* sg, unsigned sg_count, unsigned len, u8* sense, unsigned* resid,
                 unsigned long timeout_ticks, int retries) {
  if (!sdev || !cdb || cdb_len == 0 || cdb_len > SCSI_MAX_CDB) return -EINVAL;
  scsi_cmnd* c = scsi_cmd_alloc(sdev);
  std::memcpy(c->cmnd, cdb, cdb_len);
  c->cmd_len = static_cast<unsigned short>(cdb_len);
  c->sc_data_direction = len ? dir : DMA_NONE;
  c->sglist = len ? sg : nullptr;
  c->sg_count = len ? sg_count : 0;
  c->request_bufflen = len;
  c->timeout_ticks = timeout_ticks ? timeout_ticks : SCSI_DEFAULT_TIMEOUT_TICKS;
  c->allowed = retries;
  sync_wait w;
  int r = scsi_submit(c, sync_complete, &w);
  if (r == 0) {
    wait_for_completion(&w.done);
    r = c->result;
    if (sense) std::memcpy(sense, c->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    if (resid) *resid = c->resid;
  }
  scsi_cmd_free(c);
  return r;
}

// ---- hosts
// ----------------------------------------------------------------------------------------

Scsi_Host* scsi_host_alloc(const scsi_host_template* t, int privsize) {
  if (!t || !t->queuecommand || privsize < 0) return nullptr;
  auto* host = new Scsi_Host{};
  auto* h = new host_mid;
  h->host = host;
  h->owner = kcore::owner_of_code(__builtin_return_address(0));
  h->hostdata.assign(static_cast<size_t>(privsize) + 16, 0);
  host->hostt = t;
  host->mid_ = h;
  host->hostdata = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<uintptr_t>(h->hostdata.data()) + 15) & ~uintptr_t{15});
  host->can_queue = t->can_queue;
  host->cmd_per_lun = t->cmd_per_lun;
  host->sg_tablesize = t->sg_tablesize;
  host->max_sectors = t->max_sectors ? t->max_sectors : 1024;
  host->this_id = t->this_id;
  host->max_channel = 0;
  host->max_id = 8;
  host->max_lun = 8;
  host->max_cmd_len = 12;
  std::lock_guard<std::mutex> g(S().m);
  host->host_no = S().next_host_no++;
  host->unique_id = host->host_no;
  S().hosts[host->host_no] = h;
  return host;
}

int scsi_add_host(Scsi_Host* host, pci_dev* dev) {
  if (!host) return -EINVAL;
  host_mid* h = mid(host);
  if (h->added) return -EBUSY;
  host->dma_dev = dev;
  h->dispatcher = kthread_create(dispatcher_thread, h, "scsi_disp_%u", host->host_no);
  h->eh = kthread_create(eh_thread, h, "scsi_eh_%u", host->host_no);
  if (!h->dispatcher || !h->eh) return -ENOMEM;
  wake_up_process(h->dispatcher);
  wake_up_process(h->eh);
  h->added = true;
  if (host->hostt->proc_info) {
    const char* dir = proc_dir_name(host);
    std::lock_guard<std::mutex> g(S().m);
    auto& [users, pd] = S().proc_dirs[dir];
    if (users++ == 0) pd = proc_mkdir(dir, proc_root_scsi());
    char name[16];
    std::snprintf(name, sizeof name, "%u", host->host_no);
    // The page is root's: writes need the administrator.
    if (proc_dir_entry* e = pd ? create_proc_entry(name, S_IFREG | 0644, pd) : nullptr) {
      e->read_proc = proc_info_read;
      e->write_proc = proc_info_write;
      e->data = host;
    }
    h->proc_made = true;
  }
  return 0;
}

void scsi_scan_host(Scsi_Host* host) {
  if (!host || !mid(host)->added) return;
  host_mid* h = mid(host);
  if (h->scan) {
    kthread_stop(h->scan);  // the previous scan has ended or ends now
    h->scan = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(h->m);
    h->scan_done = false;
  }
  h->scan = kthread_run(scan_thread, h, "scsi_scan_%u", host->host_no);
}

bool scsi_scan_done(Scsi_Host* host) {
  host_mid* h = mid(host);
  std::lock_guard<std::mutex> g(h->m);
  return h->scan_done;
}

void scsi_remove_host(Scsi_Host* host) {
  if (!host) return;
  host_mid* h = mid(host);
  if (!h->added || h->removed) return;
  stop_host(h);
}

void scsi_host_put(Scsi_Host* host) {
  if (!host) return;
  host_mid* h = mid(host);
  if (h->added && !h->removed) {
    printk(KERN_ERR "BUG: scsi_host_put of host%u that was not removed\n", host->host_no);
    stop_host(h);
  }
  free_host(host);
}

Scsi_Host* scsi_host_lookup(unsigned host_no) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().hosts.find(host_no);
  return it == S().hosts.end() ? nullptr : it->second->host;
}

int scsi_register_poll_handler(Scsi_Host* host, unsigned irq, int (*handler)(int, void*),
                               void* cookie) {
  if (!host || !handler) return -EINVAL;
  host_mid* h = mid(host);
  h->poll_irq = irq;
  h->poll_handler = handler;
  h->poll_cookie = cookie;
  return 0;
}

// ---- devices
// --------------------------------------------------------------------------------------

int scsi_add_device(Scsi_Host* host, unsigned channel, unsigned id, unsigned lun) {
  if (!host) return -EINVAL;
  host_mid* h = mid(host);
  if (!h->added || h->removed) return -ENODEV;
  if (channel > host->max_channel || id >= host->max_id || lun >= host->max_lun) return -EINVAL;
  if (scsi_device* old = scsi_device_lookup(host, channel, id, lun)) {
    scsi_device_put(old);
    return -EEXIST;
  }
  scsi_device* d = new_device(host, channel, id, lun);
  const scsi_host_template* t = host->hostt;
  if (t->slave_alloc && t->slave_alloc(d) != 0) {
    drop_device(d);
    return -ENOMEM;
  }
  // Commands go to the device before it is listed: it is on the host, not yet visible.
  u8 inq[96] = {};
  scatterlist sg[1];
  sg_init_table(sg, 1);
  sg_set_buf(&sg[0], inq, 36);
  const u8 cdb[6] = {INQUIRY, 0, 0, 0, 36, 0};
  const int r = scsi_execute(d, cdb, 6, DMA_FROM_DEVICE, sg, 1, 36, nullptr, nullptr,
                             SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  const u8 qualifier = inq[0] >> 5;
  if (r != 0 || qualifier == 3 || (inq[0] & 0x1F) == 0x1F) {
    if (t->slave_destroy) t->slave_destroy(d);
    drop_device(d);
    return -ENODEV;
  }
  d->type = inq[0] & 0x1F;
  copy_ident(d->vendor, inq + 8, 8);
  copy_ident(d->model, inq + 16, 16);
  copy_ident(d->rev, inq + 32, 4);
  if (t->slave_configure && t->slave_configure(d) != 0) {
    if (t->slave_destroy) t->slave_destroy(d);
    drop_device(d);
    return -ENODEV;
  }
  {
    std::lock_guard<std::mutex> g(h->m);
    auto pos = std::find_if(h->devices.begin(), h->devices.end(), [d](scsi_device* o) {
      return std::tie(o->channel, o->id, o->lun) > std::tie(d->channel, d->id, d->lun);
    });
    h->devices.insert(pos, d);
    mid(d)->listed = true;
  }
  printk(KERN_INFO "scsi %u:%u:%u:%u: %s %s %s\n", host->host_no, channel, id, lun,
         scsi_device_type_name(d->type), d->vendor, d->model);
  if (scsi_device_get(d)) {
    call_upper(d, true);
    scsi_device_put(d);
  }
  return 0;
}

scsi_device* scsi_device_lookup(Scsi_Host* host, unsigned channel, unsigned id, unsigned lun) {
  if (!host) return nullptr;
  host_mid* h = mid(host);
  std::lock_guard<std::mutex> g(h->m);
  for (scsi_device* d : h->devices)
    if (d->channel == channel && d->id == id && d->lun == lun && !mid(d)->removed) {
      ++mid(d)->refs;
      return d;
    }
  return nullptr;
}

void scsi_device_put(scsi_device* sdev) {
  if (sdev) drop_device(sdev);
}

bool scsi_device_get(scsi_device* sdev) {
  if (!sdev) return false;
  std::lock_guard<std::mutex> g(mid(sdev->host)->m);
  if (mid(sdev)->removed || !mid(sdev)->listed) return false;
  ++mid(sdev)->refs;
  return true;
}

namespace {

// Every listed device of every host, each with a reference.
std::vector<scsi_device*> all_listed_devices() {
  std::vector<host_mid*> hosts;
  {
    std::lock_guard<std::mutex> g(S().m);
    for (auto& [n, h] : S().hosts) hosts.push_back(h);
  }
  std::vector<scsi_device*> out;
  for (host_mid* h : hosts) {
    std::lock_guard<std::mutex> g(h->m);
    for (scsi_device* d : h->devices)
      if (!mid(d)->removed) {
        ++mid(d)->refs;
        out.push_back(d);
      }
  }
  return out;
}

}  // namespace

void scsi_register_upper_driver(const scsi_upper_driver* u) {
  {
    std::lock_guard<std::mutex> g(S().m);
    S().upper = u;
  }
  for (scsi_device* d : all_listed_devices()) {
    call_upper(d, true);
    scsi_device_put(d);
  }
}

void scsi_unregister_upper_driver() {
  {
    std::lock_guard<std::mutex> g(S().m);
    S().upper = nullptr;
  }
  wait_event(S().upper_idle, [] {
    std::lock_guard<std::mutex> g(S().m);
    return S().upper_calls == 0;
  });
}

namespace {

void remove_device_now(scsi_device* d, bool call_driver) {
  host_mid* h = mid(d->host);
  {
    std::lock_guard<std::mutex> g(h->m);
    if (mid(d)->removed) return;
    mid(d)->removed = true;
  }
  call_upper(d, false);
  // Commands already with the driver finish (or time out and are recovered) first.
  wait_event(h->idle, [h, d] {
    std::lock_guard<std::mutex> g(h->m);
    if (mid(d)->inflight > 0) return false;
    return std::none_of(h->pending.begin(), h->pending.end(),
                        [d](kcmd* k) { return k->c.device == d; });
  });
  if (call_driver && d->host->hostt->slave_destroy) d->host->hostt->slave_destroy(d);
  {
    std::lock_guard<std::mutex> g(h->m);
    std::erase(h->devices, d);
    mid(d)->listed = false;
  }
  drop_device(d);
}

}  // namespace

void scsi_remove_device(scsi_device* sdev) {
  if (sdev) remove_device_now(sdev, true);
}

int scsi_host_devices(Scsi_Host* host, scsi_device** out, int max) {
  if (!host) return 0;
  host_mid* h = mid(host);
  std::lock_guard<std::mutex> g(h->m);
  int n = 0;
  for (scsi_device* d : h->devices)
    if (!mid(d)->removed && n < max) out[n++] = d;
  return n;
}

void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int depth) {
  if (!sdev || depth < 1) return;
  std::lock_guard<std::mutex> g(mid(sdev->host)->m);
  sdev->tagged_supported = tagged != 0;
  sdev->queue_depth = depth;
}

int scsi_change_queue_depth(scsi_device* sdev, int depth) {
  if (!sdev) return -EINVAL;
  const Scsi_Host* host = sdev->host;
  depth = std::clamp(depth, 1, std::max(1, host->can_queue));
  scsi_adjust_queue_depth(sdev, sdev->tagged_supported, depth);
  wake_up(&mid(sdev->host)->wq);
  return depth;
}

namespace {

// Runs the show routine of the named attribute of a null-terminated table into one page.
template <class Attr, class Obj>
bool show_attribute(const Attr* const* table, Obj* obj, const char* name, std::string* text) {
  if (!table || !name) return false;
  for (const Attr* const* a = table; *a; ++a) {
    if (std::strcmp((*a)->name, name) != 0 || !(*a)->show) continue;
    std::vector<char> page(PAGE_SIZE + 1, 0);
    const long n = (*a)->show(obj, page.data());
    if (n < 0) return false;
    text->assign(page.data(), static_cast<size_t>(std::min<long>(n, PAGE_SIZE)));
    return true;
  }
  return false;
}

}  // namespace

bool scsi_host_attribute(Scsi_Host* host, const char* name, std::string* text) {
  return host && show_attribute(host->hostt->shost_attrs, host, name, text);
}

bool scsi_device_attribute(scsi_device* sdev, const char* name, std::string* text) {
  return sdev && show_attribute(sdev->host->hostt->sdev_attrs, sdev, name, text);
}

// ---- disk helper
// ----------------------------------------------------------------------------------

int scsi_disk_inquiry(scsi_device* sdev, u8* buf, unsigned len) {
  if (!buf || len == 0 || len > 255) return -EINVAL;
  scatterlist sg[1];
  sg_init_table(sg, 1);
  sg_set_buf(&sg[0], buf, len);
  const u8 cdb[6] = {INQUIRY, 0, 0, 0, static_cast<u8>(len), 0};
  return scsi_execute(sdev, cdb, 6, DMA_FROM_DEVICE, sg, 1, len, nullptr, nullptr, 0, 0);
}

int scsi_disk_read_capacity(scsi_device* sdev, scsi_disk_capacity* cap) {
  if (!cap) return -EINVAL;
  u8 data[32] = {};
  scatterlist sg[1];
  sg_init_table(sg, 1);
  sg_set_buf(&sg[0], data, sizeof data);
  u8 cdb[16] = {SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16};
  put_be32(cdb + 10, sizeof data);
  const int r =
      scsi_execute(sdev, cdb, 16, DMA_FROM_DEVICE, sg, 1, sizeof data, nullptr, nullptr, 0, 0);
  if (r != 0) return r;
  cap->blocks = be64(data) + 1;
  cap->block_size = be32(data + 8);
  return 0;
}

namespace {

int disk_rw(scsi_device* sdev, u8 op, u64 lba, u32 blocks, u32 block_size, scatterlist* sg,
            unsigned sg_count) {
  if (!sdev || !sg || !sg_count || !blocks || !block_size) return -EINVAL;
  u64 total = 0;
  for (unsigned i = 0; i < sg_count; ++i) total += sg[i].length;
  if (total != static_cast<u64>(blocks) * block_size || total > 0xFFFFFFFFull) return -EINVAL;
  u8 cdb[16];
  if (!hw::scsi_rw_build(cdb, op, lba, blocks)) return -EINVAL;
  return scsi_execute(sdev, cdb, 16, op == READ_16 ? DMA_FROM_DEVICE : DMA_TO_DEVICE, sg, sg_count,
                      static_cast<unsigned>(total), nullptr, nullptr, 0, 0);
}

}  // namespace

int scsi_disk_read(scsi_device* sdev, u64 lba, u32 blocks, u32 block_size, scatterlist* sg,
                   unsigned sg_count) {
  return disk_rw(sdev, READ_16, lba, blocks, block_size, sg, sg_count);
}

int scsi_disk_write(scsi_device* sdev, u64 lba, u32 blocks, u32 block_size, scatterlist* sg,
                    unsigned sg_count) {
  return disk_rw(sdev, WRITE_16, lba, blocks, block_size, sg, sg_count);
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("scsi hosts", leak_check);
  return true;
}();
}  // namespace
