#include "Unit10.h"

#include "platform/Application.h"
#include "platform/ModalResult.h"
#include "ui_Unit10.h"

TForm8::TForm8(const QString& programFolder, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TForm8>())
    , programFolder_(programFolder)
{
    ui->setupUi(this);
    setFixedSize(size());
    connect(ui->SpeedButton1, &QPushButton::clicked, this, &TForm8::SpeedButton1Click);
}

TForm8::~TForm8() = default;

int TForm8::ShowModal()
{
    return exec() == QDialog::Accepted ? mrOk : mrCancel;
}

void TForm8::SpeedButton1Click()
{
    Application::instance()->terminate();
}
