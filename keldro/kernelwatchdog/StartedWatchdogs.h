// The watchdogs this process started, stopped with the magic close when it
// ends normally, so a program that exits does not leave the computer to be
// restarted.
#pragma once

namespace keldro::kernelwatchdog {

void RememberStarted(int fd);
void ForgetStarted(int fd);
// Writes 'V' and closes the descriptor; false if the write failed.
bool MagicClose(int fd);

} // namespace keldro::kernelwatchdog
