// lendra-camera: one request per run. The first argument picks the mode; anything but `ocr` and `share`
// opens the camera window.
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
    return run_capture(argc, argv);
}
