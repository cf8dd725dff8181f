// The enclosure layer's built entry points into the tables of the floors below.
#include "firmware/bringup/install_tables.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/pal/encl_services.h"

void install_encl() {
  encl_pal.ses_page_length = ses_page_length;
  encl_pal.ses_received_diags_page = ses_received_diags_page;
}
