// The control socket's suites; main runs them in turn.
#pragma once

namespace sockettest {

int RunProtocolTests(int argc, char **argv);
int RunProcessTests(int argc, char **argv);

} // namespace sockettest
