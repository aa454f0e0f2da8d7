#include "fmt/libjpeg_glue.h"

namespace {

// error_exit must not return: keep the text and jump back to the guarded step.
[[noreturn]] void raise_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void emit_message(j_common_ptr cinfo, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (level < 0 && errors->on_warning != nullptr) errors->on_warning(cinfo);
}

void ignore_output(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* init_jpeg_errors(JpegErrors& errors) {
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = raise_error;
    errors.pub.emit_message = emit_message;
    errors.pub.output_message = ignore_output;
    return &errors.pub;
}
