// libFuzzer target: any bytes handed to the student preview, as a page may send them.
#include "people/students.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto preview = lendra::students::preview(std::span<const std::uint8_t>(data, size));
    static_cast<void>(preview.ok());
    return 0;
}
