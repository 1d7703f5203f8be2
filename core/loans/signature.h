#pragma once

#include "loans/loans.h"

#include <string>

namespace lendra::loans {

// A signature that holds a real pen movement inside its frame, within the stroke and point bounds.
[[nodiscard]] bool valid_signature(const Signature& signature);

// The strokes as the loan keeps them: [[[x,y],…],…], each number the shortest text that reads
// back as the same double.
[[nodiscard]] std::string signature_json(const Signature& signature);

} // namespace lendra::loans
