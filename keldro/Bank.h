// The bank of cards the KELDRO functions serve.
#pragma once

#include "Card.h"
#include "Control.h"
#include "Journal.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keldro {

class Bank
{
public:
    class Access;

    // The library's one bank, set up on first use from the bank file that
    // FindBankFile finds, or the default bank.
    static Bank &Instance();

    // Locks the bank for as long as the returned object lives.
    Access Lock();

    // Has its own lock, so recording a call never waits on the bank.
    CallJournal &journal() { return journal_; }

private:
    explicit Bank(const BankSetup &setup);
    void Replace(const BankSetup &setup);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Card>> cards_;
    std::optional<int32_t> reportedCardCount_;
    std::string bankFileError_;
    BankSetup setup_;
    bool allowReboot_ = false;
    CallJournal journal_;
};

// The bank's contents, reachable only while its lock is held.
class Bank::Access
{
public:
    explicit Access(Bank &bank) : bank_(bank), lock_(bank.mutex_) {}

    // What GetNumCards answers: the card count unless a fault says otherwise.
    int32_t ReportedCardCount() const;
    void SetReportedCardCount(std::optional<int32_t> count);

    int32_t CardCount() const;
    // Nothing for an index outside the bank.
    Card *CardAt(int32_t index);
    // The first card whose I/O window holds the absolute address, if any.
    Card *CardAtAddress(uint32_t address);

    void Replace(const BankSetup &setup) { bank_.Replace(setup); }

    // Why the bank file was refused when the bank was set up, if it was;
    // empty once another bank replaces the empty one served instead.
    const std::string &BankFileError() const { return bank_.bankFileError_; }

    // The setup the bank was made from.
    const BankSetup &Setup() const { return bank_.setup_; }

    // Whether the bank file allows EmergencyReboot to restart the computer.
    bool AllowsReboot() const { return bank_.allowReboot_; }
    // Whether a device of this machine serves any of the cards.
    bool OnThisMachine() const;

    // For waiting on a condition variable with the bank's lock.
    std::unique_lock<std::mutex> &lock() { return lock_; }

private:
    Bank &bank_;
    std::unique_lock<std::mutex> lock_;
};

} // namespace keldro
