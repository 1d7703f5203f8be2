#pragma once

#include "platform.h"

namespace lendra {

// The desktop services, through Qt: folders from the XDG locations of the user.
class QtPlatform final : public Platform
{
public:
    Result<std::filesystem::path> data_dir() const override;
};

} // namespace lendra
