// Disassembler command: objdump -drl on the object file, its listing on a given descriptor.
#pragma once

// Runs "objdump -drl -- input" found on PATH, without a shell, its standard output on
// listing_fd and its standard error left alone, and waits for it. True when it exits with 0.
// Ctrl-C while it runs ends objdump, not srcmix: the failed run is then reported as any other.
bool run_disassembler(const char* input, int listing_fd);
