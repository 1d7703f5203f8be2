#include "items/jpeg_budget.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace lendra::jpeg {
namespace {

struct Errors
{
    jpeg_error_mgr manager;
    std::jmp_buf leave;
};

[[noreturn]] void leave_on_error(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Errors*>(info->err)->leave, 1);
}

// Warnings about a damaged header are not the program's to print.
void say_nothing(j_common_ptr) {}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step)
{
    return (value + step - 1) / step * step;
}

std::size_t count_scans(std::string_view bytes)
{
    // Entropy-coded data stuffs a zero after every 0xFF byte, so 0xFF 0xDA is always a marker (or
    // lies inside a skipped segment, which only makes the count an upper bound).
    std::size_t scans = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xDA)
            ++scans;
    return scans;
}

// Reads the header up to the first scan; false when libjpeg refuses it. Plain C objects only
// between setjmp and the library's calls, so a jump skips no destructor.
bool read_header(const unsigned char* data, unsigned long size, Shape& shape)
{
    jpeg_decompress_struct info{};
    Errors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = leave_on_error;
    errors.manager.output_message = say_nothing;
    if (setjmp(errors.leave) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    shape.width = info.image_width;
    shape.height = info.image_height;
    shape.components = info.num_components;
    shape.buffered = info.progressive_mode || jpeg_has_multiple_scans(&info);
    // As the coefficient controller sizes its arrays: blocks rounded up to whole sampling units.
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        std::uint64_t across = round_up(component.width_in_blocks, std::uint64_t(component.h_samp_factor));
        std::uint64_t down = round_up(component.height_in_blocks, std::uint64_t(component.v_samp_factor));
        bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
    }
    shape.coefficient_bytes = bytes;
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

std::optional<Shape> read_shape(std::string_view bytes)
{
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8)
        return std::nullopt;
    Shape shape;
    if (!read_header(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                     shape))
        return std::nullopt;
    shape.scans = count_scans(bytes);
    return shape;
}

bool within_budget(const Shape& shape)
{
    if (shape.width == 0 || shape.height == 0)
        return false;
    if (std::uint64_t(shape.width) * shape.height > max_pixels)
        return false;
    if (shape.buffered && shape.coefficient_bytes > max_coefficient_bytes)
        return false;
    return shape.scans <= max_scans;
}

} // namespace lendra::jpeg
