#include "util/file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

Result<UniqueFd> open_input_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return fail_os(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail_os(errno);
    if (S_ISDIR(info.st_mode)) return fail_os(EISDIR);
    if (!S_ISREG(info.st_mode)) return fail_library("not a regular file");
    // Reads of a regular file never wait anyway; the flag only kept the open from waiting.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<Bytes> read_whole_file(const std::filesystem::path& path) {
    auto file = open_input_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return fail_os(errno);
    // Room for the size and the allowance, so the end of the file is seen without growing the buffer.
    const std::size_t limit = static_cast<std::size_t>(info.st_size) + FILE_GROWTH_ALLOWANCE;
    Bytes bytes(limit);
    std::size_t used = 0;
    while (used < limit) {
        const ssize_t n = ::read(file->get(), bytes.data() + used, limit - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}
