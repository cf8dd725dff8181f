// The driver's adapter records for the virtual-PAL tests, kept apart: the driver's headers and
// the firmware's request records each have their own SG element type.
#include "vpal_ctx.h"

#include "glue/zorva.h"

namespace ahcitest {

zorva_ctlr_info* vpal_ctx_make(void* registers, void* child_root) {
  auto* h = new zorva_ctlr_info{};
  h->vaddr = registers;
  set_virtual_pal_root(h, child_root);
  return h;
}
void vpal_ctx_free(zorva_ctlr_info* h) { delete h; }
bool vpal_ctx_has_isr(const zorva_ctlr_info* h) { return h->isr != nullptr; }
void* vpal_ctx_isr_arg(const zorva_ctlr_info* h) { return h->isr_arg; }

}  // namespace ahcitest
