// The program's start-up: the data module exists before the main window, the sign-in is
// modal inside the main window's creation, and cancelling it ends the program without the
// main window ever being shown.
#include "TestFolder.h"
#include "app/Startup.h"
#include "data/DM.h"
#include "platform/Application.h"
#include "signin/Unit10.h"

#include <QAbstractButton>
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
    // Ending the program cannot be taken back within a process, so this is the one case here.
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
