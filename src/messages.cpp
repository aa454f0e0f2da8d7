/*
 * The message functions hand back the given text unchanged; the forms that take only an error
 * number return an empty string, whatever the number.
 */
#include "messages.h"
// stub
std::string friendly_error_message(std::string_view text) { return std::string(text); }
std::string io_error_text(int) { return {}; }
std::string io_error_message(int) { return {}; }
std::string io_error_message(int, std::string_view text) { return std::string(text); }
std::string map_quantize_error(int) { return {}; }
std::string_view quantize_error_name(int) { return {}; }
std::string map_display_error(std::string_view t) { return std::string(t); }
