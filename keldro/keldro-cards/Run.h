// The whole keldro-cards tool in a call, apart from its command families,
// so that the entry point and tests need not parse the command line
// library's headers.
#pragma once

namespace keldrocards {

// Runs the command line: each command family registered, CLI11's own faults
// (usage errors) mapped to Exit::CouldNotRun, --help to Exit::Ok. Tests run
// the tool in their own process with it, pointed at stand-in files.
int Run(int argc, const char *const *argv);

} // namespace keldrocards
