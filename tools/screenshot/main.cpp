// zem-screenshot: renders the program's windows offscreen into PNG files for the
// documentation, e.g. `QT_QPA_PLATFORM=offscreen zem-screenshot docs`.
#include "data/DM.h"
#include "platform/Application.h"
#include "platform/MessageLabel.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

void save(QWidget& window, const QString& path)
{
    window.show();
    QCoreApplication::processEvents();
    if (!window.grab().save(path))
        throw std::runtime_error("cannot write " + path.toStdString());
    QTextStream(stdout) << "wrote " << path << '\n';
}

void renderSignIn(const QString& folder)
{
    QTemporaryDir program;
    TDM_PR dataModule;
    TForm8 window(program.path());
    window.findChild<QLineEdit*>("Login_Edit")->setText("ivanova_ea");
    window.findChild<QLineEdit*>("Password_Edit")->setText("secret");
    window.findChild<MessageLabel*>("RzLabel1")->setMessage(
        "Вы должны поменять пароль\rЭто делается для безопастности и сохранения данных от "
        "злоумышлеников");
    window.SpeedButton3Click();
    save(window, folder + "/signin.png");
}

} // namespace

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(folder);
    try {
        renderSignIn(folder);
    } catch (const std::exception& e) {
        QTextStream(stderr) << "zem-screenshot: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
