#pragma once

struct zorva_ctlr_info;

namespace ahcitest {

// A driver adapter record whose register block is `registers`, bound to `child_root`.
zorva_ctlr_info* vpal_ctx_make(void* registers, void* child_root);
void vpal_ctx_free(zorva_ctlr_info* h);
bool vpal_ctx_has_isr(const zorva_ctlr_info* h);
void* vpal_ctx_isr_arg(const zorva_ctlr_info* h);

}  // namespace ahcitest
