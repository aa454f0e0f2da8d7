#include "app/inspect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "image/formats.h"
#include "image/load.h"
#include "image/messages.h"
#include "util/owned.h"
#include "util/paths.h"
#include "util/workers.h"

namespace fs = std::filesystem;

namespace {

std::string u128_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

struct InputEntry {
    fs::path path;
    fs::path root;
};

// What the inspection workers of one call share.
struct InspectContext {
    InspectContext(const std::vector<InputEntry>& inputs_, unsigned __int128 prefix_)
        : inputs(inputs_), prefix(prefix_), slots(inputs_.size()) {}

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};  // set when a worker cannot start or fails: the others end early
    const std::vector<InputEntry>& inputs;
    unsigned __int128 prefix = 0;
    std::mutex lock;  // "inspect results"
    std::vector<std::optional<JobRecord>> slots;
};

// The job id: the batch prefix and the entry index in decimal, joined by a hyphen.
std::string job_id(unsigned __int128 prefix, std::size_t index) {
    return u128_decimal(prefix) + "-" + std::to_string(index);
}

// Whole milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
unsigned __int128 batch_prefix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

// Appends the supported regular files under `dir` in listing order; never follows a link.
void walk_image_dir(const fs::path& dir, bool recursive, const fs::path& root, std::vector<InputEntry>& entries) {
    Owned<DIR, ::closedir> stream(::opendir(dir.c_str()));
    if (!stream) return;
    // readdir returns null both at the end and on an error; either way the listing ends here.
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path joined = dir / fs::path(std::string(name));
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(joined.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                type = DT_REG;
            } else if (S_ISDIR(st.st_mode)) {
                type = DT_DIR;
            } else {
                continue;  // links and everything else
            }
        }
        if (type == DT_REG) {
            if (is_supported_input(joined)) entries.push_back({std::move(joined), root});
        } else if (type == DT_DIR) {
            if (recursive) walk_image_dir(joined, recursive, root, entries);
        }
    }
}

// The starting record of an entry: texts of path and root; everything else empty.
JobRecord new_job_record(const fs::path& path, const fs::path& root) {
    JobRecord record;
    record.path = path_text(path);
    record.root = path_text(root);
    record.file = path;
    record.root_dir = root;
    return record;
}

// Probes one entry into a record without id.
JobRecord inspect_one(const fs::path& path, const fs::path& root) {
    JobRecord record = new_job_record(path, root);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) record.size = static_cast<std::uint64_t>(st.st_size);
    if (!is_supported_input(path)) {
        record.message = std::string(MSG_UNSUPPORTED_FORMAT);
        return record;
    }
    const auto info = probe_image(path);
    if (!info) {
        record.message = user_message(info.error());
        return record;
    }
    record.size = info->file_size;
    record.width = info->width;
    record.height = info->height;
    record.ok = true;
    return record;
}

// The body of one inspection worker: inspects entries by the shared counter into their slots.
void inspect_worker_loop(InspectContext& context) {
    for (;;) {
        if (context.stop.load(std::memory_order_relaxed)) return;
        const std::size_t index = context.next.fetch_add(1);
        if (index >= context.inputs.size()) return;
        const InputEntry& entry = context.inputs[index];
        JobRecord record = inspect_one(entry.path, entry.root);
        record.id = job_id(context.prefix, index);
        std::lock_guard guard(context.lock);
        context.slots[index] = std::move(record);
    }
}

}  // namespace

std::vector<JobRecord> inspect_inputs(const std::vector<std::string>& inputs, bool recursive) {
    std::vector<InputEntry> entries;
    for (const std::string& input : inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) != 0) continue;
        const fs::path path(input);
        if (S_ISREG(st.st_mode)) {
            if (is_supported_input(path)) entries.push_back({path, path.parent_path()});
        } else if (S_ISDIR(st.st_mode)) {
            walk_image_dir(path, recursive, path, entries);
        }
    }
    if (entries.empty()) return {};

    InspectContext context(entries, batch_prefix_now());

    const std::size_t count = std::min(entries.size(), INSPECT_MAX_WORKERS);
    run_scoped_workers(count, context.stop, [&context] { inspect_worker_loop(context); });

    std::lock_guard guard(context.lock);
    std::vector<JobRecord> records;
    records.reserve(context.slots.size());
    for (auto& slot : context.slots) {
        if (slot) records.push_back(std::move(*slot));
    }
    return records;
}
