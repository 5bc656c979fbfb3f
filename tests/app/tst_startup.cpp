// The program's start-up: the data module exists before the main window, the sign-in is
// modal inside the main window's creation, and cancelling it ends the program without the
// main window ever being shown.
#include "TestFolder.h"
#include "app/Startup.h"
#include "data/DM.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "signin/SettingsFile.h"
#include "signin/SignInArtwork.h"
#include "signin/Unit10.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QtTest>

namespace {

// Counts how often a window of the given class is shown.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(const char* className)
        : className_(className)
    {
    }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->inherits(className_))
            ++count;
        return false;
    }

private:
    const char* className_;
};

// Whether a window's icon is the program's: the sign-in window's emblem, as the package's
// icons are painted, at a size a title bar and a task bar ask for.
QString notTheProgramIcon(const QWidget& window)
{
    const QIcon icon = window.windowIcon();
    if (icon.isNull())
        return QStringLiteral("no icon");
    for (const int size : {16, 32, 48}) {
        const QImage shown =
            icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage painted = DrawProgramIcon(size).convertToFormat(QImage::Format_ARGB32);
        if (shown.size() != painted.size())
            return QStringLiteral("%1 px: an icon of %2 px").arg(size).arg(shown.width());
        // PNG keeps colours unpremultiplied: a translucent pixel may differ by a step or two.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb a = shown.pixel(x, y);
                const QRgb b = painted.pixel(x, y);
                if (qAbs(qAlpha(a) - qAlpha(b)) > 2 ||
                    (qAlpha(b) > 64 &&
                     (qAbs(qRed(a) - qRed(b)) > 8 || qAbs(qGreen(a) - qGreen(b)) > 8 ||
                      qAbs(qBlue(a) - qBlue(b)) > 8)))
                    return QStringLiteral("%1 px: another picture at %2, %3")
                        .arg(size)
                        .arg(x)
                        .arg(y);
            }
    }
    return {};
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    // The demo as a clerk meets it: sign in, the main window shows once, a sheet is
    // registered, and closing the window ends the program with the history released. Both
    // windows carry the program's icon.
    void aClerkSignsInRegistersASheetAndCloses()
    {
        TestFolder folder;
        folder.write("Data/ZEM",
                     EncodeSettingsFile({"zem_boot", "boot-pass", "zem-demo.db", "(embedded)"}));
        QProcess admin;
        admin.start(ZEM_ADMIN_PATH,
                    {"demo-db", folder.file("Data/zem-demo.db"), "--bootstrap-login", "zem_boot",
                     "--bootstrap-password", "boot-pass"});
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);

        ShowCounter mainWindowShows("TForm1");
        qApp->installEventFilter(&mainWindowShows);
        bool registered = false;
        QString signInIcon = "not shown";
        QString mainWindowIcon = "not shown";
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* signIn = qobject_cast<TForm8*>(QApplication::activeModalWidget())) {
                signInIcon = notTheProgramIcon(*signIn);
                signIn->findChild<QLineEdit*>("Login_Edit")->setText("clerk");
                signIn->findChild<QLineEdit*>("Password_Edit")->setText("clerk1");
                QTest::mouseClick(signIn->findChild<QAbstractButton*>("SpeedButton2"),
                                  Qt::LeftButton);
                return;
            }
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* desk = qobject_cast<TForm1*>(w);
                if (!desk || !desk->isVisible())
                    continue;
                poll.stop();
                mainWindowIcon = notTheProgramIcon(*desk);
                auto* sheet = desk->findChild<QLineEdit*>("Edit2");
                sheet->setText("101");
                QTest::keyClick(sheet, Qt::Key_Return);
                registered =
                    DM_PR->ADO_SP_Sort.state() == DatasetState::Edit && HistoryRecorder != nullptr;
                desk->close();
            }
        });
        poll.start(10);

        QCOMPARE(RunProgram(*Application::instance(), folder.path()), 0);
        qApp->removeEventFilter(&mainWindowShows);
        QCOMPARE(mainWindowShows.count, 1);
        QVERIFY2(signInIcon.isEmpty(), qPrintable("the sign-in window: " + signInIcon));
        QVERIFY2(mainWindowIcon.isEmpty(), qPrintable("the main window: " + mainWindowIcon));
        QVERIFY(registered);
        QVERIFY(HistoryRecorder == nullptr);
        QVERIFY(!Application::instance()->terminated());
    }

    // Ending the program cannot be taken back within a process, so this case comes last.
    void cancellingTheSignInEndsTheProgramUnseen()
    {
        TestFolder folder;
        ShowCounter mainWindowShows("TForm1");
        qApp->installEventFilter(&mainWindowShows);

        bool signInWasModal = false;
        bool dataModuleExisted = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            auto* signIn = qobject_cast<TForm8*>(QApplication::activeModalWidget());
            if (!signIn)
                return;
            poll.stop();
            signInWasModal = signIn->isModal() && signIn->isVisible();
            dataModuleExisted = DM_PR != nullptr && !DM_PR->ADOCon.isOpen();
            QTest::mouseClick(signIn->findChild<QAbstractButton*>("SpeedButton1"), Qt::LeftButton);
        });
        poll.start(10);

        QCOMPARE(RunProgram(*Application::instance(), folder.path()), 0);
        qApp->removeEventFilter(&mainWindowShows);
        QVERIFY(signInWasModal);
        QVERIFY(dataModuleExisted);
        QCOMPARE(mainWindowShows.count, 0);
        QVERIFY(Application::instance()->terminated());
        QCOMPARE(DM_PR, nullptr);
    }
};

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
