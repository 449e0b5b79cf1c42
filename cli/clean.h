// velna_codes clean: several captures of one button to the code to save.
#pragma once

// Reads one Pronto line per press on standard input and prints the saved
// code's Pronto line, its protocol and parameters (or "unknown") and
// "score N". Returns the exit status: 0, or 1 with one line on stderr.
int cmd_clean(int argc, char **argv);
