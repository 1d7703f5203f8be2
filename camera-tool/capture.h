#pragma once

// What the camera window is opened for: a photo (`capture` mode), or the first code read in its live
// picture (`scan` mode).
enum class CameraUse { photo, scan };

// The camera window. Ends the process through finish.
int run_capture(int argc, char** argv, CameraUse use);
