// libtiff's error handling and in-memory client I/O, written once for the decoder and the encoders.
#pragma once

#include <cstdint>
#include <string>

#include <tiffio.h>

#include "core/image.h"
#include "util/owned.h"

/// What libtiff reported for one handle: its first error and its first warning, each as
/// "module: message" (or the message alone), and whether an allocation was refused.
struct TiffErrors {
    std::string first;
    std::string first_warning;
    bool allocation_refused = false;  ///< over the open options' cap, or none to be had
};

using TiffOpenOptionsPtr = Owned<TIFFOpenOptions, TIFFOpenOptionsFree>;
using TiffPtr = Owned<TIFF, TIFFClose>;

/// Open options that keep the handle's first error and first warning in `errors` (never the
/// process-wide handlers); with `max_single_alloc` above 0, also that cap on any one allocation.
/// Null when libtiff cannot allocate them.
TiffOpenOptionsPtr tiff_open_options(TiffErrors& errors, std::uint64_t max_single_alloc = 0);

/// A file in memory: read as a mapped file, or grown by writes (libtiff seeks back to patch offsets,
/// so writes may land anywhere).
struct TiffMemoryFile {
    Bytes data;
    std::uint64_t position = 0;
};

/// A TIFF handle over the memory file (mode "r" or "w"), named `name` in libtiff's texts, with
/// `options`; null when libtiff refuses.
TiffPtr open_memory_tiff(TiffMemoryFile& file, const char* mode, TIFFOpenOptions* options, const char* name = "memory");
