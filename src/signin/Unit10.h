#pragma once

#include "signin/SelfUpdate.h"

#include <QDialog>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>

namespace Ui {
class TForm8;
}

class Connection;

// The sign-in window, shown modally while the main window is created. Its face is drawn;
// invisible buttons and frameless edits lie over the drawn places. The lower part, the
// password-change panel, is shown by making the window taller.
class TForm8 : public QDialog {
    Q_OBJECT

public:
    // `programFolder` holds the settings file Data/ZEM and the program's update files.
    explicit TForm8(const QString& programFolder, QWidget* parent = nullptr);
    ~TForm8() override;

    // 1 when the sign-in succeeded, 2 for every other way of leaving the window.
    int ShowModal();

    // What a successful sign-in hands to the main window.
    const QString& SessionLogin() const { return sessionLogin_; }
    int SessionUserId() const { return sessionUserId_; }

    // One attempt: true when the connection is open under the clerk's own login.
    // `newPassword` is kNoNewPassword for a plain sign-in.
    bool CheckUser(Connection& connection, const QString& newPassword);

    static constexpr char kNoNewPassword[] = "NULL";

    // Where the update step looks for a newer program: the build's own settings unless set.
    void setUpdateSettings(UpdateSettings settings) { updateSettings_ = std::move(settings); }

    std::uint8_t AttemptCount = 0;
    bool ChangePanelOpen = false;

public slots:
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void Timer1Timer();
    // The server demands a newer program; the download and installation.
    void UpdateProgram();
    // No acceptable release: the user is told, and the program ends.
    void endWithoutUpdate();
    bool acceptsEditCharacter(const QKeyEvent* key) const;
    void rejectNewPassword(const QString& message);
    // The new-password edits take the focus only while the panel shows them.
    void enablePanelEdits();
    // A left-button press on the pictures or the message area drags the window.
    bool dragWindow(QEvent* event);

    std::unique_ptr<Ui::TForm8> ui;
    QString programFolder_;
    QString sessionLogin_;
    int sessionUserId_ = 0;
    QTimer Timer1;
    // Where the pointer holds the window while the program drags it itself.
    std::optional<QPoint> dragOffset_;
    UpdateSettings updateSettings_ = UpdateSettings::compiledIn();
};
