// /proc: directories and text entries with a mode, old-style read (page, offset, count, eof) and
// write handlers, removal by path. Removing an entry waits for reads and writes in progress.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

struct file;

// Fills `page` (PAGE_SIZE bytes) for the reader at offset `off`, at most `count` bytes; answers
// the byte count (or a negative errno), sets *eof at the end, and *start to where the bytes
// begin (null: the page holds the whole text from offset 0).
using read_proc_t = int (*)(char* page, char** start, long off, int count, int* eof, void* data);
// `buffer` is user memory (copy_from_user); answers count or a negative errno.
using write_proc_t = int (*)(file* f, const char* buffer, unsigned long count, void* data);

// Mode bits as the host defines them (S_IFDIR, S_IFREG, S_IWUSR ...), plus the kernel's group.
#include <sys/stat.h>
#ifndef S_IRUGO
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#endif

struct proc_dir_entry {
  const char* name;
  unsigned mode;
  read_proc_t read_proc;
  write_proc_t write_proc;
  void* data;
  proc_dir_entry* parent;
  void* kernel_;  // private
};

// parent null: the root of /proc. Null on failure (a name taken, a bad name).
KAPI proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
KAPI proc_dir_entry* create_proc_entry(const char* name, unsigned mode, proc_dir_entry* parent);
KAPI proc_dir_entry* create_proc_read_entry(const char* name, unsigned mode, proc_dir_entry* parent,
                                            read_proc_t read, void* data);
// name may be a path below parent ("dir/entry"); a directory goes with what it holds.
KAPI void remove_proc_entry(const char* name, proc_dir_entry* parent);
KAPI proc_dir_entry* proc_root_driver();  // "driver"
KAPI proc_dir_entry* proc_root_scsi();    // "scsi"

// Host side, for the management socket and tests: paths are relative to /proc ("driver/x/y"),
// permissions are checked against the caller's credentials (kernel/uaccess.h).
KAPI int proc_read(const std::string& path, std::string* out);  // 0 or negative errno
KAPI long proc_write(const std::string& path,
                     const std::string& text);  // bytes taken or negative errno
KAPI std::vector<std::string> proc_list(const std::string& dir);
