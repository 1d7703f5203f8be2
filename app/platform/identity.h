#pragma once

namespace lendra {

inline constexpr const char* product_name = "Quillby-Lendra";
inline constexpr const char* product_version = "1.0.0";
// Names the per-user data and cache folders.
inline constexpr const char* application_id = "be.ostrelle.quillby-lendra";

} // namespace lendra
