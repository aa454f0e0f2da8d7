#include "run.h"
// stub
int run_main_flow(const CliOptions&) { return 1; }
