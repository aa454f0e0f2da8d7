/*
 * Connects libtiff to in-memory files and to per-handle error reporting. tiff_open_options points
 * the error and warning handlers at a caller's TiffErrors, and open_memory_tiff gives libtiff
 * callbacks that read, write, seek and map a TiffMemoryFile through the opaque handle. Both the
 * TiffErrors and the TiffMemoryFile are reached by pointer, so they must outlive the handle. Reads
 * are served from the mapped bytes or by copying from `position`; writes grow `data` as needed.
 */
#include "fmt/libtiff_glue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

namespace {

// libtiff's allocation functions report a refused allocation under their own names.
constexpr std::string_view ALLOCATION_MODULES[] = {"_TIFFmallocExt", "_TIFFcallocExt", "_TIFFreallocExt"};

// "module: message", or the message alone.
std::string report_text(const char* module, const char* format, va_list args) {
    // Longer messages are cut to 511 characters by vsnprintf.
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string text;
    if (module != nullptr && *module != '\0') text = std::string(module) + ": ";
    return text + buffer;
}

// Returning 1 marks the report as handled, so libtiff does not pass it on to its process-wide
// handlers. allocation_refused is set by any refused allocation, even one reported after the first
// error was kept.
int keep_first_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto& errors = *static_cast<TiffErrors*>(user);
    if (module != nullptr && std::ranges::find(ALLOCATION_MODULES, std::string_view(module)) != std::end(ALLOCATION_MODULES))
        errors.allocation_refused = true;
    if (errors.first.empty()) errors.first = report_text(module, format, args);
    return 1;
}

int keep_first_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto& errors = *static_cast<TiffErrors*>(user);
    if (errors.first_warning.empty()) errors.first_warning = report_text(module, format, args);
    return 1;
}

TiffMemoryFile& memory_file(thandle_t handle) { return *static_cast<TiffMemoryFile*>(handle); }

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    TiffMemoryFile& file = memory_file(handle);
    // A read at or past the end returns 0 bytes; otherwise the count is clamped to what remains.
    if (size <= 0 || file.position >= file.data.size()) return 0;
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.data.size() - file.position));
    std::memcpy(buffer, file.data.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
    TiffMemoryFile& file = memory_file(handle);
    if (size <= 0) return 0;
    try {
        // A write past the end zero-fills the gap: at position 100, 8 bytes on a 50-byte file grow
        // it to 108 bytes, with bytes 50 to 99 zero. A failed resize reaches libtiff as -1 instead
        // of an exception thrown through it.
        const std::uint64_t end = file.position + static_cast<std::uint64_t>(size);
        if (end > file.data.size()) file.data.resize(end);
        std::memcpy(file.data.data() + file.position, buffer, static_cast<std::size_t>(size));
        file.position = end;
        return size;
    } catch (const std::exception&) {
        return -1;
    }
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    TiffMemoryFile& file = memory_file(handle);
    // A relative seek backwards arrives as a wrapped unsigned offset.
    const std::int64_t base = whence == SEEK_CUR   ? static_cast<std::int64_t>(file.position)
                              : whence == SEEK_END ? static_cast<std::int64_t>(file.data.size())
                                                   : 0;
    // Example: position 100 with SEEK_CUR and offset (toff_t)-8 gives 92. A target below 0 returns
    // -1 and leaves position unchanged; a target past the end is accepted, and reads there return
    // 0.
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0) return static_cast<toff_t>(-1);
    file.position = static_cast<std::uint64_t>(target);
    return file.position;
}

toff_t memory_size(thandle_t handle) { return memory_file(handle).data.size(); }
// The memory file belongs to the caller, so closing frees nothing.
int memory_close(thandle_t) { return 0; }
// Reading maps the bytes themselves, so that libtiff takes its mapped-file path (the one that reads
// every layout, small tiles included).
int memory_map(thandle_t handle, void** base, toff_t* size) {
    TiffMemoryFile& file = memory_file(handle);
    // An empty file reports no mapping, so libtiff reads through memory_read instead.
    if (file.data.empty()) return 0;
    *base = file.data.data();
    *size = file.data.size();
    return 1;
}
// Nothing to release: the mapping is the buffer itself.
void memory_unmap(thandle_t, void*, toff_t) {}

}  // namespace

TiffOpenOptionsPtr tiff_open_options(TiffErrors& errors, std::uint64_t max_single_alloc) {
    TiffOpenOptionsPtr options(TIFFOpenOptionsAlloc());
    if (!options) return options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_first_error, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keep_first_warning, &errors);
    // With 0, no cap is set here.
    if (max_single_alloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_single_alloc));
    return options;
}

// The handle keeps &file as its client data; when TIFFClientOpenExt fails, the result is null and
// the reason lands in the TiffErrors bound to `options`.
TiffPtr open_memory_tiff(TiffMemoryFile& file, const char* mode, TIFFOpenOptions* options, const char* name) {
    return TiffPtr(TIFFClientOpenExt(name, mode, &file, memory_read, memory_write, memory_seek, memory_close,
                                     memory_size, memory_map, memory_unmap, options));
}
