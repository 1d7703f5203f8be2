#pragma once

namespace lendra {

inline constexpr const char* product_name = "Quillby-Lendra";
// The project version of the build (CMake), so the program, its manual page and its package agree.
inline constexpr const char* product_version = LENDRA_VERSION;
// Names the per-user data and cache folders.
inline constexpr const char* application_id = "be.ostrelle.quillby-lendra";

} // namespace lendra
