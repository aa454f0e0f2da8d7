// Turning an image upright for its EXIF orientation.
#pragma once

#include "core/image.h"

/// The image turned upright for an EXIF orientation (1..8; any other value leaves it as it is).
Rgba8Image apply_orientation(Rgba8Image image, int orientation);
