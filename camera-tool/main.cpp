// lendra-camera: one request per run. The first argument picks the mode; `scan` opens the camera window to
// read a code, and anything but `ocr` and `share` opens it to take a photo.
#include "capture.h"
#include "protocol.h"
#include "recognition.h"
#include "share.h"

#include <cstring>

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "capture";
    if (std::strcmp(mode, "ocr") == 0)
        finish(recognize(input()));
    if (std::strcmp(mode, "share") == 0)
        finish(share(input()));
    if (std::strcmp(mode, "scan") == 0)
        return run_capture(argc, argv, CameraUse::scan);
    return run_capture(argc, argv, CameraUse::photo);
}
