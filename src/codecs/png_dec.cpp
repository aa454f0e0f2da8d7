/*
 * Both PNG entry points fail with one fixed text, reading nothing.
 */
#include "png_dec.h"
// stub
std::expected<DecoderHeader, std::string> png_read_header(std::FILE*) { return std::unexpected("stub"); }
std::expected<DecodedImage, std::string> png_decode(std::FILE*) { return std::unexpected("stub"); }
