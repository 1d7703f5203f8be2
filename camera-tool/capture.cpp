#include "capture.h"

#include "protocol.h"

int run_capture(int, char**)
{
    finish({{"cancelled", true}});
}
