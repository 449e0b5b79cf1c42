// velna_codes' subcommands on the gateway's databases: import, export,
// backup and restore.
#pragma once

// Whether cmd is one of them.
bool db_command(const char *cmd);
// Runs it: 0 success, 1 bad input, 2 bad usage; one line on stderr.
int db_main(int argc, char **argv);
