#pragma once

#include "platform.h"

#include <optional>
#include <string>

namespace lendra::testing {

// Platform services pointed at a test's own folders.
class TestPlatform final : public Platform
{
public:
    explicit TestPlatform(std::filesystem::path data) : data_(std::move(data)) {}
    // A platform whose data folder cannot be resolved, with the shell's message.
    static TestPlatform failing(std::string message)
    {
        TestPlatform platform({});
        platform.failure_ = std::move(message);
        return platform;
    }

    Result<std::filesystem::path> data_dir() const override
    {
        if (failure_)
            return fail(*failure_);
        return data_;
    }

private:
    std::filesystem::path data_;
    std::optional<std::string> failure_;
};

} // namespace lendra::testing
