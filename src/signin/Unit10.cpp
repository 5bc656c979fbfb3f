#include "Unit10.h"

#include "data/DM.h"
#include "data/Error.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Download.h"
#include "platform/ModalResult.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/SessionConnection.h"
#include "signin/SignInArtwork.h"
#include "signin/Verification.h"
#include "ui_Unit10.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

namespace {

const QString kWrongLogin = QStringLiteral("Неверно ввели логин или пароль.");
const QString kMustChangePassword = QStringLiteral(
    "Вы должны поменять пароль\rЭто делается для безопастности и сохранения данных от "
    "злоумышлеников");
const QString kConfirmationDiffers =
    QStringLiteral("Новый пароль подтвержден не верно!!!\rПодтвердите пароль заново.");
const QString kPasswordTooShort = QStringLiteral(
    "Пароль должен состоять не менее чем из 6 символов!!!\rВведите новый пароль заново.");
const QString kUpdateNotice = QStringLiteral("Идёт обновление программы, ПОДОЖДИТЕ...");
const QString kUpdateServerUnavailable =
    QStringLiteral("Сервер обновлений не доступен.\rОбратитесь к администратору.");
const QString kNoticeTitle = QStringLiteral("Уведомление");
// Shown before "Неверно ввели логин или пароль.", so that a server out of reach or a missing
// database does not read as a wrong password.
const QString kDatabaseUnreachable = QStringLiteral(
    "Не удалось подключиться к базе данных: %1\rПроверьте, что сервер базы данных доступен с "
    "этого рабочего места и что файл настроек %2 верен, или обратитесь к администратору.");
// The settings file as the program folder holds it, in the platform's form.
const QString kSettingsFileName = QDir::toNativeSeparators(QStringLiteral("Data/ZEM"));
const QString kSessionNotOpened = QStringLiteral(
    "Не удалось начать работу с базой данных под вашей учётной записью: %1\rОбратитесь к "
    "администратору.");
// Follows the update notice while the release downloads.
const QString kUpdateProgress = QStringLiteral("%1 %2 из %3 КБ");

// The program's name and version as the server knows it.
const QString kProgramRelease = QStringLiteral(ZEM_PROGRAM_RELEASE);
constexpr int kVersion = 1;
constexpr int kMinimumPasswordLength = 6;
constexpr int kHeightClosed = 273;
constexpr int kHeightOpen = 416;
constexpr int kHeightClosedAgain = 275;
constexpr int kEndTimerFirstMs = 2000;
constexpr int kEndTimerRepeatMs = 100;
// The computer name is read into a buffer of 256 bytes with its terminating zero.
constexpr int kComputerNameLength = 255;

// The update script a self-update leaves beside the program; the next start removes it.
const QStringList kUpdateScripts = {QStringLiteral("ZEM 19.bat"), QStringLiteral("ZEM 19.sh")};

bool isEnter(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Keys that move the focus or edit the text; some platforms send them with a character
// ("\t", "\x7f", "\x1b"), but they are not typed characters.
bool isMovingOrEditingKey(const QKeyEvent* key)
{
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
    case Qt::Key_Escape:
        return true;
    default:
        return false;
    }
}

} // namespace

TForm8::TForm8(const QString& programFolder, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TForm8>())
    , programFolder_(programFolder)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(width(), kHeightClosed);
    ui->Image1->setPixmap(DrawSignInPicture());
    ui->Image2->setPixmap(DrawPasswordChangePicture());
    for (QPushButton* button : {ui->SpeedButton1, ui->SpeedButton2, ui->SpeedButton3}) {
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    }
    for (QWidget* w : {static_cast<QWidget*>(ui->Image1), static_cast<QWidget*>(ui->Image2),
                       static_cast<QWidget*>(ui->RzLabel1), static_cast<QWidget*>(ui->Login_Edit),
                       static_cast<QWidget*>(ui->Password_Edit), static_cast<QWidget*>(ui->Edit1),
                       static_cast<QWidget*>(ui->Edit2)})
        w->installEventFilter(this);
    connect(ui->SpeedButton1, &QPushButton::clicked, this, &TForm8::SpeedButton1Click);
    connect(ui->SpeedButton2, &QPushButton::clicked, this, &TForm8::SpeedButton2Click);
    connect(ui->SpeedButton3, &QPushButton::clicked, this, &TForm8::SpeedButton3Click);
    Timer1.setParent(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kEndTimerFirstMs);
    connect(&Timer1, &QTimer::timeout, this, &TForm8::Timer1Timer);
    // A disabled button's face is part of the picture: it is dimmed by a veil over it.
    ui->SpeedButton3->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: none; }"
                       "QPushButton:disabled { background: rgba(236, 236, 236, 170); }"));
    // Placed before it is shown: a window moved while being shown is put elsewhere by some
    // window managers, which then also move it wrongly when the panel opens or on its first
    // drag.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TForm8::~TForm8() = default;

void TForm8::FormCreate()
{
    for (const QString& script : kUpdateScripts)
        QFile::remove(programFolder_ + u'/' + script);
    const QString failedUpdate = TakeUpdateFailureNote(programFolder_);
    if (!failedUpdate.isEmpty())
        ShowMessageBox(failedUpdate, kNoticeTitle, MessageButtons::Ok, MessageIcon::Error);
    ui->Label1->setText(QStringLiteral("V.%1").arg(kVersion));
    ui->Label1->adjustSize();
    AttemptCount = 0;
    ChangePanelOpen = false;
    enablePanelEdits();
}

void TForm8::showEvent(QShowEvent* event)
{
    ui->Login_Edit->setFocus();
    QDialog::showEvent(event);
}

// Escape does not leave the sign-in: only the cancel button, an update or a successful
// sign-in do.
void TForm8::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

int TForm8::ShowModal()
{
    return exec() == QDialog::Accepted ? mrOk : mrCancel;
}

void TForm8::SpeedButton1Click()
{
    Application::instance()->terminate();
}

void TForm8::SpeedButton2Click()
{
    ++AttemptCount;
    Connection& connection = DM_PR->ADOCon;
    bool signedIn = false;
    if (!ChangePanelOpen) {
        signedIn = CheckUser(connection, QString::fromLatin1(kNoNewPassword));
    } else {
        const QString newPassword = ui->Edit1->text();
        if (newPassword != ui->Edit2->text()) {
            rejectNewPassword(kConfirmationDiffers);
            return;
        }
        if (newPassword.size() < kMinimumPasswordLength) {
            rejectNewPassword(kPasswordTooShort);
            return;
        }
        signedIn = CheckUser(connection, newPassword);
    }
    if (!signedIn)
        return;
    connection.setDateFormatDmy();
    done(QDialog::Accepted);
}

void TForm8::rejectNewPassword(const QString& message)
{
    ui->Edit1->clear();
    ui->Edit2->clear();
    ui->RzLabel1->setMessage(message);
}

void TForm8::SpeedButton3Click()
{
    ChangePanelOpen = !ChangePanelOpen;
    setFixedHeight(ChangePanelOpen ? kHeightOpen : kHeightClosedAgain);
    enablePanelEdits();
}

void TForm8::enablePanelEdits()
{
    for (QLineEdit* edit : {ui->Edit1, ui->Edit2}) {
        if (!ChangePanelOpen && edit->hasFocus())
            ui->Password_Edit->setFocus();
        edit->setFocusPolicy(ChangePanelOpen ? Qt::StrongFocus : Qt::NoFocus);
    }
}

bool TForm8::CheckUser(Connection& connection, const QString& newPassword)
{
    QString bootstrapFailure;
    TFirstConnectInfo info = ConnectBootstrap(connection, programFolder_, bootstrapFailure);
    if (!bootstrapFailure.isEmpty())
        ui->RzLabel1->setMessage(bootstrapFailure);

    VerificationRequest request{ui->Login_Edit->text(),
                                ui->Password_Edit->text(),
                                newPassword == QLatin1String(kNoNewPassword) ? QString()
                                                                             : newPassword,
                                kProgramRelease,
                                LocalIpAddress(),
                                ComputerName(kComputerNameLength)};
    VerificationRow row;
    VerificationOutcome outcome = VerificationOutcome::Accepted;
    try {
        if (!connection.isOpen())
            throw DatabaseError(kDatabaseUnreachable.arg(bootstrapFailure, kSettingsFileName));
        StoredProcedure statement(connection, QStringLiteral("GET_USER"));
        statement.setProcedureName(QStringLiteral("GET_USER"));
        for (const QVariant& value : VerificationParameters(request))
            statement.addParameter(
                {QString(), FieldType::Text, ParameterDirection::Input, 0, value});
        statement.open();
        row = ReadVerificationRow(statement);
        outcome = DecideVerification(row, AttemptCount);
        if (outcome == VerificationOutcome::Update) {
            UpdateProgram();
            return false;
        }
    } catch (const Error& e) {
        ShowPlainMessage(e.message());
        ui->RzLabel1->setMessage(kWrongLogin);
        connection.close();
        return false;
    }

    switch (outcome) {
    case VerificationOutcome::Refused:
        ui->RzLabel1->setMessage(row.message);
        return false;
    case VerificationOutcome::ChangeRequired:
        connection.close();
        ui->RzLabel1->setMessage(kMustChangePassword);
        SpeedButton3Click();
        ui->SpeedButton3->setEnabled(false);
        return false;
    case VerificationOutcome::ChangeRequested:
        connection.close();
        ui->RzLabel1->setMessage(kMustChangePassword);
        SpeedButton3Click();
        return false;
    case VerificationOutcome::Update:
    case VerificationOutcome::Accepted:
        break;
    }

    info.UserId = ShiftUp(row.login);
    info.Password = ShiftUp(row.password);
    sessionUserId_ = row.userId;
    try {
        OpenConnection(connection, info, programFolder_);
        Application::instance()->setShowMainForm(true);
        sessionLogin_ = ui->Login_Edit->text();
        // The session reads date texts as day, month, year from its first statement: the
        // setting travels with the reads below, and the sign-in button's setting of it after
        // this sends nothing more.
        connection.setDateFormatDmy();
        DM_PR->OpenSignInData();
    } catch (const Error& e) {
        ShowPlainMessage(kSessionNotOpened.arg(e.message()));
        ui->RzLabel1->setMessage(row.message);
        connection.close();
        return false;
    }
    return true;
}

void TForm8::UpdateProgram()
{
    ui->Label1->setText(kUpdateNotice);
    ui->Label1->adjustSize();
    // Paints the notice; the clicks and keys of the waiting user stay queued.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    SelfUpdate update(programFolder_, updateSettings_);
    update.setProgressHandler([this](qint64 received, qint64 size) {
        const QLocale russian(QLocale::Russian);
        ui->Label1->setText(kUpdateProgress.arg(kUpdateNotice,
                                                russian.toString((received + 512) / 1024),
                                                russian.toString((size + 512) / 1024)));
        ui->Label1->adjustSize();
    });
    try {
        update.fetchRelease();
    } catch (const DownloadError&) {
        endWithoutUpdate();
        return;
    } catch (const ReleaseRejected&) {
        endWithoutUpdate();
        return;
    }
    update.install();
    Timer1.start();
}

void TForm8::endWithoutUpdate()
{
    ShowMessageBox(kUpdateServerUnavailable, kNoticeTitle, MessageButtons::Ok,
                   MessageIcon::Information);
    Application::instance()->terminate();
}

void TForm8::Timer1Timer()
{
    if (Timer1.interval() == kEndTimerFirstMs)
        Timer1.setInterval(kEndTimerRepeatMs);
    Application::instance()->terminate();
}

bool TForm8::acceptsEditCharacter(const QKeyEvent* key) const
{
    const QString text = key->text();
    if (text.size() != 1 || isMovingOrEditingKey(key))
        return true;
    const QChar c = text[0];
    return c == u'\b' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
           (c >= u'a' && c <= u'z');
}

bool TForm8::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->Image1 || watched == ui->Image2 || watched == ui->RzLabel1)
        return dragWindow(event);
    if (event->type() == QEvent::FocusIn && (watched == ui->Login_Edit || watched == ui->Edit1)) {
        // These two edits keep their text unselected when entered; the edit selects on its
        // own focus handling, so the selection is undone once that has run.
        auto* edit = static_cast<QLineEdit*>(watched);
        QTimer::singleShot(0, edit, [edit] { edit->deselect(); });
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (isEnter(key)) {
        SpeedButton2Click();
        return true;
    }
    if (watched == ui->Edit1 || watched == ui->Edit2)
        return !acceptsEditCharacter(key);
    return false;
}

// The window manager moves the window where it can; elsewhere the window follows the pointer
// itself, kept at the point where it was taken.
bool TForm8::dragWindow(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        dragOffset_.reset();
        if (mouse->button() != Qt::LeftButton)
            return false;
        if (windowHandle() && windowHandle()->startSystemMove())
            return false;
        dragOffset_ = mouse->globalPosition().toPoint() - pos();
        return false;
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (dragOffset_ && (mouse->buttons() & Qt::LeftButton))
            move(mouse->globalPosition().toPoint() - *dragOffset_);
        return false;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            dragOffset_.reset();
        return false;
    default:
        return false;
    }
}
