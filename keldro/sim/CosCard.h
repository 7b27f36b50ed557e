// A change-of-state digital input card with 1 to 5 port groups.
#pragma once

#include "SimulatedCard.h"

namespace keldro::sim {

// I/O window (32 bytes): group g (0-based) has ports A, B, C at 4*g + 0, 1,
// 2; 4*g + 3 reads 0 and ignores writes. The ports are a loopback: a write
// sets the group's inputs, and when it changes them while the group is
// unmasked the card raises one interrupt carrying every group's inputs.
// 1- and 2-group cards mask at 0x0B (bit g masks group g, reset 0xFF);
// 3- to 5-group cards enable at 0x1C (bit g enables group g, reset 0).
// Everything else is plain.
//
// Not thread-safe on its own: the bank's lock guards every card.
class CosCard : public SimulatedCard
{
public:
    static constexpr int kMaxGroups = kMaxCosGroups;
    static constexpr uint32_t kIoSize = 0x20;
    static constexpr uint32_t kGroupStride = 4;
    static constexpr uint32_t kMaskRegister = 0x0B;
    static constexpr uint32_t kEnableRegister = 0x1C;
    static constexpr int kMostGroupsWithMask = 2;

    CosCard(const CardSetup &setup, int groups);

    int groups() const { return groups_; }

    // The test bench driving a group's inputs: sets them and raises one
    // interrupt whatever the mask says. group must be below groups().
    void DriveInputs(int group, uint8_t a, uint8_t b, uint8_t c);

protected:
    uint32_t ReadRegister(Window window, uint32_t offset, Width width) override;
    void WriteRegister(Window window, uint32_t offset, Width width, uint32_t value) override;

private:
    enum class ByteKind { Port, Unused, Plain };

    ByteKind KindAt(uint32_t offset) const;
    bool Unmasked(uint32_t group) const;
    CosInputs Inputs() const;

    int groups_;
};

} // namespace keldro::sim
