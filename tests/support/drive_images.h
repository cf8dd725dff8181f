// Drive image files of a test machine and where each sits: an image is a physical drive (its
// serial number and settings travel with it), placed at a connector and port ("0:2", "1:0") or
// left out. Between two starts a test moves, swaps or pulls images as an operator moves drives
// between bays, ports and boxes; `lines` gives the machine description for the next start.
//
// Header-only; needs only the standard library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ztest {

class drive_images {
 public:
  struct drive {
    std::string at;        // "connector:port", empty when the drive is out of the machine
    uint64_t blocks = 0;   // 512-byte blocks
    std::string settings;  // further drive settings ("ssd", "rpm=7200")
    std::string serial;    // empty: the image's name
  };

  explicit drive_images(std::string var_dir) : var_(std::move(var_dir)) {}
  void set_var(std::string var_dir) { var_ = std::move(var_dir); }

  std::string path(const std::string& name) const { return var_ + "/drives/" + name + ".img"; }
  uint64_t blocks(const std::string& name) const { return drives_.at(name).blocks; }
  const std::string& at(const std::string& name) const { return drives_.at(name).at; }
  bool known(const std::string& name) const { return drives_.count(name) != 0; }

  // A fresh zeroed image of `blocks` blocks (sparse), placed at `at` (empty: out).
  void create(const std::string& name, uint64_t blocks, const std::string& at,
              const std::string& settings = "") {
    std::filesystem::create_directories(var_ + "/drives");
    { std::ofstream(path(name), std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path(name), blocks * 512);
    drives_[name] = drive{at, blocks, settings};
  }
  // An image file already in the folder (made by an earlier run), of `blocks` blocks.
  void adopt(const std::string& name, uint64_t blocks, const std::string& at) {
    drives_[name] = drive{at, blocks, ""};
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
  // Places the drive at `at`, taking out whatever sat there.
  void move(const std::string& name, const std::string& at) {
    for (auto& [n, d] : drives_)
      if (n != name && d.at == at) d.at.clear();
    drives_.at(name).at = at;
  }
  void set_serial(const std::string& name, const std::string& serial) {
    drives_.at(name).serial = serial;
  }
  void swap(const std::string& a, const std::string& b) {
    std::swap(drives_.at(a).at, drives_.at(b).at);
  }
  void pull(const std::string& name) { drives_.at(name).at.clear(); }

  void write_at(const std::string& name, uint64_t offset, const std::vector<uint8_t>& bytes) const {
    std::fstream f(path(name), std::ios::binary | std::ios::in | std::ios::out);
    if (!f) throw std::runtime_error("no image " + path(name));
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read_at(const std::string& name, uint64_t offset, size_t length) const {
    std::vector<uint8_t> b(length, 0);
    std::ifstream f(path(name), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
    return b;
  }

  // The description lines of the drives in the machine (image paths relative to the var folder).
  // A drive keeps its serial number (by default the image's name) wherever it goes.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    for (const auto& [name, d] : drives_) {
      if (d.at.empty()) continue;
      std::string l = "drive = " + d.at + " sectors=" + std::to_string(d.blocks) +
                      " image=drives/" + name +
                      ".img serial=" + (d.serial.empty() ? name : d.serial);
      if (!d.settings.empty()) l += " " + d.settings;
      v.push_back(l);
    }
    return v;
  }

 private:
  std::string var_;
  std::map<std::string, drive> drives_;
};

}  // namespace ztest
