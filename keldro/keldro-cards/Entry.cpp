// The program's entry; the tool itself is keldrocards::Run (main.cpp).
#include "Command.h"

int main(int argc, char **argv)
{
    return keldrocards::Run(argc, argv);
}
