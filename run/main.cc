// srcmix: an object file's disassembly with its source lines woven in.
#include "run/driver.h"

int main(int argc, char** argv) { return run_srcmix(argc, argv); }
