#pragma once

#include "desk/ReturnRegistration.h"

#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

namespace Ui {
class TForm1;
}

class QKeyEvent;
class TForm1;

// What the main window's creation and closing call on: the sign-in, shown modally, which
// returns its modal result and stores the session's login and user id into the window; the
// change history's set-up once signed in, and its release when the window closes.
struct MainWindowSteps {
    std::function<int(TForm1&)> signIn;
    std::function<void(TForm1&)> startHistory = [](TForm1&) {};
    std::function<void()> stopHistory = [] {};
};

// The desk's main window: the clerk types or scans a returned sheet's number, the sheet is
// registered and its grade record opened in the grid for the mark, and Enter or Tab in the
// last column saves it. Creating the window runs the sign-in; it is shown only after a
// successful one.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(MainWindowSteps steps, QWidget* parent = nullptr);
    ~TForm1() override;

    QString SessionLogin;
    int SessionUserId = 0;
    // The workstation's name, read when the window is created.
    QString ComputerName;

    // "Today" for the registration; tests set their own.
    ReturnRegistration::Clock now = [] { return QDateTime::currentDateTime(); };

    // Puts a warning on the message line and makes it blink.
    void ShowBlinkingMessage(const QString& text);

public slots:
    void BitBtn2Click();
    void Save_BtnClick();
    void Timer1Timer();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    bool Edit2KeyPress(const QKeyEvent* key);
    bool DBGridEh3KeyDown(const QKeyEvent* key);
    void returnToSheetNumber();
    void setMessageColor(const QColor& color);
    void clearMessage();

    std::unique_ptr<Ui::TForm1> ui;
    MainWindowSteps steps_;
    QTimer Timer1;
    int Timer1Tag = 0; // the blink phase, kept across blinks
    std::uint8_t blinkTicks_ = 0;
};
