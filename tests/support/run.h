#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace lendra::testing {

struct Output
{
    int status;
    std::string text;
};

// Runs a shell command line made only of the test's own arguments and returns its standard output.
inline Output run(const std::string& command)
{
    Output out{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.text.append(buffer.data(), got);
    out.status = pclose(pipe);
    return out;
}

} // namespace lendra::testing
