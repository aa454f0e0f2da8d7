#include "app/output_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/naming.h"
#include "util/file_io.h"
#include "util/interrupts.h"

namespace fs = std::filesystem;

namespace {

#ifndef RENAME_NOREPLACE
constexpr unsigned RENAME_NOREPLACE = 1u << 0;
#endif

constexpr std::string_view TEMP_MARK = ".kestrin-XXXXXX";
constexpr std::size_t TEMP_RANDOM_CHARS = 6;  // the X's, replaced by random characters
constexpr int TEMP_NAME_ATTEMPTS = 100;
// Bytes of the output name kept in a temporary name, so that it stays within NAME_MAX.
constexpr std::size_t TEMP_NAME_KEEP = 200;
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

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

// Characters for the random end of a temporary name, from the system's random source (or, when
// that fails, from the clock, the process id and a counter).
void fill_random_name(std::span<char> out) {
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 16> random{};
    if (::getrandom(random.data(), out.size(), GRND_NONBLOCK) != static_cast<ssize_t>(out.size())) {
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
        for (std::size_t k = 0; k < out.size(); ++k, mix = mix * 6364136223846793005u + 1442695040888963407u)
            random[k] = static_cast<std::uint8_t>(mix >> 56);
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = ALPHABET[random[k] % ALPHABET.size()];
}

// A temporary file beside the destination; removed unless it was published. Its name is kept
// where a second SIGINT or SIGTERM can remove it from the moment before it is created until it is
// published or removed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        fd_.close();
        if (!path_.empty() && !published_) ::unlink(path_.c_str());
        forget_temporary(slot_);
    }

    // Creates the file exclusively, under a name that no file has.
    Result<void> create(const fs::path& destination) {
        fs::path dir = destination.parent_path();
        if (dir.empty()) dir = ".";
        std::string name = destination.filename().native();
        if (name.size() > TEMP_NAME_KEEP) name.resize(TEMP_NAME_KEEP);
        std::string path = (dir / ("." + name + std::string(TEMP_MARK))).native();
        const std::span<char> random(path.data() + path.size() - TEMP_RANDOM_CHARS, TEMP_RANDOM_CHARS);
        for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
            fill_random_name(random);
            const int slot = register_temporary(path);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_.reset(fd);
                path_ = std::move(path);
                slot_ = slot;
                return {};
            }
            const int error = errno;
            forget_temporary(slot);
            if (error != EEXIST) return fail_os(error);
        }
        return fail_os(EEXIST);
    }

    int fd() const { return fd_.get(); }

    Result<void> close() {
        if (const int error = fd_.close(); error != 0) return fail_os(error);
        return {};
    }

    // Moves the finished file to the destination; with `replace` false an existing name is kept.
    Result<void> publish(const fs::path& destination, bool replace) {
        auto moved = move_into_place(destination, replace);
        if (moved) published_ = true;
        return moved;
    }

private:
    Result<void> move_into_place(const fs::path& destination, bool replace) {
        const char* from = path_.c_str();
        const char* to = destination.c_str();
        if (replace) {
            if (::rename(from, to) != 0) return fail_os(errno);
            return {};
        }
        if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
        int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP) return fail_os(error);
        // The file system cannot rename without replacing: a hard link never replaces either.
        if (::link(from, to) == 0) {
            ::unlink(from);
            return {};
        }
        error = errno;
        if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) return fail_os(error);
        // No hard links either: claim the name exclusively, then replace our own placeholder.
        const int claim = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (claim < 0) return fail_os(errno);
        ::close(claim);
        if (::rename(from, to) == 0) return {};
        error = errno;
        ::unlink(to);
        return fail_os(error);
    }

    UniqueFd fd_;
    std::string path_;
    int slot_ = -1;  // where the name is kept for the signal handler
    bool published_ = false;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail_os(EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_existing_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that counts a directory already there (also one another worker has just made) as made.
Result<void> make_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    const int error = errno;
    if (is_existing_directory(dir)) return {};
    return fail_os(error);
}

// Creates the directory and its missing ancestors.
Result<void> create_dir_all(const fs::path& dir) {
    if (dir.empty()) return {};
    auto made = make_directory(dir);
    if (made || made.error().os_error != ENOENT) return made;
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return made;
    if (auto parent_made = create_dir_all(parent); !parent_made) return parent_made;
    return make_directory(dir);
}

Result<void> copy_contents(int from, int to) {
    std::vector<std::uint8_t> buffer(COPY_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return {};
        if (auto written = write_all(to, std::span(buffer.data(), static_cast<std::size_t>(n))); !written)
            return written;
    }
}

// Fills a temporary file beside the destination with `fill`, sets its mode and publishes it. Once
// the process is interrupted, no file is begun and none is published: the temporary goes.
template <class Fill>
Result<void> publish_new_file(const fs::path& destination, mode_t mode, bool replace, Fill&& fill) {
    if (interrupted()) return fail_os(ECANCELED);
    TempFile temp;
    if (auto created = temp.create(destination); !created) return created;
    if (auto filled = fill(temp.fd()); !filled) return filled;
    ::fchmod(temp.fd(), mode);  // best effort: some file systems keep no permission bits
    if (auto closed = temp.close(); !closed) return closed;
    if (interrupted()) return fail_os(ECANCELED);
    return temp.publish(destination, replace);
}

}  // namespace

Result<void> create_output_directories(const fs::path& dir) { return create_dir_all(dir); }

Result<void> write_output_file(const fs::path& destination, std::span<const std::uint8_t> bytes, bool replace) {
    return publish_new_file(destination, 0666 & ~process_umask(), replace, [&](int fd) { return write_all(fd, bytes); });
}

Result<void> copy_original(const fs::path& input, const fs::path& destination, bool replace) {
    if (auto made = create_output_directories(destination.parent_path()); !made) return made;
    if (path_key(input) == path_key(destination)) return {};

    auto opened = open_input_file(input);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const UniqueFd source = std::move(*opened);
    struct stat source_st {};
    if (::fstat(source.get(), &source_st) != 0) return fail_os(errno);
    // The destination may name the input itself through another path or a link.
    struct stat destination_st {};
    if (::stat(destination.c_str(), &destination_st) == 0 && destination_st.st_dev == source_st.st_dev &&
        destination_st.st_ino == source_st.st_ino)
        return {};

    return publish_new_file(destination, source_st.st_mode & 07777, replace,
                            [&](int fd) { return copy_contents(source.get(), fd); });
}
