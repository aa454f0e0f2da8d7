// Input discovery (files and walked directories) and inspection on up to 8 threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

/// Expands and inspects the inputs; one record per file found, in discovery order. Never fails.
std::vector<JobRecord> inspect_inputs(const std::vector<std::string>& inputs, bool recursive);

/// Appends the supported regular files under `dir` in listing order; never follows a link.
void walk_image_dir(const std::filesystem::path& dir, bool recursive, const std::filesystem::path& root,
                    std::vector<InputEntry>& entries);

/// Probes one entry into a record without id.
JobRecord inspect_one(const std::filesystem::path& path, const std::filesystem::path& root);

/// The starting record of an entry: texts of path, root, name and parent; everything else empty.
JobRecord new_job_record(const std::filesystem::path& path, const std::filesystem::path& root);
