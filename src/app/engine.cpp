#include "app/engine.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "enc/encode.h"
#include "util/file_io.h"
#include "image/load.h"
#include "image/messages.h"
#include "image/metadata.h"
#include "app/naming.h"
#include "image/resize.h"
#include "image/target_size.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

#ifndef RENAME_NOREPLACE
constexpr unsigned RENAME_NOREPLACE = 1u << 0;
#endif

struct AutoFormat {
    std::string_view loaded;
    std::string_view chosen;
};

// The output format of "auto" by loaded format; anything not listed becomes "jpeg".
constexpr std::array<AutoFormat, 8> AUTO_FORMATS{{
    {"jpeg", "jpeg"},
    {"png", "png"},
    {"webp", "webp"},
    {"tiff", "tiff"},
    {"avif", "avif"},
    {"heif", "png"},
    {"gif", "png"},
    {"svg", "png"},
}};
constexpr std::string_view AUTO_FALLBACK_FORMAT = "jpeg";

struct FormatExtension {
    std::string_view format;
    std::string_view extension;
};

constexpr std::array<FormatExtension, 5> OUTPUT_EXTENSIONS{{
    {"jpeg", "jpg"},
    {"png", "png"},
    {"webp", "webp"},
    {"avif", "avif"},
    {"tiff", "tiff"},
}};

constexpr std::string_view TEMP_MARK = ".kestrin-XXXXXX";
// Bytes of the output name kept in a temporary name, so that it stays within NAME_MAX.
constexpr std::size_t TEMP_NAME_KEEP = 200;
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

std::string io_failure(int error_number) { return friendly_error_message(io_error_text(error_number)); }

// The umask, read once without changing it where /proc allows.
mode_t read_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
        } catch (...) {
            break;
        }
    }
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

mode_t process_umask() {
    static std::once_flag once;
    static mode_t value = 022;
    std::call_once(once, [] { value = read_umask(); });
    return value;
}

// A temporary file beside the destination; removed unless it was published.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        fd_.close();
        if (!path_.empty() && !published_) ::unlink(path_.c_str());
    }

    // Creates the file exclusively; the error number on failure, else 0.
    int create(const fs::path& destination) {
        fs::path dir = destination.parent_path();
        if (dir.empty()) dir = ".";
        std::string name = destination.filename().native();
        if (name.size() > TEMP_NAME_KEEP) name.resize(TEMP_NAME_KEEP);
        std::string pattern = (dir / ("." + name + std::string(TEMP_MARK))).native();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        fd_.reset(fd);
        path_ = std::move(pattern);
        return 0;
    }

    int fd() const { return fd_.get(); }
    int close() { return fd_.close(); }

    // Moves the finished file to the destination; with `replace` false an existing name is kept.
    int publish(const fs::path& destination, bool replace) {
        const int error = move_into_place(destination, replace);
        if (error == 0) published_ = true;
        return error;
    }

private:
    int move_into_place(const fs::path& destination, bool replace) {
        const char* from = path_.c_str();
        const char* to = destination.c_str();
        if (replace) return ::rename(from, to) == 0 ? 0 : errno;
        if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP) return error;
        // The file system cannot rename without replacing: a hard link never replaces either.
        if (::link(from, to) == 0) {
            ::unlink(from);
            return 0;
        }
        error = errno;
        if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) return error;
        // No hard links either: claim the name exclusively, then replace our own placeholder.
        const int claim = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (claim < 0) return errno;
        ::close(claim);
        if (::rename(from, to) == 0) return 0;
        error = errno;
        ::unlink(to);
        return error;
    }

    UniqueFd fd_;
    std::string path_;
    bool published_ = false;
};

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

bool is_existing_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing ancestors; the error number on failure, else 0.
int create_dir_all(const fs::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int error = errno;
    if (error != ENOENT) return is_existing_directory(dir) ? 0 : error;
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const int parent_error = create_dir_all(parent); parent_error != 0) return parent_error;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    error = errno;
    return is_existing_directory(dir) ? 0 : error;
}

int copy_contents(int from, int to) {
    std::vector<std::uint8_t> buffer(COPY_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int error = write_all(to, std::span(buffer.data(), static_cast<std::size_t>(n))); error != 0)
            return error;
    }
}

// Every step of one file; fills `result` as it goes and returns at the first outcome.
void run_steps(const BatchTask& task, const Settings& settings, std::uint64_t index, ReservedPaths& reserved,
               FileResult& result) {
    const fs::path file = task.file.empty() ? fs::path(task.path) : task.file;
    const fs::path root = task.root_dir.empty() ? fs::path(task.root) : task.root_dir;

    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        result.message = io_error_message(errno);
        return;
    }
    result.inputSize = static_cast<std::uint64_t>(st.st_size);

    auto loaded = load_image(file);
    if (!loaded) {
        result.message = std::move(loaded.error());
        return;
    }
    const std::string loaded_format = std::move(loaded->format);
    const std::uint32_t source_width = loaded->source_width;
    const std::uint32_t source_height = loaded->source_height;
    const bool has_alpha = loaded->has_alpha;
    result.sourceWidth = source_width;
    result.sourceHeight = source_height;
    if (loaded_format == "gif" && loaded->frames >= 2) result.message = std::string(MSG_FIRST_FRAME_ONLY);

    const std::string choice = choose_output_format(settings.outputFormat, loaded_format);
    result.format = choice;

    // The decoded pixels become the working image; nothing is copied.
    Rgba8Image working = std::move(loaded->image);
    const auto target = resize_target(working.width, working.height, settings.resize);
    if (target) {
        auto resized = apply_resize(std::move(working), *target);
        if (!resized) {
            result.message = std::move(resized.error());
            return;
        }
        working = std::move(*resized);
    }
    if (choice == "jpeg" && has_alpha) flatten_onto_white(working);

    Bytes bytes;
    std::uint8_t quality_used = settings.quality;
    bool target_met = true;
    if (settings.qualityMode == "target") {
        auto encoded = encode_to_target_size(working, choice, target_byte_budget(settings.targetKb));
        if (!encoded) {
            result.message = std::move(encoded.error());
            return;
        }
        bytes = std::move(encoded->bytes);
        quality_used = encoded->quality;
        target_met = encoded->target_met;
    } else {
        auto encoded = encode_image(working, choice, settings.quality, settings.lossless);
        if (!encoded) {
            result.message = std::move(encoded.error());
            return;
        }
        bytes = std::move(*encoded);
    }
    const std::uint32_t written_width = working.width;
    const std::uint32_t written_height = working.height;
    working = Rgba8Image{};  // the pixels are no longer needed

    if (settings.keepMetadata) {
        if (const auto source = read_whole_file(file)) {
            if (auto carried = transfer_metadata(*source, bytes)) bytes = std::move(*carried);
        }
    }

    const std::uint32_t name_width = target ? target->width : source_width;
    const std::uint32_t name_height = target ? target->height : source_height;
    auto named = [&] {
        std::lock_guard guard(reserved.lock);
        return resolve_output_path(NamingRequest{file, root, std::string(output_extension(choice)), settings,
                                                 reserved.keys, index, name_width, name_height});
    }();
    if (!named) {
        result.message = std::move(named.error());
        return;
    }
    const std::optional<fs::path>& destination = *named;
    const bool replace = settings.output.conflict == "overwrite";

    if (choice == loaded_format && !target && settings.onlyIfSmaller && bytes.size() >= result.inputSize) {
        bytes = Bytes{};
        result.status = std::string(STATUS_ORIGINAL);
        result.message = std::string(MSG_INPUT_KEPT);
        result.outputSize = result.inputSize;
        result.width = source_width;
        result.height = source_height;
        result.quality = settings.quality;
        if (!destination) {
            result.outputPath = task.path;
            result.ok = true;
            return;
        }
        if (auto copied = copy_original(file, *destination, replace); !copied) {
            result.status = std::string(STATUS_ERROR);
            result.message = std::move(copied.error());
            return;
        }
        result.outputPath = path_text(*destination);
        result.ok = true;
        return;
    }

    if (!destination) {
        result.status = std::string(STATUS_SKIPPED);
        result.message = std::string(MSG_SKIPPED_EXISTING);
        result.ok = true;
        return;
    }
    if (auto made = create_output_directories(destination->parent_path()); !made) {
        result.message = std::move(made.error());
        return;
    }
    if (auto written = write_output_file(*destination, bytes, replace); !written) {
        result.message = std::move(written.error());
        return;
    }

    result.outputPath = path_text(*destination);
    result.outputSize = bytes.size();
    result.width = written_width;
    result.height = written_height;
    result.quality = quality_used;
    result.ok = true;
    if (target_met) {
        result.status = std::string(STATUS_DONE);
    } else {
        result.status = std::string(STATUS_SIZE_MISSED);
        result.message = target_missed_message(bytes.size());
    }
}

}  // namespace

std::string choose_output_format(std::string_view setting, std::string_view loaded_format) {
    if (setting != "auto") {
        for (const auto& entry : OUTPUT_EXTENSIONS) {
            if (entry.format == setting) return std::string(setting);
        }
    }
    for (const auto& entry : AUTO_FORMATS) {
        if (entry.loaded == loaded_format) return std::string(entry.chosen);
    }
    return std::string(AUTO_FALLBACK_FORMAT);
}

std::string_view output_extension(std::string_view format) {
    for (const auto& entry : OUTPUT_EXTENSIONS) {
        if (entry.format == format) return entry.extension;
    }
    return OUTPUT_EXTENSIONS.front().extension;
}

std::uint64_t target_byte_budget(std::uint32_t target_kb) {
    const double budget = round_half_away(static_cast<double>(target_kb) * 1024.0);
    return budget < 1024.0 ? 1024 : static_cast<std::uint64_t>(budget);
}

std::string target_missed_message(std::uint64_t length) {
    const auto kb = static_cast<std::uint64_t>(round_half_away(static_cast<double>(length) / 1024.0));
    return "未达到目标体积，已取最小结果（约 " + std::to_string(kb) + " KB）";
}

std::expected<void, std::string> create_output_directories(const fs::path& dir) {
    if (const int error = create_dir_all(dir); error != 0) return std::unexpected(io_failure(error));
    return {};
}

std::expected<void, std::string> write_output_file(const fs::path& destination, std::span<const std::uint8_t> bytes,
                                                   bool replace) {
    const mode_t mode = 0666 & ~process_umask();
    TempFile temp;
    if (const int error = temp.create(destination); error != 0) return std::unexpected(io_failure(error));
    if (const int error = write_all(temp.fd(), bytes); error != 0) return std::unexpected(io_failure(error));
    ::fchmod(temp.fd(), mode);  // best effort: some file systems keep no permission bits
    if (const int error = temp.close(); error != 0) return std::unexpected(io_failure(error));
    if (const int error = temp.publish(destination, replace); error != 0) return std::unexpected(io_failure(error));
    return {};
}

std::expected<void, std::string> copy_original(const fs::path& input, const fs::path& destination, bool replace) {
    if (auto made = create_output_directories(destination.parent_path()); !made) return made;
    if (path_key(input) == path_key(destination)) return {};

    UniqueFd source(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return std::unexpected(io_failure(errno));
    struct stat source_st {};
    if (::fstat(source.get(), &source_st) != 0) return std::unexpected(io_failure(errno));
    // The destination may name the input itself through another path or a link.
    struct stat destination_st {};
    if (::stat(destination.c_str(), &destination_st) == 0 && destination_st.st_dev == source_st.st_dev &&
        destination_st.st_ino == source_st.st_ino)
        return {};

    TempFile temp;
    if (const int error = temp.create(destination); error != 0) return std::unexpected(io_failure(error));
    if (const int error = copy_contents(source.get(), temp.fd()); error != 0) return std::unexpected(io_failure(error));
    ::fchmod(temp.fd(), source_st.st_mode & 07777);  // best effort, as for written files
    if (const int error = temp.close(); error != 0) return std::unexpected(io_failure(error));
    if (const int error = temp.publish(destination, replace); error != 0) return std::unexpected(io_failure(error));
    return {};
}

FileResult process_one(const BatchTask& task, const Settings& settings, std::uint64_t index,
                       ReservedPaths& reserved) {
    const auto start = std::chrono::steady_clock::now();
    FileResult result = task_error_result(task);
    result.quality = settings.quality;
    try {
        run_steps(task, settings, index, reserved, result);
    } catch (const std::bad_alloc&) {
        result.status = std::string(STATUS_ERROR);
        result.ok = false;
        result.outputPath.clear();
        result.message = friendly_error_message(MEMORY_LIMIT_EXCEEDED);
    }
    return stamp_duration(std::move(result), start);
}
