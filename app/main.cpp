#include "run.h"

int main(int argc, char** argv)
{
    return lendra::run(argc, argv);
}
