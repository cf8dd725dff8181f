#include "firmware/bkgnd/expand_record.h"

#include <cstring>

#include "interface/byteorder.h"

namespace {

u32 word_sum(const u8* b) {
  u32 s = 0;
  for (u32 w = 0; w < xp_rec::WORDS; ++w) s += zbytes::le32(b + 4 * w);
  return s;
}

}  // namespace

void expand_record_encode(const expand_progress& p, u8 (&out)[xp_rec::SIZE]) {
  using namespace xp_rec;
  std::memset(out, 0, SIZE);
  out[UNIT] = p.unit;
  out[DIRECTION] = p.direction;
  out[RUNNING] = p.running;
  out[WINDOW_STEP] = p.window_step;
  zbytes::put_le64(out + WINDOW_START, p.window_start);
  zbytes::put_le64(out + WINDOW_END, p.window_end);
  zbytes::put_le32(out + WINDOW_SIZE, p.window_size);
  zbytes::put_le64(out + BLOCKS_LEFT, p.blocks_left_to_expand);
  zbytes::put_le32(out + ITERATION_BLOCKS, p.iteration_block_count);
  zbytes::put_le64(out + TOTAL_BLOCKS, p.total_blocks);
  zbytes::put_le64(out + FIRST_WINDOW_START, p.first_window_start);
  zbytes::put_le64(out + BUFFER, p.buffer);
  zbytes::put_le32(out + BUFFER_BLOCKS, p.buffer_size_in_blocks);
  zbytes::put_le32(out + BUFFER_ABSOLUTE, p.buffer_absolute);
  zbytes::put_le32(out + SIGNATURE, p.configuration_signature);
  zbytes::put_le32(out + SAVE_COUNTER, p.save_counter);
  zbytes::put_le32(out + CHECKSUM, EXPAND_RECORD_SUM - word_sum(out));
}

bool expand_record_decode(const u8 (&in)[xp_rec::SIZE], expand_progress* p) {
  using namespace xp_rec;
  if (word_sum(in) != EXPAND_RECORD_SUM) return false;
  p->unit = in[UNIT];
  p->direction = in[DIRECTION];
  p->running = in[RUNNING];
  p->window_step = in[WINDOW_STEP];
  p->window_start = zbytes::le64(in + WINDOW_START);
  p->window_end = zbytes::le64(in + WINDOW_END);
  p->window_size = zbytes::le32(in + WINDOW_SIZE);
  p->blocks_left_to_expand = zbytes::le64(in + BLOCKS_LEFT);
  p->iteration_block_count = zbytes::le32(in + ITERATION_BLOCKS);
  p->total_blocks = zbytes::le64(in + TOTAL_BLOCKS);
  p->first_window_start = zbytes::le64(in + FIRST_WINDOW_START);
  p->buffer = zbytes::le64(in + BUFFER);
  p->buffer_size_in_blocks = zbytes::le32(in + BUFFER_BLOCKS);
  p->buffer_absolute = zbytes::le32(in + BUFFER_ABSOLUTE);
  p->configuration_signature = zbytes::le32(in + SIGNATURE);
  p->save_counter = zbytes::le32(in + SAVE_COUNTER);
  return true;
}
