// libjpeg's error handling, written once for the decoder and the encoder.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

/// The error manager of one libjpeg object: a fatal error keeps the library's text and jumps back
/// into the guarded step that is running; warnings and trace messages go to `on_warning` when it is
/// set, and are dropped otherwise.
struct JpegErrors {
    jpeg_error_mgr pub{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    /// Sees every warning (level -1); may raise a fatal error itself through `error_exit`.
    void (*on_warning)(j_common_ptr cinfo) = nullptr;
};

/// Sets the manager up; the result goes into the object's `err` field before it is created.
jpeg_error_mgr* init_jpeg_errors(JpegErrors& errors);

/// Runs `step` (libjpeg calls) with fatal errors caught: false when the library raised one, its text
/// then in `errors.message`. The jump skips the step's frames, so the step must own no object with a
/// destructor.
template <class Step>
bool run_jpeg_guarded(JpegErrors& errors, Step&& step) {
    if (setjmp(errors.jump) != 0) return false;
    step();
    return true;
}
