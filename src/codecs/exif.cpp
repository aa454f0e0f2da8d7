#include "exif.h"
// stub
int exif_orientation(std::span<const std::uint8_t>) { return 1; }
