// The program's entry; the tool itself is keldrocards::Run (main.cpp).
#include "Run.h"

int main(int argc, char **argv)
{
    return keldrocards::Run(argc, argv);
}
