// The control socket's tests. The socket's place is decided when the
// library is first used, so the private runtime directory is set first.
#include "SocketTests.h"

#include <KELDRO.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A program the process tests start: touches the library, says so, and
// ends when its standard input closes.
int Serve()
{
    GetNumCards();
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
        return Serve();
    }
    QTemporaryDir runtime;
    if (!runtime.isValid() ||
        !QFile::setPermissions(runtime.path(),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        std::fprintf(stderr, "cannot make a runtime directory\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    unsetenv("KELDRO_SIM_SOCKET");
    unsetenv("KELDRO_BANK");
    unsetenv("KELDRO_SIM_CONFIG");

    QCoreApplication application(argc, argv);
    int failures = 0;
    for (auto run : {sockettest::RunProtocolTests, sockettest::RunProcessTests}) {
        failures += run(argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
