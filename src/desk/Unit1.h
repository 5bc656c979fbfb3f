#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

namespace Ui {
class TForm1;
}

class TForm1;

// Shows the sign-in modally and returns its modal result; a successful sign-in stores the
// session's login and user id into the main window.
using SignInStep = std::function<int(TForm1&)>;

// The desk's main window. Creating it runs the sign-in; it is shown only after a successful one.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(SignInStep signIn, QWidget* parent = nullptr);
    ~TForm1() override;

    QString SessionLogin;
    int SessionUserId = 0;

private:
    void FormCreate();

    std::unique_ptr<Ui::TForm1> ui;
    SignInStep signIn_;
};
