// Backup archive of a database of photos (1 000 MB unless told otherwise): the export to a file
// against `sqlite3 .backup` followed by `zip -6`, the preview of that archive against `unzip -t`
// and `sha256sum` of the extracted database, and the restore with its safety copy. Each side runs
// in its own process so that its peak resident memory can be read on its own, beside that of a
// process that only opens the database (the idle size).
//   build-x/bench/archive_bench [megabytes] [folder]     (needs sqlite3, zip and unzip on the PATH)
// With "zip64" first, a database past 4 GiB made quickly of photos of zeros instead, exported and
// read back by unzip, zipinfo, sqlite3 and sha256sum, then previewed:
//   build-x/bench/archive_bench zip64 [megabytes (4 600)] [folder]
// With "zeros" first, the preview of a ZIP64 archive whose database entry is nothing but zeros
// (16 000 MB unless told otherwise, some 16 MB on disk), its manifest otherwise in order: the
// time until it is refused, and the bytes the preview wrote meanwhile:
//   build-x/bench/archive_bench zeros [megabytes (16 000)] [folder]
#include "archive/archive.h"
#include "archive/archive_file.h"
#include "bench_util.h"
#include "store/database.h"
#include "items/items.h"
#include "zip_writer.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lendra;

namespace {

struct Run
{
    double seconds;
    double peak_mb;
};

Run finish(pid_t child, double seconds)
{
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    bench::check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "processus de mesure");
    return {seconds, usage.ru_maxrss / 1024.0};
}

// Runs `work` in a fresh child process.
Run in_child(const std::function<void()>& work)
{
    std::fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        work();
        std::fflush(nullptr);
        _exit(0);
    }
    Run run = finish(child, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

Run program(std::vector<std::string> argv)
{
    std::fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execvp(args[0], args.data());
        _exit(127);
    }
    Run run = finish(child, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// A photo as the pages send one: random bytes (a JPEG does not compress) in base64.
std::string photo(std::mt19937_64& random, std::size_t bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "data:image/jpeg;base64,";
    text.reserve(text.size() + bytes * 4 / 3 + 4);
    for (std::size_t i = 0; i < bytes; i += 3) {
        std::uint64_t bits = random();
        for (int k = 0; k < 4; ++k)
            text += alphabet[(bits >> (6 * k)) & 63];
    }
    return text;
}

void print(const char* what, const Run& run)
{
    std::printf("%-42s %7.2f s   pic mémoire %7.1f Mo\n", what, run.seconds, run.peak_mb);
}

} // namespace

int shell(const std::string& command)
{
    std::fflush(nullptr);
    return std::system(command.c_str());
}

int zip64(double wanted_mb, const std::filesystem::path& dir)
{
    std::string live = (dir / "lendra.sqlite3").string();
    {
        auto db = open(live);
        bench::check(db.ok(), "open");
    }
    int rows = static_cast<int>(wanted_mb * 1e6 / 2'000'100);
    shell("sqlite3 " + live +
          " \"INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) WITH RECURSIVE n(i) "
          "AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(rows) +
          ") SELECT 'z'||i,'x','camera','school','','','','','data:image/jpeg;base64,'||hex(zeroblob(1000000)) "
          "FROM n; PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null");
    std::printf("base : %.1f Mo\n", std::filesystem::file_size(live) / 1e6);
    auto zip = dir / "grande.zip";
    auto exported = in_child([&] {
        auto db = open(live);
        auto written = archive::export_to(db->get(), zip);
        bench::check(written.ok(), written.ok() ? "" : written.error().c_str());
    });
    print("export_to", exported);
    std::string file = zip.string();
    std::string out = (dir / "out").string();
    int status = shell("zipinfo " + file + " && unzip -tq " + file + " && mkdir -p " + out + " && unzip -q " + file +
                       " -d " + out + " && sqlite3 -readonly " + out +
                       "/database.sqlite3 'PRAGMA integrity_check; SELECT count(*) FROM items' && sha256sum " + out +
                       "/database.sqlite3 && unzip -p " + file + " manifest.json && echo");
    std::filesystem::remove_all(out);
    auto preview = dir / "preview";
    std::filesystem::create_directories(preview);
    auto inspected = in_child([&] {
        auto manifest = archive::inspect_file(zip, preview);
        bench::check(manifest.ok(), manifest.ok() ? "" : manifest.error().c_str());
        std::printf("%s\n", archive::manifest_json(*manifest).c_str());
    });
    print("inspect_file", inspected);
    std::filesystem::remove_all(dir);
    return status == 0 ? 0 : 1;
}

// Bytes the calling process has handed to write calls so far.
std::uint64_t bytes_written()
{
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("wchar:"))
            return std::stoull(line.substr(6));
    return 0;
}

int zeros(double wanted_mb, const std::filesystem::path& dir)
{
    auto mebibytes = static_cast<std::uint64_t>(wanted_mb * 1e6 / (1 << 20));
    auto entry = testing::deflated_zeros(mebibytes);
    // The manifest tells the true fingerprint of the zeros: only the content is wrong.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    const std::vector<unsigned char> block(1 << 20, 0);
    for (std::uint64_t i = 0; i < mebibytes; ++i)
        EVP_DigestUpdate(context.get(), block.data(), block.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string sha;
    for (unsigned i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        sha += hex;
    }
    auto manifest = archive::manifest_json({"Quillby-Lendra", 1, sha, "1700000000", 0, 0, 0, std::nullopt});
    testing::ZipEntry database("database.sqlite3", {});
    database.deflated = std::move(entry.stream);
    database.zip64_size = entry.size;
    database.crc = entry.crc;
    auto zip = testing::zip_bytes({{"manifest.json", {manifest.begin(), manifest.end()}}, database});
    auto file = dir / "zeros.zip";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
    std::printf("archive : %.1f Mo, entrée de %.1f Mo de zéros\n", zip.size() / 1e6, entry.size / 1e6);
    auto preview = dir / "preview";
    std::filesystem::create_directories(preview);
    auto inspected = in_child([&] {
        auto before = bytes_written();
        auto start = std::chrono::steady_clock::now();
        auto manifest = archive::inspect_file(file, preview);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double written = static_cast<double>(bytes_written() - before);
        std::printf("réponse : %s\nrefusée en %.3f s, %.0f octets écrits (%.2f Go)\n",
                    manifest.ok() ? "acceptée" : manifest.error().c_str(), seconds, written, written / 1e9);
    });
    print("inspect_file", inspected);
    std::filesystem::remove_all(dir);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "zeros") {
        std::filesystem::path dir =
            argc > 3 ? argv[3] : std::filesystem::temp_directory_path() / "lendra-archive-zeros";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return zeros(argc > 2 ? std::atof(argv[2]) : 16000, dir);
    }
    if (argc > 1 && std::string(argv[1]) == "zip64") {
        std::filesystem::path dir =
            argc > 3 ? argv[3] : std::filesystem::temp_directory_path() / "lendra-archive-zip64";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return zip64(argc > 2 ? std::atof(argv[2]) : 4600, dir);
    }
    double wanted_mb = argc > 1 ? std::atof(argv[1]) : 1000;
    std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "lendra-archive-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string live = (dir / "lendra.sqlite3").string();

    // Items of a 225 KB photo each (300 KB as base64), as the camera's 1280 px pictures are.
    int count = static_cast<int>(wanted_mb * 1e6 / 302'000);
    in_child([&] {
        auto db = open(live);
        bench::check(db.ok(), "open");
        std::mt19937_64 random(7);
        bench::check(exec(db->get(), "BEGIN").ok(), "begin");
        for (int i = 0; i < count; ++i) {
            items::NewItem item{"Caméra " + std::to_string(i), "camera", "school", "", 125000, "Local 12", "SN", "",
                                photo(random, 225'000),        ""};
            bench::check(items::add(db->get(), item).ok(), "add");
        }
        bench::check(exec(db->get(), "COMMIT").ok(), "commit");
        bench::check(exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint");
    });
    double db_mb = std::filesystem::file_size(live) / 1e6;
    std::printf("base : %.1f Mo, %d objets, %s\n\n", db_mb, count, live.c_str());

    auto idle = in_child([&] {
        auto db = open(live);
        bench::check(archive::count(db->get(), "items").ok(), "count");
    });
    print("au repos (ouverture de la base)", idle);

    auto ours = in_child([&] {
        auto db = open(live);
        auto written = archive::export_to(db->get(), dir / "ours.zip");
        bench::check(written.ok(), written.ok() ? "" : written.error().c_str());
    });
    print("export_to", ours);

    auto backup = program({"sqlite3", live, ".backup " + (dir / "copy.sqlite3").string()});
    auto zip = program({"zip", "-6", "-q", "-j", (dir / "theirs.zip").string(), (dir / "copy.sqlite3").string()});
    print("sqlite3 .backup", backup);
    print("zip -6", zip);
    Run theirs{backup.seconds + zip.seconds, std::max(backup.peak_mb, zip.peak_mb)};
    print("référence (les deux)", theirs);
    std::printf("rapport de temps %.2f ; pic au-dessus du repos %.1f Mo\n", ours.seconds / theirs.seconds,
                ours.peak_mb - idle.peak_mb);
    std::printf("archive : %.1f Mo (zip : %.1f Mo)\n\n", std::filesystem::file_size(dir / "ours.zip") / 1e6,
                std::filesystem::file_size(dir / "theirs.zip") / 1e6);
    std::filesystem::remove(dir / "theirs.zip");

    auto preview_dir = dir / "preview";
    std::filesystem::create_directories(preview_dir);
    auto inspect = in_child([&] {
        auto manifest = archive::inspect_file(dir / "ours.zip", preview_dir);
        bench::check(manifest.ok(), manifest.ok() ? "" : manifest.error().c_str());
    });
    print("inspect_file", inspect);
    auto test = program({"unzip", "-tq", (dir / "ours.zip").string()});
    auto sum = program({"sha256sum", (dir / "copy.sqlite3").string()});
    print("unzip -t", test);
    print("sha256sum de la base extraite", sum);
    std::printf("rapport de temps %.2f ; pic au-dessus du repos %.1f Mo\n\n",
                inspect.seconds / (test.seconds + sum.seconds), inspect.peak_mb - idle.peak_mb);
    std::filesystem::remove(dir / "copy.sqlite3");

    // As the restore command runs it: checks, then the safety copy at the fastest level once the
    // live database is locked, then the copy into the live database.
    auto restore = in_child([&] {
        auto db = open(live);
        auto unpacked = archive::unpack_file(dir / "ours.zip", dir);
        bench::check(unpacked.ok(), unpacked.ok() ? "" : unpacked.error().c_str());
        auto manifest = archive::restore(db->get(), std::move(*unpacked), [&](sqlite3* current) -> Result<void> {
            auto copy = archive::export_to(current, dir / "avant-restauration.zip", {}, 1);
            if (!copy)
                return std::move(copy).take_error();
            return {};
        });
        bench::check(manifest.ok(), manifest.ok() ? "" : manifest.error().c_str());
    });
    print("restauration (copie de sécurité comprise)", restore);
    std::printf("rapport au temps de l’export %.2f ; pic au-dessus du repos %.1f Mo\n", restore.seconds / ours.seconds,
                restore.peak_mb - idle.peak_mb);
    std::filesystem::remove_all(dir);
}
