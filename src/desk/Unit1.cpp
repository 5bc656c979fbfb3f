#include "Unit1.h"

#include "platform/Application.h"
#include "platform/ModalResult.h"
#include "ui_Unit1.h"

TForm1::TForm1(SignInStep signIn, QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm1>())
    , signIn_(std::move(signIn))
{
    ui->setupUi(this);
    // The desk's layout is fixed: the window is neither resized nor maximised.
    setFixedSize(size());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate()
{
    if (signIn_(*this) == mrCancel)
        Application::instance()->terminate();
}
