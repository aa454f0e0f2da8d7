#include "run.h"
// stub
Settings settings_from_cli(const CliOptions&) { return {}; }
int run_main_flow(const CliOptions&) { return 1; }
std::string format_batch_report(const std::vector<FileResult>&) { return "{}"; }
std::uint64_t saved_bytes(const std::vector<FileResult>&) { return 0; }
