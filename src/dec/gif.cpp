#include "dec/gif.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "util/file_io.h"
#include "util/owned.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Gif);

int read_source(GifFileType* gif, GifByteType* bytes, int length) {
    if (length <= 0) return 0;
    return static_cast<int>(static_cast<ReaderStream*>(gif->UserData)->read(bytes, static_cast<std::size_t>(length)));
}

void close_gif(GifFileType* gif) {
    int error = 0;
    DGifCloseFile(gif, &error);
}
using GifPtr = Owned<GifFileType, close_gif>;

// Reads past the data sub-blocks of one image; false on a read error.
bool skip_image_data(GifFileType* gif) {
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
    while (block != nullptr)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

bool skip_extension(GifFileType* gif) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// giflib keeps a record of every frame description it reads (with a copy of its colour map): a
// small file of many empty frames would cost many times its size. The count needs none of them.
void forget_frames(GifFileType* gif) {
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;  // the records are gone; the next description starts them afresh
}

// A running read of one file: the handle, its source and the header.
struct OpenedGif {
    std::unique_ptr<ReaderStream> source;  ///< declared first: giflib holds a pointer to it
    GifPtr gif;
    DecoderHeader header;

    // The failure text of the last giflib call; a read past the end is a truncated file.
    std::unexpected<Error> error(int code) const {
        if (source->hit_end) return decoder_error(LABEL, "truncated file (unexpected end of data)");
        const char* text = GifErrorString(code);
        return decoder_error(LABEL, text != nullptr ? text : "unknown error");
    }
    std::unexpected<Error> error() const { return error(gif->Error); }
};

Result<OpenedGif> open_gif(std::FILE* file) {
    OpenedGif opened{std::make_unique<ReaderStream>(ReaderStream{file}), nullptr, {}};
    int code = 0;
    opened.gif.reset(DGifOpen(opened.source.get(), read_source, &code));
    if (!opened.gif) return opened.error(code);
    opened.header.width = static_cast<std::uint32_t>(std::max(opened.gif->SWidth, 0));
    opened.header.height = static_cast<std::uint32_t>(std::max(opened.gif->SHeight, 0));
    opened.header.has_alpha = true;
    if (auto sized = check_decoder_size(opened.header.width, opened.header.height); !sized)
        return std::unexpected(sized.error());
    return opened;
}

// The transparent index of a graphics control extension (NO_TRANSPARENT_COLOR when none);
// reads the extension to its end either way. False on a read error.
bool read_extension(GifFileType* gif, int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// The stored order of a frame's rows: for interlaced frames the four passes of every 8th, every
// 8th from 4, every 4th from 2 and every 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    constexpr int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = START[pass]; y < height; y += STEP[pass]) rows.push_back(y);
    return rows;
}

// Reads the current frame's pixels and paints them onto the canvas at the frame's offset.
// Pixels outside the canvas, the transparent index and indices past the colour map stay
// transparent. Stops reading once every row that lands on the canvas is painted.
bool paint_frame(GifFileType* gif, int transparent, Rgba8Image& canvas) {
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0) return true;
    if (map == nullptr) {
        gif->Error = D_GIF_ERR_NO_COLOR_MAP;
        return false;
    }
    const long canvas_w = canvas.width, canvas_h = canvas.height;
    const long left = desc.Left, top = desc.Top;
    // Frame columns that land on the canvas: [x_begin, x_end).
    const long x_begin = std::clamp(-left, 0L, static_cast<long>(desc.Width));
    const long x_end = std::clamp(canvas_w - left, x_begin, static_cast<long>(desc.Width));
    const auto on_canvas = [&](int row) { return top + row >= 0 && top + row < canvas_h; };

    const std::vector<int> rows = row_order(desc.Height, desc.Interlace);
    std::size_t remaining = static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), on_canvas));
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    for (const int row : rows) {
        if (remaining == 0 || x_begin == x_end) break;
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
        if (!on_canvas(row)) continue;
        --remaining;
        std::uint8_t* out = canvas.pixels.data() + (static_cast<std::size_t>(top + row) * canvas.width) * 4;
        for (long x = x_begin; x < x_end; ++x) {
            const int index = line[static_cast<std::size_t>(x)];
            if (index == transparent || index >= map->ColorCount) continue;
            const GifColorType& colour = map->Colors[index];
            std::uint8_t* p = out + static_cast<std::size_t>(left + x) * 4;
            p[0] = colour.Red;
            p[1] = colour.Green;
            p[2] = colour.Blue;
            p[3] = 255;
        }
    }
    return true;
}

}  // namespace

Result<DecoderHeader> gif_read_header(std::FILE* file) {
    auto opened = open_gif(file);
    if (!opened) return std::unexpected(opened.error());
    return opened->header;
}

Result<DecodedImage> gif_decode(std::FILE* file) {
    auto opened = open_gif(file);
    if (!opened) return std::unexpected(opened.error());
    GifFileType* gif = opened->gif.get();
    auto canvas = allocate_decoded_image(opened->header.width, opened->header.height);
    if (!canvas) return std::unexpected(canvas.error());

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return opened->error();
        if (record == EXTENSION_RECORD_TYPE) {
            if (!read_extension(gif, transparent)) return opened->error();
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR || !paint_frame(gif, transparent, *canvas))
                return opened->error();
            return DecodedImage{opened->header, std::move(*canvas)};
        } else {
            // The trailer before any frame.
            return decoder_error(LABEL, "no image frame in the file (truncated?)");
        }
    }
}

std::uint32_t count_gif_frames(const std::filesystem::path& path) {
    auto fd = open_input_file(path);
    if (!fd) return 1;
    int error = 0;
    GifPtr gif(DGifOpenFileHandle(fd->get(), &error));  // giflib closes the descriptor, even on failure
    fd->release();
    if (!gif) return 1;
    std::uint32_t frames = 0;
    for (bool reading = true; reading;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) break;
        switch (record) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
                    reading = false;
                    break;
                }
                ++frames;
                forget_frames(gif.get());
                reading = skip_image_data(gif.get());
                break;
            case EXTENSION_RECORD_TYPE: reading = skip_extension(gif.get()); break;
            default: reading = false; break;  // trailer
        }
    }
    return std::max<std::uint32_t>(frames, 1);
}
