#pragma once

// The `capture` mode: the camera window. Ends the process through finish.
int run_capture(int argc, char** argv);
