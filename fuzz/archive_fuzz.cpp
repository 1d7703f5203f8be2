// libFuzzer target: any bytes handed to the backup preview, as a page may send them, and the same
// bytes as an archive file chosen in the open dialog: both readings must end alike.
#include "archive/archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

const std::filesystem::path& file_dir()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "lendra-archive-file-XXXXXX").string();
        return std::filesystem::path(mkdtemp(pattern.data()));
    }();
    return dir;
}

std::string outcome(const lendra::Result<lendra::archive::Manifest>& result)
{
    return result.ok() ? lendra::archive::manifest_json(*result) : result.error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto from_bytes = lendra::archive::inspect_in(std::vector<std::uint8_t>(data, data + size), work_dir());
    if (!std::filesystem::is_empty(work_dir()))
        std::abort();
    auto archive = file_dir() / "archive.zip";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto from_file = lendra::archive::inspect_file(archive, work_dir());
    if (!std::filesystem::is_empty(work_dir()) || outcome(from_bytes) != outcome(from_file))
        std::abort();
    return 0;
}
