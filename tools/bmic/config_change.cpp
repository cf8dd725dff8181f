/*
 * Builds the request bodies for labelling a unit, reordering units and splitting a mirror, each as
 * a zeroed byte vector for the caller to send. The split reuses create_buffer and adds its own
 * fields on top.
 */
#include "config_change.h"

#include <algorithm>

namespace bmic {

namespace {
void put16(std::vector<u8>& b, u32 at, u32 v) {
  b[at] = static_cast<u8>(v), b[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8>& b, u32 at, u32 v) {
  for (u32 i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

std::vector<u8> label_request(u32 identifier, const std::string& label) {
  std::vector<u8> b(LABEL_REQUEST_SIZE, 0);
  put32(b, 0, identifier);
  // Longer labels are cut at 64 bytes, and one of exactly 64 has no terminating zero.
  std::copy_n(label.begin(), std::min<size_t>(label.size(), LABEL_TEXT_SIZE), b.begin() + 4);
  return b;
}

std::vector<u8> reorder_request(const std::vector<u32>& order) {
  if (order.size() <= ORDER_SHORT_ENTRIES) {
    std::vector<u8> b(ORDER_HEADER_SIZE, 0);
    // Units not named map to themselves: {1, 0} becomes 1, 0, 2, 3 and so on up to 31.
    for (u32 k = 0; k < ORDER_SHORT_ENTRIES; ++k)
      b[k] = static_cast<u8>(k < order.size() ? order[k] : k);
    return b;
  }
  std::vector<u8> b(ORDER_HEADER_SIZE + 2 * order.size(), 0);
  // The long form repeats its first 32 entries as bytes; 33 entries make 40 + 66 = 106 bytes in
  // all.
  for (u32 k = 0; k < ORDER_SHORT_ENTRIES; ++k) b[k] = static_cast<u8>(order[k]);
  put16(b, ORDER_LONG_OFFSET, ORDER_HEADER_SIZE);
  put16(b, ORDER_LONG_COUNT, static_cast<u32>(order.size()));
  for (size_t k = 0; k < order.size(); ++k)
    put16(b, static_cast<u32>(ORDER_HEADER_SIZE + 2 * k), order[k]);
  return b;
}

std::vector<u8> split_request(const split_plan& p) {
  volume_plan v;
  v.level = p.keep_level;
  v.drives = p.keep;
  v.blocks = p.blocks;
  v.strip_blocks = p.strip_blocks;
  v.signature = p.signature;
  v.configured_drives = p.configured_drives;
  std::vector<u8> b = create_buffer(v);
  // No drives to keep gives an empty buffer, and the writes below would run outside it.
  if (b.empty()) return b;
  b[SPLIT_FLAGS] = SPLIT_MIRROR;
  put32(b, SPLIT_SIGNATURE, p.split_signature);
  put16(b, SPLIT_SECOND_UNIT, p.second_unit);
  return b;
}

}  // namespace bmic
