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

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    // The demo as a clerk meets it: sign in, the main window shows once, a sheet is
    // registered, and closing the window ends the program with the history released.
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
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* signIn = qobject_cast<TForm8*>(QApplication::activeModalWidget())) {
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
