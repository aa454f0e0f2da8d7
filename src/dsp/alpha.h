// Conversions between premultiplied and straight alpha.
#pragma once

#include "core/image.h"

/// Turns premultiplied RGBA bytes into straight alpha in place, in integers: alpha 255 keeps the
/// pixel, alpha 0 clears its colour, any other alpha gives each colour min(255, floor(c x 255 / a)).
void unpremultiply_rgba(Rgba8Image& image);
