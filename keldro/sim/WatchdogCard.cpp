/*
 * Models a watchdog timer as a deadline on the sim clock instead of a ticking counter. Time
 * passing changes nothing by itself: the Watchdog functions first call SettleAndReport, which
 * turns a passed deadline into a stopped count, a latched timeout and, if handling was armed, one
 * report. Only then do they change or read the model through the plain methods such as Start, Pet
 * and Arm. Requested durations go through FitCounter, so the card works with what a 16-bit counter
 * can reach. Register reads of the I/O window are filled from the same state just before they are
 * answered.
 */
#include "WatchdogCard.h"

#include "Watchdogs.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace keldro::sim {
namespace {

constexpr int kLongestPrescalerShift = 8;
constexpr double kLargestCount = 0xFFFF;

double MillisecondsOf(double counts, int prescalerShift, double clockMHz)
{
    // clockMHz * 1000 is clock cycles per millisecond. The longest setting at 2.08333 MHz is 65535
    // * 256 / 2083.33, about 8053 ms.
    return counts * std::ldexp(1.0, prescalerShift) / (clockMHz * 1000.0);
}

CounterSetting Longest(double clockMHz)
{
    return {0xFFFF, kLongestPrescalerShift,
            MillisecondsOf(kLargestCount, kLongestPrescalerShift, clockMHz)};
}

SimClock::duration LengthOf(const CounterSetting &setting)
{
    return std::chrono::round<SimClock::duration>(
        std::chrono::duration<double, std::milli>(setting.milliseconds));
}

// The sensor's register: 1/16 degree, two's complement; out of range and
// absent read as the no-reading code.
uint16_t SensorCode(const std::optional<double> &celsius)
{
    if (!celsius) {
        return WatchdogCard::kNoSensorReading;
    }
    // For example 25.5 degrees gives 408 (0x0198) and -1 degree gives -16 (0xFFF0).
    const double sixteenths = std::round(*celsius * 16.0);
    // -32768 is left out because its bit pattern, 0x8000, is the no-reading code. Written as a
    // negation, the test also catches NaN.
    if (!(sixteenths > -32768.0 && sixteenths <= 32767.0)) {
        return WatchdogCard::kNoSensorReading;
    }
    // The step through int16_t matters: converting a negative double straight to an unsigned type
    // is undefined.
    return static_cast<uint16_t>(static_cast<int16_t>(sixteenths));
}

} // namespace

std::optional<CounterSetting> FitCounter(double milliseconds, double clockMHz)
{
    if (!std::isfinite(milliseconds) || milliseconds < 0.0 || !std::isfinite(clockMHz) ||
        clockMHz <= 0.0) {
        return std::nullopt;
    }
    // Milliseconds times 1000 times MHz is clock cycles. 100 ms at 2.08333 MHz is 208333 cycles:
    // shifts 0 and 1 give 208333 and 104167 counts, too many, and shift 2 gives 52083, which fits
    // and lasts just under 100 ms.
    const double cycles = milliseconds * 1000.0 * clockMHz;
    for (int shift = 0; shift <= kLongestPrescalerShift; ++shift) {
        // A request of 0 ms, or one that rounds to no counts, becomes one count.
        const double counts = std::max(1.0, std::round(std::ldexp(cycles, -shift)));
        if (counts <= kLargestCount) {
            return CounterSetting{static_cast<uint16_t>(counts), static_cast<uint8_t>(shift),
                                  MillisecondsOf(counts, shift, clockMHz)};
        }
    }
    // Reached when even the largest prescaler leaves too many counts, also when cycles overflowed
    // to infinity. The request is shortened, not refused.
    return Longest(clockMHz);
}

std::optional<std::string> DescribeAction(uint32_t action)
{
    // Bit 0 only chooses the timer wording; the rest must be exactly 0, 2 or 4. So 5 is a mostly
    // soft restart with the timer disabled, while 6 and 8 are refused.
    const uint32_t restart = action & ~1u;
    const char *kind = restart == 0   ? "no restart"
                       : restart == 2 ? "soft restart"
                       : restart == 4 ? "mostly soft restart"
                                      : nullptr;
    if (kind == nullptr) {
        return std::nullopt;
    }
    return std::string(kind) + ((action & 1u) != 0 ? ", timer disabled" : ", timer not disabled");
}

// timeoutLength_ is computed from timeout_, so it must stay declared after it in the class.
WatchdogCard::WatchdogCard(const CardSetup &setup, int32_t index)
    : SimulatedCard(setup, CardKind::Watchdog, kIoSize), index_(index),
      temperature_(setup.temperature), timeout_(Longest(kNominalClockMHz)),
      resetDuration_(Longest(kNominalClockMHz)), timeoutLength_(LengthOf(timeout_))
{
}

uint32_t WatchdogCard::WatchdogInit()
{
    SettleAndReport(Now());
    return 1;
}

uint32_t WatchdogCard::WatchdogHandleIrq(uint32_t action)
{
    // Settling before arming lets an expiry that has already passed act with the old code, or with
    // none, and not with the new one.
    SettleAndReport(Now());
    if (!Arm(action)) {
        return 0;
    }
    WatchHandling(*this);
    return 1;
}

// Both answer 0 when the card refuses the arguments.
double WatchdogCard::WatchdogSetTimeout(double milliseconds, double clockMHz)
{
    SettleAndReport(Now());
    return SetTimeout(milliseconds, clockMHz).value_or(0.0);
}

double WatchdogCard::WatchdogSetResetDuration(double milliseconds, double clockMHz)
{
    SettleAndReport(Now());
    return SetResetDuration(milliseconds, clockMHz).value_or(0.0);
}

uint32_t WatchdogCard::WatchdogStart()
{
    // One reading of the clock serves both steps, so no expiry can fall between settling and
    // starting.
    const SimTime now = Now();
    SettleAndReport(now);
    Start(now);
    WatchHandling(*this);
    return 1;
}

uint32_t WatchdogCard::WatchdogPet()
{
    const SimTime now = Now();
    SettleAndReport(now);
    // If the deadline had passed, settling has already stopped the count, so a late pet answers 0
    // and does not revive it.
    const bool petted = Pet(now);
    WatchHandling(*this);
    return petted ? 1 : 0;
}

uint32_t WatchdogCard::WatchdogStop()
{
    SettleAndReport(Now());
    return Stop() ? 1 : 0;
}

double WatchdogCard::WatchdogTemperature()
{
    SettleAndReport(Now());
    return Temperature();
}

uint32_t WatchdogCard::WatchdogStatus()
{
    const SimTime now = Now();
    SettleAndReport(now);
    // A status set as a fault replaces the card's own answer here only; the status register still
    // shows the model.
    return faults().reportedStatus.value_or(Status(now));
}

std::optional<double> WatchdogCard::WatchdogTimeLeft()
{
    const SimTime now = Now();
    SettleAndReport(now);
    if (!Counting(now)) {
        return 0.0;
    }
    return std::chrono::duration<double, std::milli>(deadline_ - now).count();
}

void WatchdogCard::SettleAndReport(SimTime now)
{
    // An expiry with nothing armed is applied too, but not reported.
    if (const auto action = Settle(now)) {
        ReportHandling(index_, *action);
    }
}

bool WatchdogCard::EndHandling()
{
    SettleAndReport(Now());
    return Disarm();
}

std::optional<double> WatchdogCard::SetTimeout(double milliseconds, double clockMHz)
{
    const auto setting = FitCounter(milliseconds, clockMHz);
    if (!setting) {
        return std::nullopt;
    }
    // deadline_ is left alone, so a count already running keeps its old end.
    timeout_ = *setting;
    timeoutLength_ = LengthOf(timeout_);
    return timeout_.milliseconds;
}

std::optional<double> WatchdogCard::SetResetDuration(double milliseconds, double clockMHz)
{
    const auto setting = FitCounter(milliseconds, clockMHz);
    if (!setting) {
        return std::nullopt;
    }
    resetDuration_ = *setting;
    return resetDuration_.milliseconds;
}

void WatchdogCard::Start(SimTime now)
{
    running_ = true;
    timedOut_ = false;
    deadline_ = now + timeoutLength_;
}

bool WatchdogCard::Pet(SimTime now)
{
    if (!Counting(now)) {
        return false;
    }
    deadline_ = now + timeoutLength_;
    return true;
}

bool WatchdogCard::Stop()
{
    const bool wasRunning = running_;
    running_ = false;
    return wasRunning;
}

bool WatchdogCard::Arm(uint32_t action)
{
    if (!DescribeAction(action)) {
        return false;
    }
    armedAction_ = action;
    return true;
}

bool WatchdogCard::Disarm()
{
    const bool wasArmed = armedAction_.has_value();
    armedAction_.reset();
    return wasArmed;
}

uint8_t WatchdogCard::Status(SimTime now) const
{
    uint8_t status = 0;
    if (Counting(now)) {
        status |= kStatusRunning;
    }
    // The second half covers a deadline that has passed but is not settled yet, so the answer is
    // right without changing the card.
    if (timedOut_ || (running_ && now >= deadline_)) {
        status |= kStatusTimedOut;
    }
    if (temperature_) {
        status |= kStatusSensorFitted;
    }
    return status;
}

double WatchdogCard::Temperature() const
{
    return temperature_.value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<uint32_t> WatchdogCard::Settle(SimTime now)
{
    if (!running_ || now < deadline_) {
        return std::nullopt;
    }
    // Clearing running_ makes a second call at the same or a later time return nothing, so one
    // expiry acts once.
    running_ = false;
    timedOut_ = true;
    const std::optional<uint32_t> acted = armedAction_;
    armedAction_.reset();
    return acted;
}

std::optional<SimTime> WatchdogCard::HandlingDue() const
{
    // An overdue deadline is returned as well until Settle clears running_; ActOnDueHandling finds
    // expired cards that way.
    if (!armedAction_ || !running_) {
        return std::nullopt;
    }
    return deadline_;
}

uint32_t WatchdogCard::ReadRegister(Window window, uint32_t offset, Width width)
{
    // The model's registers are stored afresh before each read of this window, which is why
    // earlier writes to them do not show.
    if (window == Window::Io) {
        ShowModel(Now());
    }
    return SimulatedCard::ReadRegister(window, offset, width);
}

void WatchdogCard::ShowModel(SimTime now)
{
    RegisterFile &io = Registers(Window::Io);
    io.Store(kTimeoutCountRegister, Width::Word, timeout_.counts);
    io.Store(kTimeoutPrescalerRegister, Width::Byte, timeout_.prescalerShift);
    io.Store(kStatusRegister, Width::Byte, Status(now));
    io.Store(kResetCountRegister, Width::Word, resetDuration_.counts);
    io.Store(kResetPrescalerRegister, Width::Byte, resetDuration_.prescalerShift);
    io.Store(kTemperatureRegister, Width::Word, SensorCode(temperature_));
}

} // namespace keldro::sim
