// A program of its own that links the pipeline, as any other program would: given an SVG file, it
// prints the raster's size and its first pixel ("4x3 255,0,0,255"), or the user message.
#include <cstdio>
#include <string>

#include "dec/svg.h"
#include "image/messages.h"

int main(int argc, char** argv) {
    if (const auto status = entry_prologue(argc, argv)) return *status;
    if (argc != 2) return 2;
    const auto decoded = svg_decode(argv[1], true);
    if (!decoded) {
        std::printf("%s\n", user_message(decoded.error()).c_str());
        return 1;
    }
    const std::uint8_t* p = decoded->pixels->pixels.data();
    std::printf("%ux%u %u,%u,%u,%u\n", decoded->width, decoded->height, p[0], p[1], p[2], p[3]);
    return 0;
}
