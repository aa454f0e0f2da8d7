// How a step of the image pipeline fails: a kind, and the library's or the system's own text.
#pragma once

#include <expected>
#include <new>
#include <string>
#include <type_traits>

enum class ErrorKind {
    UnrecognizedFormat,  ///< not an image this route can read
    UnreadableImage,     ///< an image without pixels, or a document that does not parse or render
    TooLarge,            ///< width x height above MAX_PIXELS
    OutOfMemory,         ///< a buffer that may not or cannot be allocated
    Failed,              ///< a failure with nothing more to say
    Io,                  ///< a system call failed: `detail` is its error text, `os_error` its number
    Library,             ///< a library refused: `detail` is its own text
};

struct Error {
    ErrorKind kind = ErrorKind::Failed;
    std::string detail;  ///< the text behind Io and Library; empty for the other kinds
    int os_error = 0;    ///< the error number behind Io; 0 for the other kinds

    bool operator==(const Error&) const = default;
};

/// A value, or the error of the step that could not make it.
template <class T>
using Result = std::expected<T, Error>;

/// The failure of a kind that carries no text.
std::unexpected<Error> fail(ErrorKind kind);

/// A library's refusal, with its own text.
std::unexpected<Error> fail_library(std::string text);

/// A failed system call, from its error number.
std::unexpected<Error> fail_os(int error_number);

/// The system's description of an error number followed by " (os error N)".
std::string io_error_text(int error_number);

/// Runs `step` (which returns a Result); an allocation failure inside it becomes ErrorKind::OutOfMemory.
template <class Step>
auto guard_allocation(Step&& step) -> std::invoke_result_t<Step&> {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::OutOfMemory);
    }
}
