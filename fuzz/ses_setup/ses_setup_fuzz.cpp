// The enclosure set-up's readers of an enclosure processor's SES pages: the configuration page,
// then another page read as the supported-pages list, the additional element status (for one
// bay), the element descriptors (with the configuration) and an NVRAM buffer descriptor. The
// readers are pure: the input is handed to them as the pages the set-up read.
//
// Input: u8 bay count, u8 bay, u16 length of the configuration page, the configuration page, the
// other page (the rest; its first 4 bytes are also the NVRAM descriptor).
#include <cstddef>
#include <cstring>
#include <vector>

#include "firmware/encl/ses_pages.h"

namespace {

void sink(void* ctx, const char* name, const char* text) {
  // Touch every byte of both texts: a text not ended inside its buffer shows under ASan.
  auto* n = static_cast<size_t*>(ctx);
  *n += std::strlen(name) + std::strlen(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 4) return 0;
  const u32 bay_count = data[0], bay = data[1];
  size_t config_length = static_cast<size_t>(data[2]) << 8 | data[3];
  data += 4;
  size -= 4;
  if (config_length > size) config_length = size;
  // Copies of exactly the bytes held, so a read past them shows under ASan.
  const std::vector<u8> config(data, data + config_length);
  const std::vector<u8> other(data + config_length, data + size);
  const u32 csize = static_cast<u32>(config.size()), osize = static_cast<u32>(other.size());

  ses_config_layout l;
  const bool config_ok = ses_parse_config(config.data(), csize, &l) == ses_fault::none;
  bool listed = false;
  (void)ses_supported_lists(other.data(), osize, SES_PAGE_HOST_MODE, &listed);
  bool found = false, eiioe = false;
  u8 element = 0;
  (void)ses_find_bay_element(other.data(), osize, bay_count, bay, &found, &element, &eiioe);
  // Element 0 is the overall element only with EIIOE; without it the elements count from 0.
  if (found && ((element == 0 && eiioe) || element > SES_MAX_BAY_ELEMENTS)) __builtin_trap();
  if (config_ok) {
    if (l.bay_count > SES_MAX_BAY_ELEMENTS) __builtin_trap();
    size_t n = 0;
    (void)ses_walk_descriptors(other.data(), osize, config.data(), csize, l, sink, &n);
  }
  if (osize >= 4) {
    u32 slot = 0, slots = 0;
    if (ses_nvram_geometry(other.data(), &slot, &slots) == ses_fault::none &&
        (slot < SES_NVRAM_SLOT_MIN || slot > SES_NVRAM_SLOT_MAX || slots > SES_NVRAM_SLOTS_MAX))
      __builtin_trap();
  }
  return 0;
}
