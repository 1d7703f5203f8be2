// Backup archive of a database of about 100 MB of photos: export against `sqlite3 .backup`
// followed by `zip -6`, and the preview and restore of that archive. Each side runs in its own
// process so that its peak resident memory can be read on its own.
//   build-x/bench/archive_bench [folder]     (needs sqlite3 and zip on the PATH)
#include "archive.h"
#include "bench_util.h"
#include "database.h"
#include "items.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

int main(int argc, char** argv)
{
    std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "lendra-archive-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string live = (dir / "lendra.sqlite3").string();

    in_child([&] {
        auto db = open(live);
        bench::check(db.ok(), "open");
        std::mt19937_64 random(7);
        bench::check(exec(db->get(), "BEGIN").ok(), "begin");
        for (int i = 0; i < 465; ++i) {
            items::NewItem item{"Caméra " + std::to_string(i), "camera", "school", "", 125000, "Local 12", "SN", "",
                                photo(random, 150'000),        ""};
            bench::check(items::add(db->get(), item).ok(), "add");
        }
        bench::check(exec(db->get(), "COMMIT").ok(), "commit");
        bench::check(exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint");
    });
    double db_mb = std::filesystem::file_size(live) / 1e6;
    std::printf("base : %.1f Mo, %s\n\n", db_mb, live.c_str());

    auto ours = in_child([&] {
        auto db = open(live);
        auto zip = archive::export_archive(db->get());
        bench::check(zip.ok(), zip.ok() ? "" : zip.error().c_str());
        write_file(dir / "ours.zip", *zip);
    });
    print("export_archive (+ écriture du fichier)", ours);

    std::filesystem::remove(dir / "copy.sqlite3");
    std::filesystem::remove(dir / "theirs.zip");
    auto backup = program({"sqlite3", live, ".backup " + (dir / "copy.sqlite3").string()});
    auto zip = program({"zip", "-6", "-q", "-j", (dir / "theirs.zip").string(), (dir / "copy.sqlite3").string()});
    print("sqlite3 .backup", backup);
    print("zip -6", zip);
    Run theirs{backup.seconds + zip.seconds, std::max(backup.peak_mb, zip.peak_mb)};
    print("référence (les deux)", theirs);
    std::printf("rapport de temps %.2f ; pic / taille de la base %.2f\n\n", ours.seconds / theirs.seconds,
                ours.peak_mb / db_mb);
    std::printf("archive : %.1f Mo (zip : %.1f Mo)\n\n", std::filesystem::file_size(dir / "ours.zip") / 1e6,
                std::filesystem::file_size(dir / "theirs.zip") / 1e6);

    auto inspect = in_child([&] {
        auto bytes = read_file(dir / "ours.zip");
        auto manifest = archive::inspect_in(std::move(bytes), dir);
        bench::check(manifest.ok(), manifest.ok() ? "" : manifest.error().c_str());
    });
    print("inspect_in (lecture du fichier comprise)", inspect);
    auto restore = in_child([&] {
        auto bytes = read_file(dir / "ours.zip");
        auto db = open(live);
        auto manifest = archive::restore(db->get(), std::move(bytes));
        bench::check(manifest.ok(), manifest.ok() ? "" : manifest.error().c_str());
    });
    print("restore (lecture du fichier comprise)", restore);
    std::filesystem::remove_all(dir);
}
