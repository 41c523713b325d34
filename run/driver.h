// Run driver: one whole run of srcmix, from the command line to the exit status.
#pragma once

// Exit statuses: a clean run, a run that wrote an error line, the usage text.
constexpr int exit_clean = 0;
constexpr int exit_error = 1;
constexpr int exit_usage = 2;

// Runs srcmix with a main-style argument vector and returns the exit status; a run that ends
// because objdump died of the keyboard's SIGINT or SIGQUIT dies of the same signal instead, and
// one whose standard output lost its reader dies of SIGPIPE.
int run_srcmix(int argc, char** argv);
