// Character devices and their host-side calls.
#include <algorithm>
#include <map>
#include <mutex>

#include "core.h"
#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/sync.h"

namespace {

// Keeps a table of character devices by major number and carries host calls (open, ioctl, release)
// into the driver's file operations. Each such call is bracketed by enter and leave, which count
// it on the device, and no lock is held while driver code runs. Retiring a device first hides it
// from enter, then sleeps until the counted calls have drained. The record itself stays until the
// last open file lets go of it. One mutex guards the table, the counts and the listener pointer.
constexpr unsigned DYNAMIC_MAJOR_FIRST = 254;  // dynamic majors are handed out downwards
constexpr unsigned DYNAMIC_MAJOR_LAST = 234;
constexpr unsigned MAJOR_MAX = 511;

struct chrdev {
  std::string name;
  unsigned major;
  const file_operations* fops;
  kmodule* owner;
  bool dead = false;
  bool orphan = false;  // retired while files were open: the last release frees the record
  int calls = 0;        // calls in progress into the driver
  int files = 0;        // open files
};

struct chrdev_state {
  std::mutex m;
  std::map<unsigned, chrdev*> by_major;
  // Shared by all devices: a wake-up only makes each retire look at its own device's count again.
  wait_queue_head idle{};
  void (*listener)(const char*, bool) = nullptr;
};

chrdev_state& C() {
  // Allocated once and never destroyed, so it is usable whatever the order of static construction
  // and destruction.
  static auto* s = new chrdev_state;
  return *s;
}

// A file remembers its device; the device record outlives every file (dead records stay).
struct kfile {
  // Must stay the first member: ioctl and release cast the file pointer handed out by open
  // straight back to the kfile.
  file f;
  inode ino;
  chrdev* dev;
};

// Finds a live device and counts a call into it; null when the major is free. Lookup and count
// share one lock hold, so retire either sees the call or has already hidden the device. Each
// non-null answer needs one leave.
chrdev* enter(unsigned major) {
  std::lock_guard<std::mutex> g(C().m);
  auto it = C().by_major.find(major);
  if (it == C().by_major.end() || it->second->dead) return nullptr;
  ++it->second->calls;
  return it->second;
}

void leave(chrdev* d) {
  {
    std::lock_guard<std::mutex> g(C().m);
    --d->calls;
  }
  // Touches only the global queue: once the count has dropped, retire may already have freed the
  // device.
  wake_up(&C().idle);
}

// Takes the device off the table and waits for its calls; the record stays for open files.
void retire(chrdev* d) {
  {
    std::lock_guard<std::mutex> g(C().m);
    d->dead = true;
    C().by_major.erase(d->major);
  }
  // Sleeps until the driver has no call running, so a call into the device must not retire that
  // same device: it would wait for itself.
  wait_event(C().idle, [d] {
    std::lock_guard<std::mutex> g(C().m);
    return d->calls == 0;
  });
  // Exactly one side frees the record: this one when no file is open now, else the last release.
  std::lock_guard<std::mutex> g(C().m);
  if (d->files == 0)
    delete d;
  else
    d->orphan = true;
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<chrdev*> mine;
  {
    std::lock_guard<std::mutex> g(C().m);
    for (auto& [major, d] : C().by_major)
      if (d->owner == owner) {
        out->push_back("character device " + d->name + " (major " + std::to_string(major) + ")");
        mine.push_back(d);
      }
  }
  // Done after the lock is dropped, because retire takes the same mutex and erases from the map
  // walked above.
  if (reclaim)
    for (chrdev* d : mine) retire(d);
}

}  // namespace

int register_chrdev(unsigned major, const char* name, const file_operations* fops) {
  if (!name || !*name || !fops || major > MAJOR_MAX) return -EINVAL;
  void (*listener)(const char*, bool) = nullptr;
  int answer = 0;
  {
    std::lock_guard<std::mutex> g(C().m);
    for (auto& [m, d] : C().by_major)
      if (d->name == name) return -EBUSY;
    if (major == 0) {
      // Takes the highest free major, 254 down to 234; with 254 and 253 in use the answer is 252.
      // A fixed major answers 0 instead.
      for (unsigned m = DYNAMIC_MAJOR_FIRST; m >= DYNAMIC_MAJOR_LAST; --m)
        if (!C().by_major.count(m)) {
          major = m;
          break;
        }
      if (major == 0) return -EBUSY;
      answer = static_cast<int>(major);
    } else if (C().by_major.count(major)) {
      return -EBUSY;
    }
    // The return address names the code that called register_chrdev, so the device is charged to
    // that caller's module.
    C().by_major[major] =
        new chrdev{name, major, fops, kcore::owner_of_code(__builtin_return_address(0))};
    listener = C().listener;
  }
  if (listener) listener(name, true);
  return answer;
}

void unregister_chrdev(unsigned major, const char* name) {
  chrdev* d = nullptr;
  void (*listener)(const char*, bool) = nullptr;
  {
    std::lock_guard<std::mutex> g(C().m);
    auto it = C().by_major.find(major);
    if (it == C().by_major.end() || (name && it->second->name != name)) {
      printk(KERN_WARNING "unregister_chrdev: no device %s with major %u\n", name ? name : "?",
             major);
      return;
    }
    d = it->second;
    listener = C().listener;
  }
  // Told before retire, which may free the record and the name with it.
  if (listener) listener(d->name.c_str(), false);
  retire(d);
}

std::vector<chrdev_info> chrdev_list() {
  std::lock_guard<std::mutex> g(C().m);
  std::vector<chrdev_info> v;
  for (auto& [m, d] : C().by_major) v.push_back({d->name, m});
  return v;
}

void chrdev_set_listener(void (*fn)(const char*, bool)) {
  std::lock_guard<std::mutex> g(C().m);
  C().listener = fn;
}

int chrdev_open_dev(kdev_t dev, file** out) {
  *out = nullptr;
  chrdev* d = enter(MAJOR(dev));
  if (!d) return -ENODEV;
  auto* k = new kfile{};
  k->dev = d;
  k->ino.i_rdev = dev;
  k->f.f_inode = &k->ino;
  k->f.f_op = d->fops;
  k->f.f_cred = current_cred();
  const int r = d->fops->open ? d->fops->open(&k->ino, &k->f) : 0;
  if (r == 0) {
    std::lock_guard<std::mutex> g(C().m);
    // Counted before leave, so a retire waiting on this call finds the file and leaves the record
    // to its release.
    ++d->files;
  }
  leave(d);
  if (r != 0) {
    delete k;
    return r;
  }
  *out = &k->f;
  return 0;
}

int chrdev_open(const std::string& name, file** out) {
  unsigned major = 0;
  {
    std::lock_guard<std::mutex> g(C().m);
    for (auto& [m, d] : C().by_major)
      if (d->name == name) major = m;
  }
  if (!major) {
    *out = nullptr;
    return -ENODEV;
  }
  return chrdev_open_dev(MKDEV(major, 0), out);
}

long chrdev_ioctl(file* f, unsigned cmd, unsigned long arg, bool compat) {
  if (!f) return -EBADF;
  auto* k = reinterpret_cast<kfile*>(f);
  chrdev* d = enter(k->dev->major);
  // The major may since have gone to another device. The open file keeps its own record allocated,
  // so comparing pointers tells the two apart.
  if (d != k->dev) {
    if (d) leave(d);
    return -ENODEV;
  }
  long r = -ENOTTY;
  const file_operations* ops = d->fops;
  // A compat call has no fallback: without compat_ioctl it answers -ENOTTY, even if the driver has
  // the other handlers.
  if (compat) {
    if (ops->compat_ioctl) r = ops->compat_ioctl(f, cmd, arg);
  } else if (ops->unlocked_ioctl) {
    r = ops->unlocked_ioctl(f, cmd, arg);
  } else if (ops->ioctl) {
    r = ops->ioctl(&k->ino, f, cmd, arg);
  }
  leave(d);
  return r;
}

void chrdev_release(file* f) {
  if (!f) return;
  auto* k = reinterpret_cast<kfile*>(f);
  // The driver's release runs only while its device is still registered; after a retire, just the
  // bookkeeping below is done.
  if (chrdev* d = enter(k->dev->major); d == k->dev) {
    if (d->fops->release) d->fops->release(&k->ino, f);
    leave(d);
  } else if (d) {
    leave(d);
  }
  {
    std::lock_guard<std::mutex> g(C().m);
    if (--k->dev->files == 0 && k->dev->orphan) delete k->dev;
  }
  delete k;
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("character devices", leak_check);
  return true;
}();
}  // namespace
