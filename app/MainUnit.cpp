#include "MainUnit.h"

#include "AccessibleNames.h"
#include "CardKinds.h"
#include "Edition.h"
#include "ErrorReport.h"
#include "FontScale.h"
#include "HexText.h"
#include "KELDRO.h"
#include "LogView.h"
#include "MainUnitUi.h"
#include "PaintCoalescer.h"

#include <QCloseEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <utility>

std::vector<TCardData> CardData;
TMainForm *MainForm = nullptr;

namespace {

constexpr uint32_t NameCapacity = 256;

// The refresh runs at every interrupt; its texts are built in one
// allocation each and given to a label only when they differ, since a new
// text costs the label a fresh layout of it.
void SetText(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

void Clear(QLabel *label)
{
    if (!label->text().isEmpty())
        label->clear();
}

// "N IRQ(s) detected".
QString CountText(uint32_t count)
{
    static constexpr char16_t Suffix[] = u" IRQ(s) detected";
    constexpr qsizetype SuffixLength = std::size(Suffix) - 1;
    std::array<char16_t, 10> digits{};
    auto first = digits.end();
    do {
        *--first = static_cast<char16_t>(u'0' + count % 10);
        count /= 10;
    } while (count != 0);
    const auto length = static_cast<qsizetype>(digits.end() - first);
    QString text(length + SuffixLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(text.data());
    out = std::copy(first, digits.end(), out);
    std::copy(Suffix, Suffix + SuffixLength, out);
    return text;
}

// "  AA BB CC" per sample, as Hex(value, 2) shows each byte.
QString SamplesText(const TCOSData &samples)
{
    static constexpr char16_t Digits[] = u"0123456789ABCDEF";
    QString text(static_cast<qsizetype>(samples.size()) * 10, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(text.data());
    const auto put = [&out](uint8_t value) {
        *out++ = Digits[value >> 4];
        *out++ = Digits[value & 0xF];
    };
    for (const TCOSSample &sample : samples) {
        *out++ = u' ';
        *out++ = u' ';
        put(sample.A);
        *out++ = u' ';
        put(sample.B);
        *out++ = u' ';
        put(sample.C);
    }
    return text;
}

} // namespace

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>())
{
    ui->setupUi(this);
    edition::AddBarSelector(*this, *ui);
    NameControls(*ui);
    m_designScale = fontscale::ScaleToFont(*ui);
    resize(fontscale::OpeningSize(QSize(edition::ClientWidth, edition::ClientHeight), m_designScale,
                                  screen()));
    if (const QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    // The labels a refresh rewrites keep the size the design gives them
    // (their groups have no layout to size them): fixed, a new text asks no
    // layout of the group, which would cost a second pass of the event loop
    // at every interrupt.
    // Their texts are plain (numbers), and said so, a new text is not
    // scanned for markup.
    for (QLabel *label : {ui->GenIRQLabel, ui->COSDataLabel, ui->TempLabel, ui->StatusLabel}) {
        label->setFixedSize(label->size());
        label->setTextFormat(Qt::PlainText);
    }

    m_logView = new LogView(ui->LogMemo);
    // Refreshes may come thousands of times a second; paints need not.
    new PaintCoalescer(this);

    WDGTime = new QTimer(this);
    WDGTime->setObjectName(QStringLiteral("WDGTime"));
    WDGTime->setInterval(100);
    // The timing test measures the watchdog; coarse timers may drift by 5%.
    WDGTime->setTimerType(Qt::PreciseTimer);
    connect(WDGTime, &QTimer::timeout, this, [this] { RunHandler(WDGTimeOnTimer); });

    Bind(ui->CardCombo, &QComboBox::activated, &TMainForm::CardComboChange);
    BindDetection();
    BindRegisterPanel();
    BindWatchdog();

    MainForm = this;
    RunHandler(&TMainForm::FormCreate);
}

TMainForm::~TMainForm()
{
    if (MainForm == this)
        MainForm = nullptr;
}

namespace {

CardQueryHook &QueryHook()
{
    static CardQueryHook hook;
    return hook;
}

} // namespace

void SetCardQueryHook(CardQueryHook hook)
{
    QueryHook() = std::move(hook);
}

void TMainForm::RunHandler(Handler handler)
{
    QString message;
    try {
        (this->*handler)();
        return;
    } catch (const HandlerError &error) {
        message = error.message();
    } catch (const std::exception &error) {
        // Out of memory and the like: the handler ends here, as with its own
        // errors, and the program goes on.
        message = QString::fromLocal8Bit(error.what());
    }
    // A creation cut short leaves a table that does not match the list: show
    // no cards rather than let a later handler reach a card that is not
    // there. Done before the report, whose box runs the event loop.
    if (handler == &TMainForm::FormCreate)
        FallBackToNoCards();
    ReportError(this, message);
}

void TMainForm::FallBackToNoCards()
{
    CardData.clear();
    ui->CardCombo->clear();
#if defined(KELDRO_BAR_EDITION)
    BARCombo->setCurrentIndex(-1);
#endif
    ShowNoCards();
}

int TMainForm::SelectedCard() const
{
    return ui->CardCombo->currentIndex();
}

void TMainForm::FormCreate()
{
    ui->CardCombo->clear();
    const int32_t count = GetNumCards();
    if (count <= 0) { // a negative count is a driver fault; treat it as none
        ShowNoCards();
        return;
    }
    CardData.assign(static_cast<std::size_t>(count), TCardData{});

    // As the driver leaves them: a failing query that writes nothing shows
    // the previous card's values.
    uint32_t deviceId = 0;
    uint32_t base = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (QueryHook())
            QueryHook()(i);
        std::array<KeldroChar, NameCapacity> buffer{};
        uint32_t nameSize = NameCapacity;
        const uint32_t ok = QueryCardInfo(i, &deviceId, &base, &nameSize, buffer.data());
        // The name is a C string within the size reported, never past the
        // buffer: a driver that fails without writing it leaves no text.
        const uint32_t nameLength = nameSize <= 1 ? 0 : std::min(nameSize - 1, NameCapacity);
        const auto nameEnd = std::find(buffer.begin(), buffer.begin() + nameLength, KeldroChar{});
        const QString entry =
            edition::CardName(buffer.data(), nameEnd - buffer.begin()) + u'[' + Hex(base, 3) + u']';
        if (ok == 0) {
            ui->CardCombo->addItem(QStringLiteral("Error getting data: ") + entry);
            continue;
        }
        ui->CardCombo->addItem(entry);

        TCardData &card = CardData[static_cast<std::size_t>(i)];
        card.Base = base;
        const CardKind kind = KindOfDevice(deviceId);
        card.PPIs = kind.PPIs;
        card.IsWDG = kind.IsWDG;
        if (card.IsWDG)
            WDGInit(i);
        card.LastCOSData.assign(card.PPIs, TCOSSample{});
        card.Log = Introduction(card.PPIs, card.IsWDG) + QLatin1StringView(kind.Note);
    }

    // Selecting from the program raises no change event: refresh explicitly.
    ui->CardCombo->setCurrentIndex(0);
    CardComboChange();
#if defined(KELDRO_BAR_EDITION)
    BARCombo->setCurrentIndex(0);
#endif
}

void TMainForm::ShowNoCards()
{
    ui->GenGroup->hide();
    ui->COSGroup->hide();
    ui->WDGGroup->hide();
    for (QWidget *group : ui->ControlPanel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        for (QWidget *control : group->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            control->setEnabled(false);
    }
    m_logView->ShowText(QStringLiteral(
        "No cards found. The cards may not be installed, or they may be installed using a driver "
        "other than KELDRO.sys."));
}

void TMainForm::AddLine(int32_t CardNum, QString Line)
{
    CardData[static_cast<std::size_t>(CardNum)].Log += Line + QStringLiteral("\r\n\r\n");
    if (CardNum == SelectedCard())
        CardComboChange();
}

void TMainForm::CardComboChange()
{
    const TCardData &card = CardData[static_cast<std::size_t>(SelectedCard())];
    m_logView->ShowLog(SelectedCard(), card.Log);

    if (card.IRQCount == 0)
        Clear(ui->GenIRQLabel);
    else
        SetText(ui->GenIRQLabel, CountText(card.IRQCount));
    if (card.PPIs != 0) {
        SetText(ui->COSDataLabel, SamplesText(card.LastCOSData));
        ui->COSGroup->show();
    } else {
        ui->COSGroup->hide();
    }
    ui->WDGGroup->setVisible(card.IsWDG);
    Clear(ui->TempLabel);
    Clear(ui->StatusLabel);
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose) {
        // Interrupt workers reach the window through MainForm: from now on
        // their hand-overs find no window and do nothing (see TIRQThread).
        if (MainForm == this)
            MainForm = nullptr;
        event->accept();
    } else {
        event->ignore();
    }
}
