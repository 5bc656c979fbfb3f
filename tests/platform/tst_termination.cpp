#include "platform/Application.h"

#include <QDialog>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// A request to end the program cannot be taken back: afterwards every event loop of the process
// returns at once. So each case runs in a child process of its own; the parent only starts them.

namespace {

const QString kCaseOption = QStringLiteral("--case");
constexpr int kCaseTimeoutMs = 10000;

} // namespace

class TerminationCases : public QObject {
    Q_OBJECT

private slots:
    void terminateEndsModalDialog_data();
    void terminateEndsModalDialog();
    void runShowsMainWindowOnlyWhenAsked_data();
    void runShowsMainWindowOnlyWhenAsked();
};

void TerminationCases::terminateEndsModalDialog_data()
{
    QTest::addColumn<bool>("insideMessageLoop");
    QTest::addColumn<bool>("fromButton");

    QTest::newRow("before the message loop, from a timer") << false << false;
    QTest::newRow("before the message loop, from a button") << false << true;
    QTest::newRow("inside the message loop, from a timer") << true << false;
    QTest::newRow("inside the message loop, from a button") << true << true;
}

void TerminationCases::terminateEndsModalDialog()
{
    QFETCH(bool, insideMessageLoop);
    QFETCH(bool, fromButton);

    Application* app = Application::instance();
    app->setShowMainForm(true);
    QWidget mainWindow;
    QDialog dialog;
    auto* button = new QPushButton(QStringLiteral("End"), &dialog);
    connect(button, &QPushButton::clicked, app, &Application::terminate);

    bool dialogShownWhenEnded = false;
    bool dialogReturned = false;
    const auto endInsideDialog = [&] {
        dialogShownWhenEnded = dialog.isVisible();
        if (fromButton)
            QTest::mouseClick(button, Qt::LeftButton);
        else
            app->terminate();
    };
    const auto runDialog = [&] {
        QTimer::singleShot(0, &dialog, endInsideDialog);
        dialog.exec();
        dialogReturned = true;
    };

    if (insideMessageLoop)
        QTimer::singleShot(0, &mainWindow, runDialog);
    else
        runDialog();
    // Returns only if the end reached every loop, the message loop included.
    QCOMPARE(app->run(mainWindow), 0);

    QVERIFY(dialogShownWhenEnded);
    QVERIFY(dialogReturned);
    QVERIFY(app->terminated());
    // Ended before the message loop: the main window is never shown.
    QCOMPARE(mainWindow.isVisible(), insideMessageLoop);
}

void TerminationCases::runShowsMainWindowOnlyWhenAsked_data()
{
    QTest::addColumn<bool>("switchOn");

    QTest::newRow("off at start-up") << false;
    QTest::newRow("switched on") << true;
}

void TerminationCases::runShowsMainWindowOnlyWhenAsked()
{
    QFETCH(bool, switchOn);

    Application* app = Application::instance();
    if (switchOn)
        app->setShowMainForm(true);
    QWidget mainWindow;
    bool shownInLoop = false;
    QTimer::singleShot(0, app, [&] {
        shownInLoop = mainWindow.isVisible();
        app->terminate();
    });

    QCOMPARE(app->run(mainWindow), 0);
    QCOMPARE(shownInLoop, switchOn);
}

class TerminationTest : public QObject {
    Q_OBJECT

private slots:
    void caseInItsOwnProcess_data();
    void caseInItsOwnProcess();
};

void TerminationTest::caseInItsOwnProcess_data()
{
    QTest::addColumn<QString>("testCase");

    // Each line reads "<class> <function>" or "<class> <function> <row>".
    QProcess lister;
    lister.start(QCoreApplication::applicationFilePath(),
                 {kCaseOption, QStringLiteral("-datatags")});
    QVERIFY(lister.waitForFinished(kCaseTimeoutMs));
    QCOMPARE(lister.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(lister.readAllStandardOutput()).split(u'\n');
    for (const QString& line : lines) {
        const QStringList words = line.trimmed().split(u' ');
        if (words.size() < 2)
            continue;
        QString testCase = words[1];
        if (words.size() > 2)
            testCase += u':' + words.mid(2).join(u' ');
        QTest::newRow(qPrintable(testCase)) << testCase;
    }
}

void TerminationTest::caseInItsOwnProcess()
{
    QFETCH(QString, testCase);

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {kCaseOption, testCase});
    if (!child.waitForFinished(kCaseTimeoutMs)) {
        child.kill();
        child.waitForFinished();
        QFAIL(qPrintable("an event loop did not return:\n" + child.readAll()));
    }
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QString::fromUtf8(child.readAll())));
}

int main(int argc, char** argv)
{
    Application app(argc, argv);
    QStringList arguments = app.arguments();
    if (arguments.value(1) == kCaseOption) {
        arguments.removeAt(1);
        TerminationCases cases;
        return QTest::qExec(&cases, arguments);
    }
    TerminationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_termination.moc"
