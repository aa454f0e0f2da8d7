/*
 * Every function returns a fixed or passed-through value: empty results, the result unstamped, an
 * empty JSON object, no status counting as ok, zero bytes saved and the report "{}".
 */
#include "records.h"
// stub
FileResult task_error_result(const BatchTask&) { return {}; }
FileResult path_error_result(std::string_view, std::string_view) { return {}; }
FileResult stamp_duration(FileResult r, std::chrono::steady_clock::time_point) { return r; }
nlohmann::json file_result_to_json(const FileResult&) { return nlohmann::json::object(); }
bool status_is_ok(std::string_view) { return false; }
std::uint64_t saved_bytes(const std::vector<FileResult>&) { return 0; }
std::string format_batch_report(const std::vector<FileResult>&) { return "{}"; }
