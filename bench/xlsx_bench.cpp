// Time and outcome of the student preview of each workbook given on the command line. Times are
// of the processor, not of the clock, so that other work on the machine does not blur them.
//   xlsx_bench [--runs N] FILE...
#include "bench_util.h"
#include "people/students.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace lendra;

int main(int argc, char** argv)
{
    int runs = 3;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        bench::check(static_cast<bool>(in), argv[i]);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string outcome;
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            std::clock_t start = std::clock();
            auto preview = students::preview(bytes);
            times.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
            outcome = preview.ok() ? std::to_string(preview->students.size()) + " students, " +
                                         std::to_string(preview->ignored) + " ignored"
                                   : preview.error();
        }
        std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
        double ms = times[runs / 2];
        std::printf("%s: %zu bytes, %s, median %.1f ms over %d runs\n", argv[i], bytes.size(), outcome.c_str(), ms,
                    runs);
    }
}
