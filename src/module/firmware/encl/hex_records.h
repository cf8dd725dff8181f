// Intel HEX text of the programmable controllers' firmware images (the cache module's PIC, the
// backplane PIC, the drive carriers): the records of the text one at a time and each record's
// characters as bytes. The text is outside input: every access is bounded by the image's
// length, a record never reaches past the text and no record is converted into more bytes than
// its buffer holds.
#pragma once

#include "firmware/runtime/bounded_reader.h"
#include "kernel/types.h"

// One record of the text: its characters after the ':' up to the line's end.
struct hex_record {
  u32 at = 0;      // offset of the first character after ':'
  u32 length = 0;  // characters
  u32 line = 0;    // the record's number in the text, from 1
};

// A record's characters are counted from the one after its ':': the count takes characters
// 0-1, the address 2-5, the type 6-7, the data follow.
inline constexpr u32 HEX_TYPE_AT = 7;
inline constexpr u32 HEX_DATA_AT = 8;
inline constexpr u32 HEX_RECORD_CHARS_MIN = 10;  // count, address, type and checksum
inline constexpr u32 HEX_RECORD_OVERHEAD = 5;    // bytes besides the data
// The record buffer of the controllers' bootloaders: a record of 27 data bytes at most.
inline constexpr u32 HEX_RECORD_BYTES_MAX = 32;
inline constexpr u8 HEX_TYPE_DATA = 0x00;
inline constexpr u8 HEX_TYPE_END = 0x01;

// The text's records from `start` up to the first `stop` byte or the image's end.
struct hex_walk {
  bounded_reader text;
  u32 end;
  u32 pos;
  u32 line = 0;
  hex_walk(const u8* image, u32 size, u32 start, u8 stop)
      : text(image, size), end(text.find(start, stop)), pos(start) {}
  // The next record; false at the text's end.
  bool next(hex_record* out);
  // The character of the type's low digit ('\0' for a record too short to have one).
  char type_of(const hex_record& r);
};

enum class hex_fault : u8 { none, bad_digit, short_record, too_long };

// The record's characters as bytes into `out` (room for `capacity`): a character that is not a
// hexadecimal digit (its index in *bad_at), an odd count or a record shorter than its fixed
// fields (*bad_at: the index of the character after it), or more bytes than `capacity`.
hex_fault hex_convert(hex_walk& w, const hex_record& r, u8* out, u32 capacity, u32* n, u32* bad_at);

// A converted record agrees with itself: its count byte names the data it carries and its bytes
// sum to 0 (the checksum is the two's complement of the others' sum).
bool hex_record_sound(const u8* bytes, u32 n);
