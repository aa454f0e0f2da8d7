// Input discovery (files and walked directories) and inspection on up to 8 threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/// Most inspection workers that run at once.
inline constexpr std::size_t INSPECT_MAX_WORKERS = 8;

struct InputEntry {
    std::filesystem::path path;
    std::filesystem::path root;
};

struct JobRecord {
    std::string id;
    std::string path;
    std::string root;
    std::string name;
    std::string parent;
    std::string format;
    std::string message;
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 1;
    bool ok = false;
    bool has_alpha = false;
    std::filesystem::path file;      ///< the entry's path as the file system knows it
    std::filesystem::path root_dir;  ///< the entry's root as the file system knows it
};

/// What the inspection workers of one call share.
struct InspectContext {
    InspectContext(const std::vector<InputEntry>& inputs_, unsigned __int128 prefix_)
        : inputs(inputs_), prefix(prefix_), slots(inputs_.size()) {}

    std::atomic<std::size_t> next{0};
    const std::vector<InputEntry>& inputs;
    unsigned __int128 prefix = 0;
    std::mutex lock;  ///< "inspect results"
    std::vector<std::optional<JobRecord>> slots;
};

/// Expands and inspects the inputs; one record per file found, in discovery order. Never fails.
std::vector<JobRecord> inspect_inputs(const std::vector<std::string>& inputs, bool recursive);

/// Appends the supported regular files under `dir` in listing order; never follows a link.
void walk_image_dir(const std::filesystem::path& dir, bool recursive, const std::filesystem::path& root,
                    std::vector<InputEntry>& entries);

/// The body of one inspection worker: inspects entries by the shared counter into their slots.
void inspect_worker_loop(InspectContext& context);

/// Probes one entry into a record without id.
JobRecord inspect_one(const std::filesystem::path& path, const std::filesystem::path& root);

/// The starting record of an entry: texts of path, root, name and parent; everything else empty.
JobRecord new_job_record(const std::filesystem::path& path, const std::filesystem::path& root);

/// The job id: the batch prefix and the entry index in decimal, joined by a hyphen.
std::string job_id(unsigned __int128 prefix, std::size_t index);

/// Whole milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
unsigned __int128 batch_prefix_now();
