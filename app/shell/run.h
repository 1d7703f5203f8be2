#pragma once

namespace lendra {

// Builds the application, opens the window on the embedded pages and runs until it is closed.
int run(int argc, char** argv);

} // namespace lendra
