// velna_codes' subcommands on the home file: devices and their buttons,
// groups and activities.
#pragma once

// Whether cmd is one of them ("device", "group", "activity").
bool home_command(const char *cmd);
// Runs it: 0 success, 1 refused, 2 bad usage; one line on stderr.
int home_main(int argc, char **argv);
