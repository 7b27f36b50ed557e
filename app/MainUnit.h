// The main window: card list, card log and view, and every handler.
#pragma once

#include "CardModel.h"

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QTimer;
class LogView;
namespace Ui {
class TMainForm;
}

// The register panel's access widths, in bits.
enum class RegisterWidth : uint8_t { Bits8 = 8, Bits16 = 16, Bits32 = 32 };

class TMainForm : public QMainWindow
{
    Q_OBJECT

public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // Appends Line and an empty line to the card's log; refreshes the view
    // when the card is the selected one. Window thread only.
    void AddLine(int32_t CardNum, QString Line);
    // One generic interrupt, one change-of-state interrupt with its samples;
    // run on the window thread by an interrupt worker's hand-over.
    void ReceiveGenIRQ(int32_t CardNum);
    void ReceiveCOSData(int32_t CardNum, const TCOSData &COSData);

    // Handlers, bound to their controls' events in the constructor.
    void FormCreate();
    void CardComboChange();
    void FormCloseQuery(bool &CanClose);

    void GenIRQButtonClick();
    void COSIRQButtonClick();
    void AbortButtonClick();

    void OffsetEditChange();
    void Read8ButtonClick();
    void Read16ButtonClick();
    void Read32ButtonClick();
    void Write8ButtonClick();
    void Write16ButtonClick();
    void Write32ButtonClick();

    void WDGIRQButtonClick();
    void TempButtonClick();
    void StatusButtonClick();
    void RebootButtonClick();

    void GoWDGButtonClick();
    void CancelWDGButtonClick();
    void WDGPetTimer();
    void WDGWaitTimer();

    // The timing test's timer as it stands, for tests: the card under test
    // (Tag) and the handler its tick runs (OnTimer). The timer itself is the
    // child "WDGTime".
    using Handler = void (TMainForm::*)();
    int32_t WDGTimeCard() const { return WDGTimeTag; }
    Handler WDGTimeHandler() const { return WDGTimeOnTimer; }

    // The factor by which the design was scaled to the font at creation
    // (FontScale.h): at least 1.
    double DesignScale() const { return m_designScale; }

#if defined(KELDRO_BAR_EDITION)
    QLabel *Label3 = nullptr;
    QComboBox *BARCombo = nullptr;
#endif

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Connects a control's signal to a handler; an error the handler raises
    // ends it and goes to the default error report.
    // Defined here, not in MainUnit.cpp: each feature file binds its own.
    template <typename Sender, typename Signal>
    void Bind(Sender *sender, Signal signal, Handler handler)
    {
        connect(sender, signal, this, [this, handler] { RunHandler(handler); });
    }
    void RunHandler(Handler handler);

    void BindDetection();
    void BindRegisterPanel();
    void BindWatchdog();
    // Sets OnTimer; a running timer starts a fresh period.
    void SetWDGTimeOnTimer(Handler handler);
    void ShowNoCards();
    void FallBackToNoCards();
    int SelectedCard() const;
    // The register panel's clicks at one width. RegisterBar is the BAR they
    // address: SelectedBar in the BAR edition, none (0) in the port edition.
    void ReadClick(RegisterWidth width);
    void WriteClick(RegisterWidth width);
    uint8_t RegisterBar() const;

#if defined(KELDRO_BAR_EDITION)
    uint8_t SelectedBar() const;
#endif

    std::unique_ptr<Ui::TMainForm> ui;
    LogView *m_logView = nullptr;
    double m_designScale = 1.0;

    // The watchdog timing test's timer: its card (Tag) and current tick
    // handler (OnTimer) as the test sets them.
    QTimer *WDGTime = nullptr;
    int32_t WDGTimeTag = 0;
    Handler WDGTimeOnTimer = &TMainForm::WDGPetTimer;
};

// The one main window, set before its creation handler runs; interrupt
// workers reach the window through it.
extern TMainForm *MainForm;

// Tests: runs before each card's query while the window is created, so that
// a test can make the creation fail part-way, as running out of memory would.
// Pass an empty function to remove it.
using CardQueryHook = std::function<void(int32_t CardNum)>;
void SetCardQueryHook(CardQueryHook hook);
