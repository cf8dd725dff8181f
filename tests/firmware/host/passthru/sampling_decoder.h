// A decoder of the periodic-sampling snapshot, written from the reply's byte table: the 16-byte
// header, then the controller, volume, enclosure and drive sections (each either the 4-byte
// empty form or its content), then black-box bytes to the end of what was used.
#pragma once

#include <string>
#include <vector>

#include "passthru_machine.h"

namespace pt {

// Filled only from the 64-byte form of the section; after the 4-byte form it stays zeroed, so
// check has_controller before trusting a zero.
struct sampled_controller {
  u32 length, pci, subsystem;
  std::string product, serial, firmware;
  u16 word48, word50;
  u8 last_lockup, temperature, caution, maximum, asic;
};

struct sampled_volume {
  u16 unit, flags;
  std::vector<u8> page_83;
  u16 array;
  u8 fault_tolerance, distribution, state;
  u16 block_size;
  u64 blocks;
};

struct sampled_drive {
  u16 number, flags;
  std::string vendor, product, serial, revision;
  u16 array, box_index, bay;
  u8 device_type, temperature, threshold, maximum, failure_reason, i2c_box;
  u64 blocks;
  u16 block_size, erase_percent;
  u8 link_rate0, link_rate1;
  u16 bp_id;
};

// One list section kept as raw entries, each entry_size bytes long. A section of length 8 with
// count 0 is present but has no entries, unlike the 4-byte form. Volumes and drives are decoded
// further, while boxes stay raw.
struct sampled_list {
  bool present = false;  // false: the 4-byte empty form
  u32 length = 0;
  u16 count = 0, entry_size = 0;
  std::vector<std::vector<u8>> entries;
};

struct sample {
  u16 version = 0, flags = 0;
  u32 mask = 0, bytes_used = 0, reserved = 0;
  bool has_controller = false;
  sampled_controller controller{};
  sampled_list volumes, boxes, drives;
  std::vector<sampled_volume> volume_entries;
  std::vector<sampled_drive> drive_entries;
  // Stays 0 when decoding stops early with an error.
  size_t black_box_at = 0;
  std::string error;  // empty when the layout was consistent
};

// Walks the sections in order with one cursor, since a section's start is known only from the
// lengths before it. The first inconsistency sets error and returns what was read so far.
// bytes_used is stored but not compared with anything, which is left to the caller.
inline sample decode_sample(const std::vector<u8>& b) {
  sample s;
  if (b.size() < 16) {
    s.error = "shorter than the header";
    return s;
  }
  s.version = le16(b, 0);
  s.flags = le16(b, 2);
  s.mask = le32(b, 4);
  s.bytes_used = le32(b, 8);
  s.reserved = le32(b, 12);
  size_t at = 16;
  // Checks that n bytes remain from the cursor; ending exactly at the buffer's end passes. With 64
  // bytes received, a full controller section at 16 needs 80 and fails.
  auto need = [&](size_t n) {
    if (at + n > b.size())
      s.error = "section runs past the bytes received at " + std::to_string(at);
    return s.error.empty();
  };
  if (!need(4)) return s;
  const u32 ctl_length = le32(b, at);
  if (ctl_length == 64) {
    if (!need(64)) return s;
    sampled_controller& c = s.controller;
    s.has_controller = true;
    c.length = ctl_length;
    c.pci = le32(b, at + 4);
    c.subsystem = le32(b, at + 8);
    c.product = text(b, at + 12, 16);
    c.serial = text(b, at + 28, 15);
    c.firmware = text(b, at + 44, 4);
    c.word48 = le16(b, at + 48);
    c.word50 = le16(b, at + 50);
    c.last_lockup = b[at + 52];
    c.temperature = b[at + 53];
    c.caution = b[at + 54];
    c.maximum = b[at + 55];
    c.asic = b[at + 56];
    at += 64;
  } else if (ctl_length == 4) {
    at += 4;
  } else {
    s.error = "controller section of length " + std::to_string(ctl_length);
    return s;
  }
  for (sampled_list* l : {&s.volumes, &s.boxes, &s.drives}) {
    if (!need(4)) return s;
    const u32 length = le32(b, at);
    if (length == 4) {
      at += 4;
      continue;
    }
    // The count and entry size exist only in the long form, so an empty section ending the buffer
    // must not be asked for 8 bytes.
    if (!need(8)) return s;
    l->present = true;
    l->length = length;
    l->count = le16(b, at + 4);
    l->entry_size = le16(b, at + 6);
    // Four drives of 112 bytes give 8 + 4 * 112 = 456. Even the largest 16-bit count and size fit
    // in u32, so the sum cannot wrap.
    if (length != 8u + static_cast<u32>(l->count) * l->entry_size) {
      s.error = "list length " + std::to_string(length) + " does not match its entries";
      return s;
    }
    // Must precede the loop, whose iterators are formed without a further check.
    if (!need(length)) return s;
    for (u32 i = 0; i < l->count; ++i) {
      const size_t e = at + 8 + i * l->entry_size;
      l->entries.emplace_back(b.begin() + static_cast<long>(e),
                              b.begin() + static_cast<long>(e + l->entry_size));
    }
    at += length;
  }
  for (const std::vector<u8>& e : s.volumes.entries) {
    // Entries of one list share a size, so either all are decoded or none. Another size leaves
    // error empty and shows only as an empty volume_entries.
    if (e.size() != 40) break;
    sampled_volume v{};
    v.unit = le16(e, 0);
    v.flags = le16(e, 2);
    v.page_83.assign(e.begin() + 4, e.begin() + 20);
    v.array = le16(e, 20);
    v.fault_tolerance = e[22];
    v.distribution = e[23];
    v.state = e[24];
    v.block_size = le16(e, 30);
    v.blocks = le64(e, 32);
    s.volume_entries.push_back(v);
  }
  for (const std::vector<u8>& e : s.drives.entries) {
    // As for volumes, any other entry size leaves drive_entries empty without an error.
    if (e.size() != 112) break;
    sampled_drive d{};
    d.number = le16(e, 0);
    d.flags = le16(e, 2);
    d.vendor = text(e, 4, 8);
    d.product = text(e, 12, 16);
    d.serial = text(e, 28, 40);
    d.revision = text(e, 68, 4);
    d.array = le16(e, 72);
    d.box_index = le16(e, 74);
    d.bay = le16(e, 76);
    d.device_type = e[78];
    d.temperature = e[79];
    d.threshold = e[80];
    d.maximum = e[81];
    d.failure_reason = e[82];
    d.i2c_box = e[83];
    d.blocks = le64(e, 96);
    d.block_size = le16(e, 104);
    d.erase_percent = le16(e, 106);
    d.link_rate0 = e[108];
    d.link_rate1 = e[109];
    d.bp_id = le16(e, 110);
    s.drive_entries.push_back(d);
  }
  // The cursor now stands just past the drive section.
  s.black_box_at = at;
  return s;
}

}  // namespace pt
