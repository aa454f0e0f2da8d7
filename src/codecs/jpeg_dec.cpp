/*
 * Both JPEG entry points fail with one fixed text, reading nothing.
 */
#include "jpeg_dec.h"
// stub
std::expected<DecoderHeader, std::string> jpeg_read_header(std::FILE*) { return std::unexpected("stub"); }
std::expected<DecodedImage, std::string> jpeg_decode(std::FILE*) { return std::unexpected("stub"); }
