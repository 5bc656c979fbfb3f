#include "Unit1.h"

#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "platform/Application.h"
#include "platform/KeptDrawings.h"
#include "platform/DataGrid.h"
#include "platform/Dialogs.h"
#include "platform/ModalResult.h"
#include "platform/Workstation.h"
#include "ui_Unit1.h"

#include <QKeyEvent>
#include <QScopeGuard>
#include <QScreen>

namespace {

const QString kNotice = QStringLiteral("Уведомление");
const QString kSaveQuestion = QStringLiteral("Вы действительно хотите обновить данные?");

const QColor kMessageBackground(210, 210, 210);
const QColor kTeal(0, 128, 128);
const QColor kRed(255, 0, 0);
const QColor kGridColour(192, 192, 192);
constexpr int kBlinkIntervalMs = 500;
constexpr int kBlinkTicks = 10;
constexpr int kComputerNameLength = 100;
// The grid counts its row indicator as column 0, so the date of passing is column 8.
constexpr int kLastGridColumn = 8;
// "Оценка": where every grade record is handed over, so that the same keys lead from the
// mark to the save question whatever column the last sheet ended on.
constexpr int kMarkGridColumn = 5;

QList<DataGridColumn> gradeColumns()
{
    DataGridColumn date{QStringLiteral("p36"), QStringLiteral("Дата сдачи"), 72};
    date.displayFormat = QStringLiteral("dd.mm.yyyy ");
    date.editMask = QStringLiteral("##.##.####");
    DataGridColumn discipline{QStringLiteral("discipline"), QStringLiteral("Дисциплина"), 227,
                              true};
    discipline.dropDownWidth = 450;
    DataGridColumn teacher{QStringLiteral("teacher"), QStringLiteral("Преподаватель"), 124};
    teacher.dropDownWidth = 300;
    // Of the default width, and never cut: a mark shows whole whatever else has to give way.
    DataGridColumn mark{QStringLiteral("estimation"), QStringLiteral("Оценка")};
    mark.whole = true;
    return {
        {QStringLiteral("No"), QStringLiteral("П/П"), 37, true},
        discipline,
        teacher,
        {QStringLiteral("exam"), QStringLiteral("Форм/контр."), 132, true},
        mark,
        {QStringLiteral("f_est"), QStringLiteral("Форма ведомости"), 179, true},
        {QStringLiteral("p35"), QStringLiteral("№"), 107, true},
        date,
    };
}

bool isEnter(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

TForm1::TForm1(MainWindowSteps steps, QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm1>())
    , steps_(std::move(steps))
{
    ui->setupUi(this);
    // The desk's layout is fixed: the window is neither resized nor maximised.
    setFixedSize(size());
    // Labels take the size of their text.
    for (QLabel* label : {ui->Label2, ui->Label3, ui->Label4, ui->Label5})
        label->adjustSize();
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    QPalette line = ui->Label1->palette();
    line.setColor(QPalette::Window, kMessageBackground);
    line.setColor(QPalette::WindowText, kTeal);
    ui->Label1->setPalette(line);

    ui->DBEdit3->setDataSource(&DM_PR->DS_SP_Sort, QStringLiteral("s_fio"));
    ui->DBEdit2->setDataSource(&DM_PR->DS_SP_Sort, QStringLiteral("semestr"));
    ui->DBEdit1->setDataSource(&DM_PR->DS_SP_Sort, QStringLiteral("Group"));

    DataGrid& grid = *ui->DBGridEh3;
    grid.setBackgroundColor(kGridColour);
    QFont titles = grid.font();
    titles.setPointSize(8);
    grid.setTitleFont(titles);
    grid.setColumns(gradeColumns());
    grid.setDataSource(&DM_PR->DS_SP_Sort);
    grid.OnKeyDown = [this](QKeyEvent* key) { return DBGridEh3KeyDown(key); };

    keepDrawnFrames(*ui->Edit2);
    keepDrawnFrames(*ui->GroupBox2);
    ui->Edit2->installEventFilter(this);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    Timer1.setParent(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kBlinkIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    // Placed before it is shown: a window moved while being shown is put elsewhere by some
    // window managers, which then also move it wrongly on its first resize or drag.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

// A window that ends with the program, unclosed, lets go of the history all the same.
TForm1::~TForm1()
{
    FormClose();
}

void TForm1::FormCreate()
{
    if (steps_.signIn(*this) == mrCancel)
        Application::instance()->terminate();
    ComputerName = ::ComputerName(kComputerNameLength);
    steps_.startHistory(*this);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    QWidget::closeEvent(event);
}

void TForm1::FormClose()
{
    steps_.stopHistory();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->Edit2 && event->type() == QEvent::KeyPress)
        return Edit2KeyPress(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

// Only digits, "." and Backspace reach the sheet-number edit; Enter registers the number.
bool TForm1::Edit2KeyPress(const QKeyEvent* key)
{
    if (isEnter(key)) {
        if (!ui->Edit2->text().isEmpty()) {
            // Emptied whatever the outcome, also when an error ends the registration, so that
            // the next scan is not appended to this number.
            const auto emptied = qScopeGuard([this] { ui->Edit2->clear(); });
            ui->BitBtn2->click();
        }
        return true;
    }
    const QString text = key->text();
    if (text.size() != 1)
        return false;
    const QChar c = text[0];
    const bool passes = c == u'\b' || c == u'.' || (c >= u'0' && c <= u'9');
    return !passes;
}

void TForm1::BitBtn2Click()
{
    clearMessage();
    const QString sheet = ui->Edit2->text();
    ReturnRegistration registration(*DM_PR, now);
    registration.warn = [this](const QString& text) { ShowBlinkingMessage(text); };
    registration.registerOverdue = [] {
        return ShowMessageBox(RegistrationText::kOverdueQuestion, kNotice, MessageButtons::YesNo,
                              MessageIcon::None) == MessageAnswer::Yes;
    };
    if (sheet.isEmpty() || !registration.run(sheet, SessionUserId)) {
        ui->Edit2->clear();
        return;
    }
    ui->Edit2->setEnabled(false);
    ui->DBGridEh3->setEnabled(true);
    // The registration narrowed the mark list to this record's kind of assessment.
    ui->DBGridEh3->fitColumns();
    ui->DBGridEh3->setSelectedIndex(kMarkGridColumn);
    ui->DBGridEh3->setFocus();
    ui->Edit2->clear();
}

bool TForm1::DBGridEh3KeyDown(const QKeyEvent* key)
{
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)
        return true;
    // The desk never adds a grade record, and starting one would post the record being edited
    // without the save question.
    if (key->key() == Qt::Key_Insert && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
        return true;
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if ((isEnter(key) || tab) && ui->DBGridEh3->selectedIndex() == kLastGridColumn)
        Save_BtnClick();
    return false;
}

void TForm1::Save_BtnClick()
{
    StoredProcedure& grade = DM_PR->ADO_SP_Sort;
    const bool save = ShowMessageBox(kSaveQuestion, kNotice, MessageButtons::YesNo,
                                     MessageIcon::Question) == MessageAnswer::Yes;
    bool dropped = false;
    if (grade.state() == DatasetState::Edit) {
        if (!save) {
            grade.cancel();
        } else {
            try {
                dropped = SaveGradeRecord(grade) == GradeRecordSave::Dropped;
            } catch (const DatabaseError& e) {
                // A failed save that kept the edit stays in the grid for another try; one
                // that dropped it sends the clerk back to the sheet number. The box tells why;
                // the line repeats it where the cause was the connection.
                if (grade.state() != DatasetState::Edit) {
                    returnToSheetNumber();
                    if (e.cause() != DatabaseError::Cause::NoRowToWrite)
                        ShowBlinkingMessage(kEditDroppedText);
                }
                throw;
            }
        }
    }
    returnToSheetNumber();
    if (dropped)
        ShowBlinkingMessage(kEditDroppedText);
}

void TForm1::returnToSheetNumber()
{
    ui->DBGridEh3->setEnabled(false);
    clearMessage();
    ui->Edit2->setEnabled(true);
    ui->Edit2->setFocus();
}

void TForm1::ShowBlinkingMessage(const QString& text)
{
    ui->Label1->setMessage(text);
    blinkTicks_ = 0;
    Timer1.start();
}

void TForm1::Timer1Timer()
{
    if (Timer1Tag == 0) {
        setMessageColor(kRed);
        Timer1Tag = 1;
    } else {
        setMessageColor(kTeal);
        Timer1Tag = 0;
    }
    if (++blinkTicks_ == kBlinkTicks) {
        // A blink restarted half-way would end red; every blink ends teal.
        setMessageColor(kTeal);
        Timer1Tag = 0;
        Timer1.stop();
    }
}

void TForm1::setMessageColor(const QColor& color)
{
    QPalette line = ui->Label1->palette();
    line.setColor(QPalette::WindowText, color);
    ui->Label1->setPalette(line);
}

void TForm1::clearMessage()
{
    ui->Label1->setMessage(QString());
}
