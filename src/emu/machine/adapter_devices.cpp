// The machine's software-RAID adapter (with its I2C population) and cache adapter.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emu/adapter/adapter.h"
#include "emu/i2c/cache_pic.h"
#include "emu/machine/machine.h"
#include "kernel/log.h"

namespace emu {

namespace {

// The parts whose contents outlive a run of the server, as files under var/nvram.
struct persisted_part {
  u8 address;
  const char* file;
};
// Each part sits on the engine bus at its address, and its file name is joined to nvram_dir. Load,
// save and write-through all walk this table, so a new row is covered by all three.
constexpr persisted_part kPersisted[] = {
    {hw::I2C_ADDR_BOOTSTRAP_NVRAM, "bootstrap.bin"},
    {hw::I2C_ADDR_LOCAL_NVRAM, "local.bin"},
    {hw::I2C_ADDR_CACHE_NVRAM, "cache.bin"},
};

std::filesystem::path nvram_dir(const machine_desc& d) {
  return std::filesystem::path(d.var_dir) / "nvram";
}

// The image size comes from the part, not the file. A part with empty contents or without a
// readable file is skipped and keeps what it had.
void load_parts(i2c_fabric& f, const machine_desc& d) {
  for (const persisted_part& p : kPersisted) {
    std::vector<u8> cur = i2c_device_contents(f, hw::I2C_BUS_ENGINE, p.address);
    if (cur.empty()) continue;
    std::ifstream in(nvram_dir(d) / p.file, std::ios::binary);
    if (!in) continue;
    std::vector<u8> img(cur.size());
    in.read(reinterpret_cast<char*>(img.data()), static_cast<std::streamsize>(img.size()));
    // Catches both directions: for a 256-byte part, a 255-byte file fails the gcount test, and a
    // 257-byte file still has a byte to peek.
    if (in.gcount() != static_cast<std::streamsize>(img.size()) || in.peek() != EOF) {
      printk(KERN_WARNING "machine: %s/%s has the wrong size, using a fresh image\n",
             nvram_dir(d).c_str(), p.file);
      continue;
    }
    i2c_device_fill(f, hw::I2C_BUS_ENGINE, p.address, 0, img);
  }
}

// Replaces one part's file whole: a new file beside it, flushed to the disk, renamed over the
// old one and the folder flushed, so a kill at any moment leaves the old contents or the new.
bool save_part(const std::filesystem::path& dir, const char* file, const std::vector<u8>& mem) {
  const std::filesystem::path path = dir / file;
  const std::filesystem::path tmp = dir / (std::string(file) + ".tmp");
  // Takes the error by value, since the logging and the unlink may change errno. It returns false
  // so that callers can log, clean up and leave in one statement.
  auto fail = [&](const char* step, int err) {
    printk(KERN_ERR "machine: NVRAM write not kept: %s %s: %s\n", step, path.c_str(),
           std::strerror(err));
    ::unlink(tmp.c_str());
    return false;
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create the new copy of", errno);
  size_t done = 0;
  while (done < mem.size()) {
    // A write may be partial: if 100 of 256 bytes go out, the next pass starts at byte 100 with
    // 156 left.
    const ssize_t n = ::write(fd, mem.data() + done, mem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("cannot write the new copy of", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("cannot flush the new copy of", err);
  }
  if (::close(fd) != 0) return fail("cannot close the new copy of", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot replace", errno);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    const int r = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    // The rename has already happened here, so the new contents are under the final name and only
    // their durability is in doubt.
    if (r != 0) return fail("cannot flush the folder of", err);
  }
  return true;
}

void save_parts(i2c_fabric& f, const machine_desc& d) {
  for (const persisted_part& p : kPersisted) {
    std::vector<u8> cur = i2c_device_contents(f, hw::I2C_BUS_ENGINE, p.address);
    if (!cur.empty()) save_part(nvram_dir(d), p.file, cur);
  }
}

// Every write a part acknowledges reaches its file before the next transaction on the bus.
void write_through(i2c_fabric& f, const machine_desc& d) {
  const std::filesystem::path dir = nvram_dir(d);
  for (const persisted_part& p : kPersisted) {
    const char* file = p.file;
    // The hook outlives this call, so it captures the folder by value; the file name points to a
    // string literal. A failed save is only logged.
    i2c_set_commit_hook(f, hw::I2C_BUS_ENGINE, p.address,
                        [dir, file](const std::vector<u8>& mem) { save_part(dir, file, mem); });
  }
}

}  // namespace

bool build_adapter_devices(machine& m, std::string* error) {
  const machine_desc& d = m.desc();
  if (machine_has_adapter(d)) {
    auto a = std::make_shared<swraid_adapter>();
    i2c_populate(a->fabric, d.i2c, machine_board(d));
    // Call this once per start: backed_cache_pic_state deletes the mark left by
    // machine_power_loss, so a second call would miss the brownout.
    if (d.backed.mib != 0) cache_pic_model_install(a->fabric, backed_cache_pic_state(d));
    if (d.i2c.persist) {
      load_parts(a->fabric, d);
      // Hooked up after load_parts, so filling the parts from their files does not write those
      // files again.
      write_through(a->fabric, d);
    }
    if (!swraid_adapter_plug(*a, swraid_adapter_desc{})) {
      *error = "the PCI bus refused the software-RAID adapter";
      return false;
    }
    m.set_adapter(a);
    // Registered only once the plug succeeded. The copies of the pointer and the description keep
    // both valid until teardown runs.
    m.add_teardown([a, d] {
      swraid_adapter_unplug(*a);
      if (d.i2c.persist) save_parts(a->fabric, d);
    });
  }
  if (d.cache_adapter) {
    auto c = std::make_shared<cache_adapter>();
    if (!cache_adapter_plug(*c, cache_adapter_desc{})) {
      *error = "the PCI bus refused the cache adapter";
      // The RAID adapter, if built, already belongs to the machine with its teardown registered,
      // so nothing is undone here.
      return false;
    }
    m.set_cache_adapter(c);
    m.add_teardown([c] { cache_adapter_unplug(*c); });
  }
  return true;
}

}  // namespace emu
