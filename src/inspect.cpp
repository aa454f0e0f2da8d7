/*
 * Each function returns an empty result: no records, no entries appended, and default-constructed
 * records whose ok is false and whose frames is 1.
 */
#include "inspect.h"
// stub
std::vector<JobRecord> inspect_inputs(const std::vector<std::string>&, bool) { return {}; }
void walk_image_dir(const std::filesystem::path&, bool, const std::filesystem::path&, std::vector<InputEntry>&) {}
JobRecord inspect_one(const std::filesystem::path&, const std::filesystem::path&) { return {}; }
JobRecord new_job_record(const std::filesystem::path&, const std::filesystem::path&) { return {}; }
