// libFuzzer target: any bytes handed to the backup preview, as a page may send them.
#include "archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One folder for the whole run; the preview must leave it empty after every input.
const std::filesystem::path& work_dir()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "lendra-archive-fuzz-XXXXXX").string();
        return std::filesystem::path(mkdtemp(pattern.data()));
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto manifest = lendra::archive::inspect_in(std::vector<std::uint8_t>(data, data + size), work_dir());
    static_cast<void>(manifest.ok());
    if (!std::filesystem::is_empty(work_dir()))
        std::abort();
    return 0;
}
