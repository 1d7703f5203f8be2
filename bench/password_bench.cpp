// The 60 000-round key derivation of set_admin_password and require, against OpenSSL's own call.
#include "people/admin.h"
#include "bench_util.h"
#include "store/database.h"

#include "../tests/support/temp_dir.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

using namespace lendra;

int main()
{
    testing::TempDir dir;
    auto db = open(dir.file("lendra.sqlite3"));
    bench::check(db.ok(), "open");
    const int runs = 30;
    // Value-initialised and the same for every run: a 16-byte salt and a 32-byte output for the
    // baseline call.
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> key{};

    double openssl = bench::median_us(runs, [&] {
        // 12 is the byte length of the password text, and 60000 is the round count the header
        // names. The result is not checked, so only the time counts.
        PKCS5_PBKDF2_HMAC("Cadenas 2026", 12, salt.data(), salt.size(), 60000, EVP_sha256(), key.size(), key.data());
    });
    // Starts empty, so the first set_password call sets a password with no current one. Each later
    // call passes the one set before as current, which set_password then checks too.
    std::optional<std::string> current;
    double set = bench::median_us(runs, [&] {
        bench::check(admin::set_password(db->get(), current, "Cadenas 2026").ok(), "set_password");
        current = "Cadenas 2026";
    });
    // Runs after the set loop, so a password is already stored for require to compare against.
    double require =
        bench::median_us(runs, [&] { bench::check(admin::require(db->get(), "Cadenas 2026").ok(), "require"); });

    std::printf("median over %d runs\n", runs);
    // The medians are divided by 1000 to print milliseconds, and the ratios are against the
    // OpenSSL call alone.
    std::printf("%-40s %8.1f ms\n", "OpenSSL PKCS5_PBKDF2_HMAC, 60000 rounds", openssl / 1000);
    std::printf("%-40s %8.1f ms  (%.2fx)\n", "require", require / 1000, require / openssl);
    std::printf("%-40s %8.1f ms  (%.2fx; checks the current one too)\n", "set_password (change)", set / 1000,
                set / openssl);
}
