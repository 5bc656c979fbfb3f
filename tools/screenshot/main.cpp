// zem-screenshot: renders the program's windows offscreen into PNG files for the
// documentation, e.g. `QT_QPA_PLATFORM=offscreen zem-screenshot docs`.
#include "data/DM.h"
#include "desk/Unit1.h"
#include "platform/Application.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"
#include "signin/SettingsFile.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

// Showing the window and running the pending events first lets it finish its layout before grab()
// paints it. A picture that can't be written ends the run through the exception handler in main().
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
    window.findChild<MessageLabel*>("RzLabel1")
        ->setMessage(
            "Вы должны поменять пароль\rЭто делается для безопастности и сохранения данных от "
            "злоумышлеников");
    window.SpeedButton3Click();
    save(window, folder + "/signin.png");
}

// The desk with sheet 101 of the demo registered and a mark chosen.
void renderDesk(const QString& folder)
{
    QTemporaryDir program;
    QDir(program.path()).mkpath("Data");
    QFile settings(program.filePath("Data/ZEM"));
    // write() returns the number of bytes written, and anything but 84 counts as a failure. A
    // change to these four values or to the encoding that alters the encoded length must change
    // this number too.
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write(EncodeSettingsFile({"zem_boot", "boot-pass", "demo.db", "(embedded)"})) !=
            84)
        throw std::runtime_error("cannot write the settings file");
    // Closing flushes the buffered bytes to disk before the sign-in window is built on this
    // folder.
    settings.close();
    // The database is built by running zem-admin as a child process. Its file name, bootstrap
    // login and password repeat those put into the settings file above and must stay equal to
    // them.
    QProcess admin;
    admin.start(ZEM_ADMIN_PATH, {"demo-db", program.filePath("Data/demo.db"), "--bootstrap-login",
                                 "zem_boot", "--bootstrap-password", "boot-pass"});
    // waitForFinished() also returns false when the process never started, so a wrong
    // ZEM_ADMIN_PATH ends here as well as a run longer than 60 seconds.
    if (!admin.waitForFinished(60000) || admin.exitCode() != 0)
        throw std::runtime_error("zem-admin demo-db failed");

    TDM_PR dataModule;
    MainWindowSteps steps;
    // The sign-in step fills the window and calls its button handler directly, with no event loop
    // waiting for a user. The session is copied to the form before the result is turned into mrOk
    // or mrCancel.
    steps.signIn = [&](TForm1& form) {
        TForm8 signIn(program.path());
        signIn.findChild<QLineEdit*>("Login_Edit")->setText("clerk");
        signIn.findChild<QLineEdit*>("Password_Edit")->setText("clerk1");
        signIn.SpeedButton2Click();
        form.SessionLogin = signIn.SessionLogin();
        form.SessionUserId = signIn.SessionUserId();
        return signIn.result() == QDialog::Accepted ? int(mrOk) : int(mrCancel);
    };
    TForm1 desk(steps);
    auto* sheet = desk.findChild<QLineEdit*>("Edit2");
    sheet->setText("101");
    desk.BitBtn2Click();
    // The mark goes in after BitBtn2Click() has handled sheet 101, since it is set on a field of
    // the dataset and not typed into the window.
    dataModule.ADO_SP_Sort.field("estimation").setValue(QStringLiteral("хорошо"));
    save(desk, folder + "/desk.png");
}

} // namespace

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(folder);
    try {
        renderSignIn(folder);
        renderDesk(folder);
    } catch (const std::exception& e) {
        QTextStream(stderr) << "zem-screenshot: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
