// The run sequence: command line, phases in their fixed order, final stage and exit map.
#pragma once

int fwupd_main(int argc, char** argv);
int exit_value_for_status(int status);
void print_usage();
