#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TForm8;
}

// The sign-in window, shown modally while the main window is created.
class TForm8 : public QDialog {
    Q_OBJECT

public:
    // `programFolder` holds the settings file Data/ZEM.
    explicit TForm8(const QString& programFolder, QWidget* parent = nullptr);
    ~TForm8() override;

    // 1 when the sign-in succeeded, 2 for every other way of leaving the window.
    int ShowModal();

    const QString& programFolder() const { return programFolder_; }

private slots:
    void SpeedButton1Click();

private:
    std::unique_ptr<Ui::TForm8> ui;
    QString programFolder_;
};
