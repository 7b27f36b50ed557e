// A watchdog timer card with a temperature sensor.
#pragma once

#include "Clock.h"
#include "SimulatedCard.h"

#include <cstdint>
#include <optional>
#include <string>

namespace keldro::sim {

// How a 16-bit down-counter behind a power-of-two prescaler (1 to 256) comes
// closest to a requested duration at a given counter clock.
struct CounterSetting
{
    uint16_t counts = 0xFFFF;
    uint8_t prescalerShift = 8; // the prescaler divides by 1 << prescalerShift
    double milliseconds = 0.0;  // the duration counts and prescaler give
};

// The finest prescaler whose count fits; at least one count, at most the
// longest setting. Nothing for a duration that is negative or not finite,
// or a clock that is not a positive finite number of MHz.
std::optional<CounterSetting> FitCounter(double milliseconds, double clockMHz);

// What the driver's interrupt handler does for an action code of
// WDGHandleIRQ; nothing for a code it refuses (bits above 2, or both
// restart kinds).
std::optional<std::string> DescribeAction(uint32_t action);

// The watchdog runs in real time on the sim clock: started, it expires one
// programmed timeout after the start or the last pet unless stopped.
// Expiry stops the count and latches "timed out" until the next start.
//
// Not thread-safe on its own: the bank's lock guards every card.
class WatchdogCard : public SimulatedCard
{
public:
    static constexpr uint32_t kIoSize = 0x20;

    // I/O window. Everything but the plain bytes reflects the model; writes
    // there are ignored.
    static constexpr uint32_t kTimeoutCountRegister = 0x00;     // 16-bit
    static constexpr uint32_t kTimeoutPrescalerRegister = 0x02; // shift
    static constexpr uint32_t kStatusRegister = 0x04;
    static constexpr uint32_t kResetCountRegister = 0x06;     // 16-bit
    static constexpr uint32_t kResetPrescalerRegister = 0x08; // shift
    static constexpr uint32_t kTemperatureRegister = 0x0A;    // 16-bit, 1/16 degree C

    static constexpr uint8_t kStatusRunning = 0x01; // running and not expired
    static constexpr uint8_t kStatusTimedOut = 0x02;
    static constexpr uint8_t kStatusSensorFitted = 0x40;
    static constexpr uint16_t kNoSensorReading = 0x8000;

    // The counter clock the card is built with; the power-on timeout and
    // reset duration are the longest settings at this clock.
    static constexpr double kNominalClockMHz = 2.08333;

    // index: the card's place in its bank, which reports of expiry name.
    WatchdogCard(const CardSetup &setup, int32_t index);

    // The KELDRO watchdog functions, each on the card as it stands now: an
    // expiry that came meanwhile is applied and reported first.
    uint32_t WatchdogInit() override;
    uint32_t WatchdogHandleIrq(uint32_t action) override;
    double WatchdogSetTimeout(double milliseconds, double clockMHz) override;
    double WatchdogSetResetDuration(double milliseconds, double clockMHz) override;
    uint32_t WatchdogStart() override;
    uint32_t WatchdogPet() override;
    uint32_t WatchdogStop() override;
    double WatchdogTemperature() override;
    uint32_t WatchdogStatus() override;
    std::optional<double> WatchdogTimeLeft() override;

    // Settle, and the driver's report of handling that acted.
    void SettleAndReport(SimTime now);

    // Each returns the milliseconds achieved, or nothing (card unchanged)
    // for arguments FitCounter refuses. A new timeout takes effect at the
    // next start or pet.
    std::optional<double> SetTimeout(double milliseconds, double clockMHz);
    std::optional<double> SetResetDuration(double milliseconds, double clockMHz);

    // Start counts from now, also after an expiry or over a running count.
    void Start(SimTime now);
    // Restarts the count; false, and nothing done, unless running.
    bool Pet(SimTime now);
    // False if it was not running.
    bool Stop();

    // Arms the driver's handling of the expiry interrupt; a new code
    // replaces the previous one. False for a refused code.
    bool Arm(uint32_t action);
    // False if nothing was armed.
    bool Disarm();

    uint8_t Status(SimTime now) const;
    // Degrees Celsius; NaN without a sensor.
    double Temperature() const;
    // The sensor's reading from now on; nothing takes the sensor away.
    void SetTemperature(std::optional<double> celsius) { temperature_ = celsius; }
    // Brings a running count's expiry forward to now, for Settle to apply;
    // false if the count is not running.
    bool ExpireNow(SimTime now)
    {
        if (!Counting(now)) {
            return false;
        }
        deadline_ = now;
        return true;
    }

    // Applies an expiry that has come by now: the count stops and, if
    // handling was armed, the handling acts once and disarms. Returns the
    // action code it acted with. Callers settle before any change, so no
    // expiry is skipped.
    std::optional<uint32_t> Settle(SimTime now);
    // When armed handling will act, if it is armed and the count runs.
    std::optional<SimTime> HandlingDue() const;

protected:
    uint32_t ReadRegister(Window window, uint32_t offset, Width width) override;
    // Disarms armed handling.
    bool EndHandling() override;

private:
    bool Counting(SimTime now) const { return running_ && now < deadline_; }
    void ShowModel(SimTime now);

    int32_t index_;
    std::optional<double> temperature_;
    CounterSetting timeout_;
    CounterSetting resetDuration_;
    SimClock::duration timeoutLength_{};
    bool running_ = false;
    bool timedOut_ = false;
    SimTime deadline_{};
    std::optional<uint32_t> armedAction_;
};

} // namespace keldro::sim
