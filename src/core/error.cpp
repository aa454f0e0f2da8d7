/*
 * Builds the failures the image pipeline returns, each already wrapped in std::unexpected: kinds
 * without text, a library's own text, and system errors whose number is kept beside the
 * description built from it.
 */
#include "core/error.h"

#include <cstring>
#include <utility>

namespace {

// The two strerror_r flavours: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
// XSI form: 0 means the buffer now holds the text; any other code gives null, so the caller falls
// back to its own message.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }

}  // namespace

std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error{kind, {}, 0}); }

std::unexpected<Error> fail_library(std::string text) {
    return std::unexpected(Error{ErrorKind::Library, std::move(text), 0});
}

std::unexpected<Error> fail_os(int error_number) {
    return std::unexpected(Error{ErrorKind::Io, io_error_text(error_number), error_number});
}

std::string io_error_text(int error_number) {
    char buffer[256] = {};
    // Overload resolution on strerror_r's return type picks the matching helper, so this builds
    // with either flavour.
    const char* description = strerror_result(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string out = description != nullptr ? description : "Unknown error " + std::to_string(error_number);
    out += " (os error ";
    out += std::to_string(error_number);
    out += ')';
    return out;
}
