// The volume export on libfuse's path-based interface, served by its multi-threaded loop.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "volume_export.h"

#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/log.h"

namespace volume_export {

namespace {

constexpr size_t IDENT_HEADER = 4;
constexpr u8 CODE_SET_BINARY = 0x01;
constexpr u8 ID_TYPE_VENDOR = 0x00;
constexpr u8 UNIT_ID_LENGTH = 4;
// Up to this much moves in one request between the file system and the export (the kernel's
// ceiling for a request is 256 pages).
constexpr unsigned MAX_TRANSFER_BYTES = 1u << 20;
// Enough threads that a queue depth of 32 is served at once; they stay when idle, so a burst
// does not start and end threads.
constexpr unsigned MAX_SERVING_THREADS = 40;
// Asynchronous direct I/O (io_submit, io_uring) counts as background requests: the kernel's
// default of 12 in flight would cap the queue depth programs see.
constexpr unsigned MAX_BACKGROUND = 64;
constexpr unsigned CONGESTION_THRESHOLD = 48;

// An open file: the disk, held until the last close.
struct handle {
  blk_ref ref;
  u64 size;
  blk_disk* disk() const { return ref.get(); }
};

// The disk a file name stands for, held; empty when none.
blk_ref find(const char* path) {
  if (!path || path[0] != '/') return {};
  const std::string want(path + 1);
  for (blk_ref& d : blk_disks())
    if (file_name(blk_info(d.get())) == want) return std::move(d);
  return {};
}

// Open files, so that the stop frees those the session left open. Never destroyed: serving
// threads a stop could not end may still use it at exit.
struct open_files {
  std::mutex m;
  std::vector<handle*> list;
};
open_files& O() {
  static auto* o = new open_files;
  return *o;
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every read and write reaches the volume: no page cache to go stale when the server restarts
  // or a volume goes away.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  // Reads, writes, flushes and releases find their disk by the open file: libfuse need not build
  // the path (under its tree lock) for them.
  cfg->nullpath_ok = 1;
  conn->max_write = MAX_TRANSFER_BYTES;
  conn->max_read = MAX_TRANSFER_BYTES;
  conn->max_readahead = 0;
  conn->max_background = MAX_BACKGROUND;
  conn->congestion_threshold = CONGESTION_THRESHOLD;
  // A direct request a program submits asynchronously stays asynchronous, and a large one is cut
  // into requests served side by side.
  if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
  // The data of a write arrives in the request buffer the write is served from, and a read's
  // reply is written from the buffer it was read into: a pipe between them (splice) would only
  // add a copy, since every byte has to be in this process's memory for the volume anyway.
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  // With an open file the path may be absent (nullpath_ok).
  if (path && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  // An open file keeps answering for its disk, also after the volume left (its size stays).
  if (fi && fi->fh) {
    const auto* h = reinterpret_cast<const handle*>(fi->fh);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(h->size);
    st->st_blksize = static_cast<blksize_t>(blk_info(h->disk()).block_size);
    return 0;
  }
  const blk_ref d = find(path);
  if (!d) return -ENOENT;
  const blk_disk_info i = blk_info(d.get());
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(i.capacity_bytes);
  st->st_blksize = static_cast<blksize_t>(i.block_size);
  st->st_blocks = static_cast<blkcnt_t>(i.capacity_bytes / 512);
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  // The root is the only folder (libfuse may leave the path out of an opened folder's read).
  if (path && std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  std::vector<std::string> names;
  for (const blk_ref& d : blk_disks()) names.push_back(file_name(blk_info(d.get())));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  blk_ref d = find(path);
  if (!d) return -ENOENT;
  // The files cannot change size: a truncating open would lie about what it did.
  if (fi->flags & O_TRUNC) return -EINVAL;
  const u64 size = blk_info(d.get()).capacity_bytes;
  auto* h = new handle{std::move(d), size};
  {
    std::lock_guard<std::mutex> g(O().m);
    O().list.push_back(h);
  }
  fi->fh = reinterpret_cast<u64>(h);
  fi->direct_io = 1;
  return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
  auto* h = reinterpret_cast<handle*>(fi->fh);
  if (h) {
    std::lock_guard<std::mutex> g(O().m);
    std::erase(O().list, h);
    delete h;
  }
  fi->fh = 0;
  return 0;
}

// Reads end at the end of the volume, as a file's do.
int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const auto* h = reinterpret_cast<const handle*>(fi->fh);
  if (!h || off < 0) return -EINVAL;
  const u64 o = static_cast<u64>(off);
  if (o >= h->size) return blk_info(h->disk()).gone ? -ENXIO : 0;
  const size_t n = static_cast<size_t>(std::min<u64>(size, h->size - o));
  const int r = blk_read(h->disk(), o, buf, n);
  return r < 0 ? r : static_cast<int>(n);
}

// A volume does not grow: a write from its end on has no room, one across it is cut short.
int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const auto* h = reinterpret_cast<const handle*>(fi->fh);
  if (!h || off < 0) return -EINVAL;
  const u64 o = static_cast<u64>(off);
  if (size == 0) return 0;
  if (o >= h->size) return -ENOSPC;
  const size_t n = static_cast<size_t>(std::min<u64>(size, h->size - o));
  const int r = blk_write(h->disk(), o, buf, n);
  return r < 0 ? r : static_cast<int>(n);
}

int fs_fsync(const char*, int, fuse_file_info* fi) {
  const auto* h = reinterpret_cast<const handle*>(fi->fh);
  return h ? blk_flush(h->disk()) : -EINVAL;
}

// Only the size the file has is accepted.
int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  u64 have = 0;
  if (fi && fi->fh) {
    have = reinterpret_cast<const handle*>(fi->fh)->size;
  } else {
    const blk_ref d = find(path);
    if (!d) return -ENOENT;
    have = blk_info(d.get()).capacity_bytes;
  }
  return size >= 0 && static_cast<u64>(size) == have ? 0 : -EINVAL;
}

int fs_utimens(const char* path, const timespec*, fuse_file_info* fi) {
  if (fi && fi->fh) return 0;
  if (!path) return -ENOENT;
  if (std::strcmp(path, "/") == 0) return 0;
  return find(path) ? 0 : -ENOENT;  // a volume keeps no times
}

int fs_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  u64 total = 0;
  for (const blk_ref& d : blk_disks()) total += blk_info(d.get()).capacity_bytes;
  st->f_bsize = st->f_frsize = 512;
  st->f_blocks = total / 512;
  st->f_namemax = 255;
  return 0;
}

const fuse_operations ops = [] {
  fuse_operations o{};
  o.init = fs_init;
  o.getattr = fs_getattr;
  o.readdir = fs_readdir;
  o.open = fs_open;
  o.release = fs_release;
  o.read = fs_read;
  o.write = fs_write;
  o.fsync = fs_fsync;
  o.truncate = fs_truncate;
  o.utimens = fs_utimens;
  o.statfs = fs_statfs;
  return o;
}();

struct export_state {
  std::mutex m;
  std::condition_variable cv;
  fuse* f = nullptr;
  std::thread loop;
  bool loop_ended = false;
  std::string dir;
};

export_state& E() {
  static auto* e = new export_state;
  return *e;
}

bool make_dir(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/')
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (i < dir.size()) cur += dir[i];
  }
  return true;
}

// A lazy unmount: umount2 for root, fusermount3 for the user who mounted it. True when nothing
// is mounted on the folder any more.
bool detach_mount(const std::string& dir) {
  if (umount2(dir.c_str(), MNT_DETACH) == 0 || errno == EINVAL) return true;
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", dir.c_str(), nullptr};
  pid_t pid = 0;
  int status = 0;
  return posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                      environ) == 0 &&
         waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True once the session's connection has ended (its device reports an error).
bool connection_ended(fuse* f) {
  pollfd p{fuse_session_fd(fuse_get_session(f)), 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

// Closes the session's device, which ends its connection, and leaves in its place a descriptor
// that reports an ended connection too (a pipe without a reader): libfuse's unmount polls it and
// then leaves the folder alone instead of unmounting it a second time.
void end_connection_before_unmount(fuse* f) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  close(p[0]);
  (void)dup3(p[1], fuse_session_fd(fuse_get_session(f)), O_CLOEXEC);
  close(p[1]);
}

}  // namespace

std::string file_name(const blk_disk_info& info) {
  const std::vector<u8>& p = info.ident;
  for (size_t at = IDENT_HEADER; at + 4 <= p.size();) {
    const u8 code_set = p[at] & 0x0F, type = p[at + 1] & 0x0F, len = p[at + 3];
    if (at + 4 + len > p.size()) break;
    if (code_set == CODE_SET_BINARY && type == ID_TYPE_VENDOR && len == UNIT_ID_LENGTH) {
      const u32 unit =
          p[at + 4] | p[at + 5] << 8 | p[at + 6] << 16 | static_cast<u32>(p[at + 7]) << 24;
      char name[16];
      std::snprintf(name, sizeof name, "U%02u", unit);
      return name;
    }
    at += 4 + len;
  }
  std::string n = info.name;
  std::replace(n.begin(), n.end(), ':', '-');
  return n;
}

bool start(const std::string& dir, std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = std::string("/dev/fuse: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A server that died left its mount behind: the folder answers "not connected".
  if (stat(dir.c_str(), &st) != 0 && errno == ENOTCONN) umount2(dir.c_str(), MNT_DETACH);
  if (!make_dir(dir)) {
    *why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  // max_read is a mount option as well as a connection setting.
  const std::string options = "fsname=zorva-volumes,subtype=zorva,auto_unmount,max_read=" +
                              std::to_string(MAX_TRANSFER_BYTES);
  const char* argv[] = {"zorva-host", "-o", options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) {
    *why = "the FUSE session could not be made";
    return false;
  }
  if (fuse_mount(f, dir.c_str()) != 0) {
    fuse_destroy(f);
    *why = "mounting on " + dir + " failed";
    return false;
  }
  export_state& e = E();
  {
    std::lock_guard<std::mutex> g(e.m);
    e.f = f;
    e.dir = dir;
    e.loop_ended = false;
  }
  e.loop = std::thread([f] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, MAX_SERVING_THREADS);
    fuse_loop_cfg_set_idle_threads(cfg, MAX_SERVING_THREADS);
    fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    std::lock_guard<std::mutex> g(E().m);
    E().loop_ended = true;
    E().cv.notify_all();
  });
  printk(KERN_INFO "zorva-host: volumes exported as files in %s\n", dir.c_str());
  return true;
}

bool stop(unsigned wait_ms) {
  export_state& e = E();
  fuse* f;
  {
    std::lock_guard<std::mutex> g(e.m);
    f = e.f;
  }
  if (!f) return true;
  // The connection's number, for an abort should files held open keep the session alive.
  struct stat st {};
  const bool have_dev = stat(e.dir.c_str(), &st) == 0;
  // Unmounting (lazily, so open files do not hold it) ends the session once nothing holds it;
  // the loop then returns. libfuse's own unmount closes the session's descriptor, which its
  // serving threads still read: it runs only after they ended.
  fuse_exit(f);
  const bool detached = detach_mount(e.dir);
  std::unique_lock<std::mutex> g(e.m);
  const auto ended = [&e] { return e.loop_ended; };
  if (!e.cv.wait_for(g, std::chrono::milliseconds(wait_ms / 2), ended) && have_dev) {
    // A program still has a volume file open: its requests fail from here on.
    printk(KERN_WARNING "zorva-host: volume files still open, aborting the export's connection\n");
    const std::string abort =
        "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
    if (std::FILE* a = std::fopen(abort.c_str(), "w")) {
      std::fputs("1", a);
      std::fclose(a);
    }
  }
  if (!e.cv.wait_for(g, std::chrono::milliseconds(wait_ms - wait_ms / 2), ended)) {
    printk(KERN_WARNING "zorva-host: the volume export's threads did not end within %u ms\n",
           wait_ms);
    return false;
  }
  g.unlock();
  e.loop.join();
  // The folder is unmounted already; a file still open there keeps the connection alive.
  if (detached && !connection_ended(f)) end_connection_before_unmount(f);
  fuse_unmount(f);
  fuse_destroy(f);
  // Files a program still held when the connection ended are never released by the session.
  {
    std::lock_guard<std::mutex> og(O().m);
    for (handle* h : O().list) delete h;
    O().list.clear();
  }
  g.lock();
  e.f = nullptr;
  return true;
}

}  // namespace volume_export
