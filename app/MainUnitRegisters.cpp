// The register panel: reads and writes one register of the selected card at a
// typed hexadecimal offset, 8, 16 or 32 bits wide.
#include "Edition.h"
#include "HexText.h"
#include "MainUnit.h"
#include "MainUnitUi.h"

namespace {

// Digits DataEdit shows for a width: 2, 4 or 8.
int Digits(RegisterWidth width)
{
    return static_cast<int>(width) / 4;
}

// The part of a value that a write of the width carries.
uint32_t Limited(uint32_t value, RegisterWidth width)
{
    switch (width) {
    case RegisterWidth::Bits8:
        return value & 0xFFu;
    case RegisterWidth::Bits16:
        return value & 0xFFFFu;
    case RegisterWidth::Bits32:
        break;
    }
    return value;
}

} // namespace

void TMainForm::BindRegisterPanel()
{
    Bind(ui->OffsetEdit, &QLineEdit::textChanged, &TMainForm::OffsetEditChange);
    Bind(ui->Read8Button, &QPushButton::clicked, &TMainForm::Read8ButtonClick);
    Bind(ui->Read16Button, &QPushButton::clicked, &TMainForm::Read16ButtonClick);
    Bind(ui->Read32Button, &QPushButton::clicked, &TMainForm::Read32ButtonClick);
    Bind(ui->Write8Button, &QPushButton::clicked, &TMainForm::Write8ButtonClick);
    Bind(ui->Write16Button, &QPushButton::clicked, &TMainForm::Write16ButtonClick);
    Bind(ui->Write32Button, &QPushButton::clicked, &TMainForm::Write32ButtonClick);
}

// The only check of the offset: the click handlers trust the buttons' state.
void TMainForm::OffsetEditChange()
{
    const std::optional<uint32_t> offset = HexValue(ui->OffsetEdit->text());
    const bool valid = offset.has_value();
    const bool even = valid && *offset % 2 == 0;
    const bool quad = valid && *offset % 4 == 0;
    ui->Read8Button->setEnabled(valid);
    ui->Write8Button->setEnabled(valid);
    ui->Read16Button->setEnabled(even);
    ui->Write16Button->setEnabled(even);
    ui->Read32Button->setEnabled(quad);
    ui->Write32Button->setEnabled(quad);
}

void TMainForm::Read8ButtonClick()
{
    ReadClick(RegisterWidth::Bits8);
}

void TMainForm::Read16ButtonClick()
{
    ReadClick(RegisterWidth::Bits16);
}

void TMainForm::Read32ButtonClick()
{
    ReadClick(RegisterWidth::Bits32);
}

void TMainForm::Write8ButtonClick()
{
    WriteClick(RegisterWidth::Bits8);
}

void TMainForm::Write16ButtonClick()
{
    WriteClick(RegisterWidth::Bits16);
}

void TMainForm::Write32ButtonClick()
{
    WriteClick(RegisterWidth::Bits32);
}

// The BAR comes first: a selector error ends the click before any conversion.
void TMainForm::ReadClick(RegisterWidth width)
{
    const uint8_t bar = RegisterBar();
    const uint32_t offset = HexToInt(ui->OffsetEdit->text());
    const uint32_t value = edition::ReadRegister(SelectedCard(), bar, width, offset);
    ui->DataEdit->setText(Hex(value, Digits(width)));
}

// An invalid data text raises before anything is shown or written, so
// DataEdit keeps the text as typed. The limited value is shown before the
// driver call is made.
void TMainForm::WriteClick(RegisterWidth width)
{
    const uint8_t bar = RegisterBar();
    const uint32_t offset = HexToInt(ui->OffsetEdit->text());
    const uint32_t value = Limited(HexToInt(ui->DataEdit->text()), width);
    ui->DataEdit->setText(Hex(value, Digits(width)));
    edition::WriteRegister(SelectedCard(), bar, width, offset, value);
}
