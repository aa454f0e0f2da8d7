// Per-file processing: load, resize, flatten, encode, carry metadata, name, then write the new
// bytes, keep the input or skip.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "app/naming.h"
#include "app/records.h"
#include "app/settings.h"

inline constexpr std::string_view MSG_FIRST_FRAME_ONLY = "仅处理动图首帧";
inline constexpr std::string_view MSG_SKIPPED_EXISTING = "同名文件已存在，已跳过";
inline constexpr std::string_view MSG_INPUT_KEPT = "已保留原文件（重新编码体积更大）";
inline constexpr std::string_view MSG_CANCELLED = "已取消";

/// The batch's naming book (the reserved output path keys among it) and its "reserved paths" lock.
struct ReservedPaths {
    std::mutex lock;
    NameBook book;
};

/// The most memory processing the task is expected to take at once, in bytes, from its probed
/// size: the decoded image with what its decoder holds beside it, the resized image, and the
/// encoder's working memory (times the probes a byte-budget search with `threads` encoder threads
/// encodes at once). An estimate, on the safe side.
std::uint64_t estimated_peak_memory(const BatchTask& task, const Settings& settings, unsigned threads = 1);

/// Turns one task into its complete, stamped result; `index` is the task's position from 1 (the
/// naming's {index}), `threads` the decoder and encoder threads this file may use. Never fails:
/// every failure is a result with status "error" and its user message.
FileResult process_one(const BatchTask& task, const Settings& settings, std::uint64_t index, ReservedPaths& reserved,
                       unsigned threads = 1);
