// The "drive" console commands and "show dev_path_detail".
#pragma once

// Declares the call that registers drive commands with the console, and the handlers, which take
// an argument count and vector and return a status.
void drive_cli_init();
int cli_show_drive_params(int argc, char** argv);
int cli_drive_temperature_show(int argc, char** argv);
int cli_show_drv_errlog(int argc, char** argv);
int cli_show_drv_errlog_all(int argc, char** argv);
int cli_drv_clear_errlog(int argc, char** argv);
int cli_drive_get_phy_rate(int argc, char** argv);
int cli_is_drive_direct_attached(int argc, char** argv);
int cli_show_dev_path_detail(int argc, char** argv);
