// velna_codes convert: a code file to standard output in another format.
#pragma once

// argv[2] the file (- for standard input), then --from FORMAT / --to FORMAT.
// Returns the exit status: 0, 1 bad input, 2 bad usage.
int cmd_convert(int argc, char **argv);
