// /proc entries and their host-side reads and writes.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core.h"
#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/procfs.h"
#include "kernel/sync.h"
#include "kernel/uaccess.h"

namespace {

constexpr int READ_CHUNK = PAGE_SIZE - 1024;  // what one read_proc call may fill, as a kernel asks
constexpr size_t READ_LIMIT = 16u << 20;      // a handler that never says eof stops here

struct node {
  proc_dir_entry pde{};
  std::string name;
  bool dir = false;
  node* parent = nullptr;
  std::vector<node*> children;
  kmodule* owner = nullptr;
  int calls = 0;
  bool dead = false;
};

struct proc_state {
  std::mutex m;
  node root;
  node* driver = nullptr;
  node* scsi = nullptr;
  wait_queue_head idle{};
  proc_state() {
    root.dir = true;
    root.name = "";
    root.pde.mode = S_IFDIR | 0555;
    root.pde.kernel_ = &root;
  }
};

proc_state& P();

node* add_locked(node* parent, const std::string& name, bool dir, unsigned mode, kmodule* owner) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return nullptr;
  for (node* c : parent->children)
    if (c->name == name) return nullptr;
  auto* n = new node;
  n->name = name;
  n->dir = dir;
  n->parent = parent;
  n->owner = owner;
  n->pde.name = n->name.c_str();
  n->pde.mode = dir ? (S_IFDIR | (mode ? mode & 07777 : 0555))
                    : (S_IFREG | ((mode & 07777) ? mode & 07777 : 0444));
  n->pde.parent = parent->parent ? &parent->pde : nullptr;  // entries of the root have none
  n->pde.kernel_ = n;
  parent->children.push_back(n);
  return n;
}

proc_state& P() {
  static auto* s = [] {
    auto* st = new proc_state;
    st->driver = add_locked(&st->root, "driver", true, 0555, nullptr);
    st->scsi = add_locked(&st->root, "scsi", true, 0555, nullptr);
    return st;
  }();
  return *s;
}

node* node_of(proc_dir_entry* parent) {
  return parent ? static_cast<node*>(parent->kernel_) : &P().root;
}

node* lookup_locked(node* from, const std::string& path) {
  node* n = from;
  size_t i = 0;
  while (n && i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (!n->dir) return nullptr;
    node* next = nullptr;
    for (node* c : n->children)
      if (c->name == part) next = c;
    n = next;
  }
  return n;
}

void collect(node* n, std::vector<node*>* out) {
  for (node* c : n->children) collect(c, out);
  out->push_back(n);
}

// Detaches a subtree, waits for calls into it and frees it.
void remove_tree(node* n) {
  std::vector<node*> all;
  {
    std::lock_guard<std::mutex> g(P().m);
    auto& sib = n->parent->children;
    sib.erase(std::remove(sib.begin(), sib.end(), n), sib.end());
    collect(n, &all);
    for (node* x : all) x->dead = true;
  }
  wait_event(P().idle, [&] {
    std::lock_guard<std::mutex> g(P().m);
    return std::all_of(all.begin(), all.end(), [](node* x) { return x->calls == 0; });
  });
  for (node* x : all) delete x;
}

node* enter(const std::string& path) {
  std::lock_guard<std::mutex> g(P().m);
  node* n = lookup_locked(&P().root, path);
  if (!n || n->dead) return nullptr;
  ++n->calls;
  return n;
}

void leave(node* n) {
  {
    std::lock_guard<std::mutex> g(P().m);
    --n->calls;
  }
  wake_up(&P().idle);
}

std::string path_of_locked(node* n) {
  std::string p;
  for (node* x = n; x && x != &P().root; x = x->parent) p = "/" + x->name + p;
  return p.empty() ? "/" : p.substr(1);
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<node*> mine;
  {
    std::lock_guard<std::mutex> g(P().m);
    std::vector<node*> all;
    collect(&P().root, &all);
    for (node* n : all)
      if (n != &P().root && n->owner == owner) {
        // Report the top of each subtree the module made.
        if (n->parent->owner == owner) continue;
        out->push_back("/proc entry " + path_of_locked(n));
        mine.push_back(n);
      }
  }
  if (reclaim)
    for (node* n : mine) remove_tree(n);
}

}  // namespace

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(P().m);
  node* p = node_of(parent);
  if (!p->dir) return nullptr;
  node* n = add_locked(p, name, true, 0555, kcore::owner_of_code(__builtin_return_address(0)));
  return n ? &n->pde : nullptr;
}

proc_dir_entry* create_proc_entry(const char* name, unsigned mode, proc_dir_entry* parent) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(P().m);
  node* p = node_of(parent);
  if (!p->dir) return nullptr;
  node* n = add_locked(p, name, (mode & S_IFDIR) != 0, mode,
                       kcore::owner_of_code(__builtin_return_address(0)));
  return n ? &n->pde : nullptr;
}

proc_dir_entry* create_proc_read_entry(const char* name, unsigned mode, proc_dir_entry* parent,
                                       read_proc_t read, void* data) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(P().m);
  node* p = node_of(parent);
  if (!p->dir) return nullptr;
  node* n = add_locked(p, name, false, mode, kcore::owner_of_code(__builtin_return_address(0)));
  if (!n) return nullptr;
  n->pde.read_proc = read;
  n->pde.data = data;
  return &n->pde;
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
  if (!name) return;
  node* n = nullptr;
  {
    std::lock_guard<std::mutex> g(P().m);
    n = lookup_locked(node_of(parent), name);
    if (!n || n == &P().root || n == P().driver || n == P().scsi)
      n = nullptr;
    else if (!n->children.empty())
      printk(KERN_WARNING "remove_proc_entry: %s is not empty; removing what it holds\n",
             path_of_locked(n).c_str());
  }
  if (!n) {
    printk(KERN_WARNING "remove_proc_entry: %s does not exist\n", name);
    return;
  }
  remove_tree(n);
}

proc_dir_entry* proc_root_driver() { return &P().driver->pde; }
proc_dir_entry* proc_root_scsi() { return &P().scsi->pde; }

int proc_read(const std::string& path, std::string* out) {
  out->clear();
  node* n = enter(path);
  if (!n) return -ENOENT;
  int rc = 0;
  if (n->dir)
    rc = -EISDIR;
  else if (!(n->pde.mode & S_IRUGO))
    rc = -EACCES;
  else if (!n->pde.read_proc)
    rc = -EIO;
  std::vector<char> page(PAGE_SIZE);
  for (long pos = 0; rc == 0 && out->size() < READ_LIMIT;) {
    std::fill(page.begin(), page.end(), 0);
    char* start = nullptr;
    int eof = 0;
    int got = n->pde.read_proc(page.data(), &start, pos, READ_CHUNK, &eof, n->pde.data);
    if (got < 0) {
      if (out->empty()) rc = got;
      break;
    }
    const char* from = nullptr;
    long advance = 0;
    if (!start) {
      // The page holds the text from offset 0; take what lies past the reader's offset.
      got = std::min<int>(got, PAGE_SIZE);
      if (got <= pos) break;
      from = page.data() + pos;
      got -= static_cast<int>(pos);
      advance = got;
    } else if (start >= page.data() && start < page.data() + PAGE_SIZE) {
      if (got > page.data() + PAGE_SIZE - start) {
        printk(KERN_WARNING "proc_read: %s: handler answered more than its page\n", path.c_str());
        rc = -EIO;
        break;
      }
      from = start;
      advance = got;
    } else if (reinterpret_cast<uintptr_t>(start) < static_cast<uintptr_t>(PAGE_SIZE)) {
      // A small number in start: bytes of the page, the offset advances by that number.
      from = page.data();
      got = std::min<int>(got, PAGE_SIZE);
      advance = static_cast<long>(reinterpret_cast<uintptr_t>(start));
    } else {
      printk(KERN_WARNING "proc_read: %s: handler's start lies outside its page\n", path.c_str());
      rc = -EIO;
      break;
    }
    if (got <= 0) break;
    out->append(from, static_cast<size_t>(got));
    pos += advance;
    if (eof || advance == 0) break;
  }
  leave(n);
  return rc;
}

long proc_write(const std::string& path, const std::string& text) {
  node* n = enter(path);
  if (!n) return -ENOENT;
  long rc = 0;
  const cred c = current_cred();
  // Entries belong to root: the owner's write bit needs uid 0 (or the administrator).
  const bool may = (n->pde.mode & 0002) || ((n->pde.mode & S_IWUSR) && (c.uid == 0 || c.admin));
  if (n->dir)
    rc = -EISDIR;
  else if (!may)
    rc = -EACCES;
  else if (!n->pde.write_proc)
    rc = -EIO;
  if (rc == 0) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    const auto ua = reinterpret_cast<uintptr_t>(copy.data());
    user_memory_scope um({{ua, copy.data(), text.size(), false}});
    file f{};
    f.f_cred = c;
    rc = n->pde.write_proc(&f, copy.data(), text.size(), n->pde.data);
  }
  leave(n);
  return rc;
}

std::vector<std::string> proc_list(const std::string& dir) {
  std::lock_guard<std::mutex> g(P().m);
  std::vector<std::string> v;
  node* n = lookup_locked(&P().root, dir);
  if (n && n->dir)
    for (node* c : n->children) v.push_back(c->name + (c->dir ? "/" : ""));
  return v;
}

namespace {
[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("proc entries", leak_check);
  return true;
}();
}  // namespace
