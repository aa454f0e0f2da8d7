/*
 * Each batch function ignores its arguments and returns a fixed value: no file results, one
 * worker, empty text.
 */
#include "batch.h"
// stub
std::vector<FileResult> run_batch(const std::vector<BatchTask>&, const nlohmann::json&, const std::atomic<bool>&, bool) { return {}; }
unsigned batch_worker_count(std::uint32_t, std::size_t, unsigned) { return 1; }
// The same word for every status.
std::string_view progress_word(std::string_view) { return "失败"; }
std::string progress_line(const FileResult&) { return {}; }
std::string format_human_size(std::uint64_t) { return {}; }
