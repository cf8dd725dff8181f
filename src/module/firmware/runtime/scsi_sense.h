// Sense data, built in one place and decoded in one place: the SCSI-to-ATA translation's
// refusals and task-file errors, the SCSI targets' CHECK CONDITION replies and the decoding of a
// drive's answer all go through these two functions, so the two formats are laid out once.
//
// No state; callable from any context.
#pragma once

#include "hw/scsi.h"
#include "kernel/types.h"

struct sense_code {
  u8 key;
  u8 asc;
  u8 ascq;
};

enum class sense_format : u8 {
  fixed,       // 18 bytes, a 32-bit information field
  descriptor,  // 8-byte header and, with information, one information descriptor (20 bytes)
};

// Writes current-error sense data into out (room bytes; never past it, zero-filling what it
// covers) and returns the bytes written. With information (the failing LBA, say) the descriptor
// format carries it in an information descriptor (type 0, VALID, 8 bytes); the fixed format
// carries it with VALID only when it fits in 32 bits, and otherwise leaves VALID clear and the
// field zero, since the low half of a wider value would name the wrong block.
u32 sense_build(u8* out, u32 room, sense_format format, sense_code code,
                const u64* information = nullptr);

// The format that byte 0 announces (bit 7 masked): descriptor for 72h/73h, fixed otherwise.
sense_format sense_format_of(u8 byte0);

struct sense_decoded {
  u8 response;  // byte 0 without bit 7
  sense_code code;
  bool valid;       // the information field is valid
  u64 information;  // 32 bits in the fixed format, 64 in an information descriptor
};

// Decodes fixed (70h/71h) or descriptor (72h/73h) sense of length bytes, with bit 7 of byte 0
// masked (this controller's physical layer sets it on both). Descriptors are walked within the
// stated additional length and the given length. False for any other response code.
bool sense_decode(const u8* sense, u32 length, sense_decoded* out);
