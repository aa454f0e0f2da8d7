#include "app/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "app/naming.h"
#include "app/output_file.h"
#include "image/encode.h"
#include "image/formats.h"
#include "image/load.h"
#include "image/messages.h"
#include "image/metadata.h"
#include "image/resize.h"
#include "image/target_size.h"
#include "util/file_io.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

// One file's work: the task, the run's settings and what the batch lends it.
struct FileJob {
    const BatchTask& task;
    const Settings& settings;
    std::uint64_t index;
    ReservedPaths& reserved;
    unsigned threads;
    fs::path file;  // the file-system paths of the task's input and root
    fs::path root;
};

// The new bytes, with the quality they were made at and the size of the image they show.
struct Encoded {
    Bytes bytes;
    std::uint8_t quality = 0;
    bool target_met = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The byte budget of the target mode: targetKb x 1024, at least 1024.
std::uint64_t target_byte_budget(std::uint32_t target_kb) {
    const double budget = round_half_away(static_cast<double>(target_kb) * 1024.0);
    return budget < 1024.0 ? 1024 : static_cast<std::uint64_t>(budget);
}

// The message of a missed byte budget for output of this length.
std::string target_missed_message(std::uint64_t length) {
    const auto kb = static_cast<std::uint64_t>(round_half_away(static_cast<double>(length) / 1024.0));
    return "未达到目标体积，已取最小结果（约 " + std::to_string(kb) + " KB）";
}

FileResult failed(FileResult result, const Error& error) {
    result.status = std::string(STATUS_ERROR);
    result.ok = false;
    result.message = user_message(error);
    return result;
}

FileResult failed(FileResult result, std::string message) {
    result.status = std::string(STATUS_ERROR);
    result.ok = false;
    result.message = std::move(message);
    return result;
}

// The input's length from its metadata, links followed.
Result<std::uint64_t> input_size(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail_os(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// The input's ICC profile and EXIF block, read again from the file; a failed read carries nothing.
SourceMetadata input_metadata(const fs::path& file) {
    const auto source = read_whole_file(file);
    if (!source) return {};
    return read_source_metadata(*source);
}

// The decoded image brought to the resize target and, for JPEG output, flattened onto white; then
// encoded at the settings' quality or to their byte budget, with the input's metadata when asked.
Result<Encoded> encode_file(const FileJob& job, Rgba8Image image, const std::optional<ResizeTarget>& target,
                            std::string_view format, bool flatten) {
    if (target) {
        auto resized = apply_resize(std::move(image), *target);
        if (!resized) return std::unexpected(std::move(resized.error()));
        image = std::move(*resized);
    }
    if (flatten) flatten_onto_white(image);

    const Settings& s = job.settings;
    SourceMetadata metadata;
    if (s.keepMetadata) metadata = input_metadata(job.file);
    EncodeRequest request{format, s.quality, s.lossless, std::nullopt, job.threads, &metadata};
    if (s.qualityMode == "target") request.budget = target_byte_budget(s.targetKb);
    auto encoded = encode_output(image, request);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return Encoded{std::move(encoded->bytes), encoded->quality, encoded->target_met, image.width, image.height};
}

// How the output is named: the format's extension and the size the template's {width} and {height} show.
struct OutputName {
    std::string_view format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The output path under the "reserved paths" lock: already reserved, or nothing under "skip".
std::expected<std::optional<fs::path>, std::string> name_output(const FileJob& job, const OutputName& name) {
    std::lock_guard guard(job.reserved.lock);
    return resolve_output_path(NamingRequest{job.file, job.root, std::string(output_extension(name.format)),
                                             job.settings, job.reserved.book, job.index, name.width, name.height});
}

// Publishes through `publish(destination, replace)`, from the name the naming gave. A name that
// something else took in the meantime (another process, or a link the naming could not see through)
// makes the no-replace publish fail with EEXIST: the name then counts as taken, and the naming runs
// again by the policy. The path published under, or nothing when the policy skips the file.
template <class Publish>
std::expected<std::optional<fs::path>, std::string> publish_named(const FileJob& job, const OutputName& name,
                                                                  std::optional<fs::path> destination,
                                                                  Publish&& publish) {
    const bool replace = job.settings.output.conflict == "overwrite";
    while (destination) {
        auto published = publish(*destination, replace);
        if (published) return destination;
        if (published.error().os_error == ECANCELED) return std::unexpected(std::string(MSG_CANCELLED));
        if (replace || published.error().os_error != EEXIST) return std::unexpected(user_message(published.error()));
        auto renamed = name_output(job, name);
        if (!renamed) return std::unexpected(std::move(renamed.error()));
        destination = std::move(*renamed);
    }
    return std::nullopt;
}

FileResult skipped(FileResult result) {
    result.status = std::string(STATUS_SKIPPED);
    result.message = std::string(MSG_SKIPPED_EXISTING);
    result.ok = true;
    return result;
}

// The input takes the place of the new bytes: copied to the output name, or left where it is when
// the naming gave none.
FileResult keep_input(FileResult result, const FileJob& job, const OutputName& name,
                      std::optional<fs::path> destination) {
    result.status = std::string(STATUS_ORIGINAL);
    result.message = std::string(MSG_INPUT_KEPT);
    result.outputSize = result.inputSize;
    result.width = result.sourceWidth;
    result.height = result.sourceHeight;
    result.quality = job.settings.quality;
    if (destination) {
        // Every name the naming may give instead lies in the same directory.
        if (auto made = create_output_directories(destination->parent_path()); !made)
            return failed(std::move(result), made.error());
    }
    const auto copied = publish_named(job, name, std::move(destination), [&](const fs::path& to, bool replace) {
        return copy_original(job.file, to, replace);
    });
    if (!copied) return failed(std::move(result), copied.error());
    // Without a name (the policy skips) the input stays where it is.
    result.outputPath = *copied ? path_text(**copied) : job.task.path;
    result.ok = true;
    return result;
}


// The new bytes written to the output name.
FileResult write_new_bytes(FileResult result, const FileJob& job, const OutputName& name, fs::path destination,
                           const Encoded& encoded) {
    // Every name the naming may give instead lies in the same directory.
    if (auto made = create_output_directories(destination.parent_path()); !made)
        return failed(std::move(result), made.error());
    const auto written = publish_named(job, name, std::move(destination), [&](const fs::path& to, bool replace) {
        return write_output_file(to, encoded.bytes, replace);
    });
    if (!written) return failed(std::move(result), written.error());
    if (!*written) return skipped(std::move(result));

    result.outputPath = path_text(**written);
    result.outputSize = encoded.bytes.size();
    result.width = encoded.width;
    result.height = encoded.height;
    result.quality = encoded.quality;
    result.ok = true;
    if (encoded.target_met) {
        result.status = std::string(STATUS_DONE);
    } else {
        result.status = std::string(STATUS_SIZE_MISSED);
        result.message = target_missed_message(encoded.bytes.size());
    }
    return result;
}

// Every step of one file, in order; each fills in what it learns, and the first failure ends it.
FileResult run_steps(const FileJob& job, FileResult result) {
    const Settings& settings = job.settings;
    const auto size = input_size(job.file);
    if (!size) return failed(std::move(result), size.error());
    result.inputSize = *size;

    auto loaded = load_image(job.file, job.threads);
    if (!loaded) return failed(std::move(result), loaded.error());
    result.sourceWidth = loaded->source_width;
    result.sourceHeight = loaded->source_height;
    if (loaded->format == "gif" && loaded->frames >= 2) result.message = std::string(MSG_FIRST_FRAME_ONLY);
    result.format = choose_output_format(settings.outputFormat, loaded->format);

    const auto target = resize_target(loaded->image.width, loaded->image.height, settings.resize);
    const bool flatten = result.format == "jpeg" && loaded->has_alpha;
    auto encoded = encode_file(job, std::move(loaded->image), target, result.format, flatten);
    if (!encoded) return failed(std::move(result), encoded.error());

    const OutputName name{result.format, target ? target->width : result.sourceWidth,
                          target ? target->height : result.sourceHeight};
    auto destination = name_output(job, name);
    if (!destination) return failed(std::move(result), destination.error());

    const bool not_smaller = encoded->bytes.size() >= result.inputSize;
    if (result.format == loaded->format && !target && settings.onlyIfSmaller && not_smaller) {
        encoded->bytes = Bytes{};  // dropped before the copy
        return keep_input(std::move(result), job, name, std::move(*destination));
    }
    if (!*destination) return skipped(std::move(result));
    return write_new_bytes(std::move(result), job, name, std::move(**destination), *encoded);
}

// How many times an image's RGBA8 size an encoder keeps while it works, roughly.
double encoder_working_factor(std::string_view format, bool lossless) {
    if (format == "png") return lossless ? 1.5 : 5.0;  // the quantiser's float pixels, then the indices
    if (format == "webp") return 2.5;
    if (format == "avif") return 3.0;
    if (format == "tiff") return lossless ? 0.5 : 1.5;
    return 1.5;  // JPEG: the coefficients of every block
}

// What a decoder's own process holds resident beside the image, in bytes: an SVG renderer's libraries
// and fonts (about 22 MB measured).
constexpr double SVG_RENDERER_RESIDENT_BYTES = 24.0 * 1024 * 1024;

double decoder_process_bytes(std::string_view format) { return format == "svg" ? SVG_RENDERER_RESIDENT_BYTES : 0.0; }

// How many times the image's RGBA8 size a decoder keeps beside the decoded image.
double decoder_working_factor(std::string_view format) {
    // libheif's canvas and the grid tiles it decodes at once (together at most twice the picture,
    // each in its decoded and its RGB planes), then its own RGBA image: measured at up to 4.4
    // times the RGBA size for 8-bit 4:4:4 tiles, 3.1 for one 4:4:4 image.
    if (format == "heif") return 4.0;
    if (format == "svg") return 1.0;   // the renderer's own raster
    return 0.0;
}

}  // namespace

std::uint64_t estimated_peak_memory(const BatchTask& task, const Settings& settings, unsigned threads) {
    const double source = 4.0 * task.source_width * task.source_height;
    const std::string format = normalize_format_name(lowercase_extension(task.file.empty() ? fs::path(task.path) : task.file));
    const std::string output = choose_output_format(settings.outputFormat, format);
    double written = source;
    if (const auto target = resize_target(task.source_width, task.source_height, settings.resize)) {
        const auto [width, height] = resized_size(task.source_width, task.source_height, *target);
        written = 4.0 * width * height;
    }
    const bool target = settings.qualityMode == "target";
    const bool lossless = settings.lossless && !target;
    const double encoders = target ? plan_search(threads).probes_at_once : 1.0;
    // Files read whole (TIFF, WebP, HEIF, SVG, and any input whose metadata is kept) count too.
    const double file = static_cast<double>(task.input_size);
    const double total = source * (1.0 + decoder_working_factor(format)) + decoder_process_bytes(format) + file +
                         (written != source ? written : 0.0) + written * encoder_working_factor(output, lossless) * encoders;
    return static_cast<std::uint64_t>(std::min(total, 1.8e19));
}

FileResult process_one(const BatchTask& task, const Settings& settings, std::uint64_t index, ReservedPaths& reserved,
                       unsigned threads) {
    const auto start = std::chrono::steady_clock::now();
    const FileJob job{task,    settings, index, reserved, threads, task.file.empty() ? fs::path(task.path) : task.file,
                      task.root_dir.empty() ? fs::path(task.root) : task.root_dir};
    FileResult first = task_error_result(task);
    first.quality = settings.quality;
    auto result = guard_allocation([&]() -> Result<FileResult> { return run_steps(job, first); });
    return stamp_duration(result ? std::move(*result) : failed(std::move(first), result.error()), start);
}
