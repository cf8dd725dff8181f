// The enclosure processors' own serial output: every present box's I/O modules whose enclosure
// processor keeps it in READ BUFFER buffers 0 and 1 are asked for both buffers, and the text
// goes into this controller's serial output buffer between a start and an end line.
#include <algorithm>
#include <cstring>

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"

namespace {

constexpr u32 SEP_SOB_BOXES = 16;
constexpr u32 SEP_SOB_MODULES = 2;
constexpr u16 SEP_SOB_NO_SEP = 29;
constexpr u32 SEP_SOB_READ_BYTES = 1024;
constexpr u32 SEP_SOB_TEXT_MAX = 1023;  // characters of one buffer put into the output
constexpr u32 SEP_SOB_SECTORS = SEP_SOB_READ_BYTES / 512;  // of the buffer a read takes
constexpr u8 SEP_SOB_READ_MODE = 2;
constexpr u8 SEP_SOB_BUFFER_IDS = 2;
constexpr u32 SEP_SOB_ALLOC_TRIES = 100;  // ticks a module waits for its request and buffer

enum class sob_read : u8 { ok, refused, failed };

// The logical request and the 2-sector buffer of one module, waited for 1 tick at a time.
class sob_io {
 public:
  sob_io() {
    for (u32 t = 0; t < SEP_SOB_ALLOC_TRIES && !ready(); ++t) {
      if (!L_) L_ = alloc_logical_request_no_wait();
      if (!buffer_)
        buffer_ = static_cast<u8*>(XRRAM_Alloc_No_Wait(SEP_SOB_SECTORS, &desc_, 1));
      if (!ready()) OS_sleep(1);
    }
  }
  ~sob_io() {
    if (buffer_) XRRAM_Free(desc_);
    if (L_) free_logical_request(L_);
  }
  sob_io(const sob_io&) = delete;
  sob_io& operator=(const sob_io&) = delete;
  bool ready() const { return L_ && buffer_; }

  // READ BUFFER of buffer `id`; *length gets the bytes of text (up to the first NUL).
  sob_read read(u32 sep, u8 id, u32* length) {
    *length = 0;
    std::memset(buffer_, 0, SEP_SOB_READ_BYTES);
    physical_request* p = get_physical_from_logical(L_);
    if (!p) return sob_read::failed;
    const u8 s = ic_wait_command(sep, L_, p, hw::SCSI_READ_BUFFER, SEP_SOB_READ_MODE, buffer_,
                                 SEP_SOB_READ_BYTES, u64{id} << 24);
    const u8 error = p->iop_error;
    const u8 key = p->iop_sense_key & 0x0F;
    const u32 short_by = error == IOP_ERR_DATA_SHORT ? p->iop_residual : 0;
    finished_with_physical(L_);
    if (!driver_status_ok(s) && error != IOP_ERR_DATA_SHORT)
      return error == IOP_ERR_CHECK && key == hw::SK_ILLEGAL_REQUEST ? sob_read::refused
                                                                     : sob_read::failed;
    const u32 got = SEP_SOB_READ_BYTES - std::min(SEP_SOB_READ_BYTES, short_by);
    const u8* end = std::find(buffer_, buffer_ + got, u8{0});
    *length = static_cast<u32>(end - buffer_);
    return sob_read::ok;
  }
  const u8* buffer() const { return buffer_; }

 private:
  logical_request* L_ = nullptr;
  mem_block_desc* desc_ = nullptr;
  u8* buffer_ = nullptr;
};

// The text of one buffer, cut to SEP_SOB_TEXT_MAX characters and without carriage returns, between
// its start and end lines (to the serial output buffer only).
void put_text(u32 sep, u8 id, const u8* text, u32 length) {
  char out[SEP_SOB_TEXT_MAX];
  u32 n = 0;
  for (u32 i = 0; i < std::min(length, SEP_SOB_TEXT_MAX); ++i)
    if (text[i] != '\r') out[n++] = static_cast<char>(text[i]);
  mrv_guard lock;
  UART_Print(1, "Start SEP SOB (device=D%03u buffer_id=%u)\n", sep, u32{id});
  sob_put_data(n, out);
  UART_Print(1, "End SEP SOB\n");
}

u32 pal_flags(u32 sep) {
  mrv_guard lock;
  const pal_device_info* e = pal_entry(sep);
  return e ? e->Flags : 0;
}

void harvest_module(u32 box, u32 module, u32 sep) {
  sob_io io;
  if (!io.ready()) return;
  for (u8 id = 0; id < SEP_SOB_BUFFER_IDS; ++id) {
    if (id == 1 && (pal_flags(sep) & DEVFLAG_SEP_SOB_NO_BUFFER1)) break;
    u32 length = 0;
    const sob_read r = io.read(sep, id, &length);
    if (r == sob_read::refused && id == 1) {
      mrv_guard lock;
      if (pal_device_info* e = pal_entry(sep)) e->Flags |= DEVFLAG_SEP_SOB_NO_BUFFER1;
      return;
    }
    if (r != sob_read::ok) {
      bkgnd_peers.sep_fatal_cmd_error(box, module);
      return;
    }
    if (length) put_text(sep, id, io.buffer(), length);
  }
}

// The enclosure processor of a module to ask, or SEP_SOB_NO_SEP.
u32 module_sep(u32 box, u32 module) {
  mrv_guard lock;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!b.present || !(b.io_module_present_map & (1u << module))) return SEP_SOB_NO_SEP;
  const u32 sep = b.io_module[module].sep_index;
  if (sep == SEP_SOB_NO_SEP || sep >= DRIVE_PARAMS_COUNT || !drive_params[sep].non_disk_device_present)
    return SEP_SOB_NO_SEP;
  return sep;
}

}  // namespace

void enclosure_sep_log_harvest(u32) {
  for (u32 box = 0; box < SEP_SOB_BOXES; ++box)
    for (u32 module = 0; module < SEP_SOB_MODULES; ++module) {
      const u32 sep = module_sep(box, module);
      if (sep == SEP_SOB_NO_SEP || bkgnd_peers.sep_fatal_cmd_errors(box, module) != 0 ||
          !(pal_flags(sep) & DEVFLAG_SEP_SOB))
        continue;
      harvest_module(box, module, sep);
    }
}
