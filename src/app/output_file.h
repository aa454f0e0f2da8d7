// Output files: directories made on demand, whole files written through a temporary name and
// published without replacing what must stay, and kept inputs copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

/// Creates the directory and every missing ancestor (mode 0777, umask applied); an existing
/// directory, also one another worker has just made, is a success. Fails with the system error.
Result<void> create_output_directories(const std::filesystem::path& dir);

/// Writes the bytes to `destination` through a temporary file in its directory (mode 0666, umask
/// applied), renamed into place; with `replace` false an existing file is never replaced. Fails
/// with the system error, or ECANCELED once the process is interrupted (util/interrupts), and then
/// leaves no file behind.
Result<void> write_output_file(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes,
                               bool replace);

/// Copies a kept input to its output name (content and permission bits) the same way, making its
/// directory first; a destination that is the input itself (by path key, or the same file through
/// another path) is a success without copying. Fails like write_output_file.
Result<void> copy_original(const std::filesystem::path& input, const std::filesystem::path& destination,
                           bool replace);
