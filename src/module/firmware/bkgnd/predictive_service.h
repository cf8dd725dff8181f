// The background pass's service of drives that reported a predicted failure: each is handed to
// the configuration (predictive_fail_drive) once, except the target of a running rebuild, which
// waits for the rebuild to end unless its carrier is authentic or the rebuild fills a spare.
//
// Context: the background task only.
#pragma once

void service_predictive_failures();
