// The update's batch file as the program writes it, run by Wine's command interpreter in a
// folder where the old "ZEM 19.exe" is held open: it must wait, then put the new program in
// place, remove the download folder and start the new program in that folder.
#include "TestFolder.h"
#include "signin/UpdateScript.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Long enough for the slowest machine to start Wine and its command interpreter.
constexpr int kWineStartMilliseconds = 90000;
// How long the batch file is left to run while the old program is held. This is no
// measurement: a batch file that does not wait has put the new program in place and started it
// well within it, and one that waits passes whatever its length.
constexpr int kHeldMilliseconds = 3000;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The path under which Wine's programs see a folder of this machine: drive Z: is its root.
QString WinePath(const QString& path)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace('/', '\\');
}

} // namespace

class TestBatchFileWine : public QObject {
    Q_OBJECT

    QTemporaryDir prefixFolder_;
    QProcessEnvironment wine_;

    // A Wine program started in `folder`, as a process of this machine.
    void startWine(QProcess& process, const QString& folder, const QStringList& arguments)
    {
        process.setProcessEnvironment(wine_);
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(ZEM_WINE), arguments);
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prefixFolder_.isValid());
        wine_ = QProcessEnvironment::systemEnvironment();
        wine_.insert("WINEPREFIX", prefixFolder_.filePath("prefix"));
        wine_.insert("WINEDEBUG", "-all");
        // Console programs only: no window, no display, no dialog of Wine's own.
        wine_.remove("DISPLAY");
        wine_.remove("WAYLAND_DISPLAY");
        wine_.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
        // The first start makes the prefix; measured here so that the log tells the figure.
        QElapsedTimer made;
        made.start();
        QProcess first;
        startWine(first, prefixFolder_.path(), {"cmd", "/c", "exit"});
        QVERIFY(first.waitForFinished(kWineStartMilliseconds));
        QCOMPARE(first.exitCode(), 0);
        qInfo("Wine prefix made in %lld ms", static_cast<long long>(made.elapsed()));
    }

    void cleanupTestCase()
    {
        // The Wine server of this test's prefix would outlive it for a few seconds.
        QProcess server;
        server.setProcessEnvironment(wine_);
        server.start(QStringLiteral(ZEM_WINESERVER), {"-k"});
        server.waitForFinished(kWineStartMilliseconds);
    }

    void theBatchFileWaitsThenStartsTheNewProgram_data()
    {
        QTest::addColumn<QString>("folderName");
        QTest::newRow("plain") << "ZEM";
        QTest::newRow("blank and Cyrillic letters") << "Деканат ФИТ/ZEM 19 учёт";
    }

    void theBatchFileWaitsThenStartsTheNewProgram()
    {
        QFETCH(QString, folderName);
        const TestFolder base;
        const QString folder = base.file(folderName);
        const UpdateScript script = WindowsUpdateScript();
        const QByteArray release = ReadAll(QStringLiteral(ZEM_WINE_STANDIN));
        QVERIFY(!release.isEmpty());
        base.write(folderName + "/" + script.programFile, "the old program");
        base.write(folderName + "/tempZEM/" + script.programFile, release);
        base.write(folderName + "/" + script.scriptFile, script.text);

        // The old program, held open as Windows holds a running executable.
        QProcess holder;
        startWine(
            holder, folder,
            {QStringLiteral(ZEM_WINE_STANDIN), "hold", script.programFile, "held", "release"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + "/held"), kWineStartMilliseconds);

        // Started as the program starts it, by the shell's "open", in the program's folder.
        QProcess batch;
        startWine(batch, folder,
                  {"start", "/wait", "/b", "/unix", QDir(folder).filePath(script.scriptFile)});
        QVERIFY(!batch.waitForFinished(kHeldMilliseconds));
        QCOMPARE(ReadAll(folder + "/" + script.programFile), QByteArray("the old program"));
        QVERIFY(QFile::exists(folder + "/tempZEM/" + script.programFile));
        QVERIFY(!QFile::exists(folder + "/started"));

        base.write(folderName + "/release", "");
        QVERIFY(holder.waitForFinished(kWineStartMilliseconds));
        QCOMPARE(holder.exitCode(), 0);
        QVERIFY(batch.waitForFinished(kWineStartMilliseconds));
        QCOMPARE(batch.exitCode(), 0);

        QCOMPARE(ReadAll(folder + "/" + script.programFile), release);
        QVERIFY(!QFileInfo::exists(folder + "/tempZEM"));
        const QList<QByteArray> mark = ReadAll(folder + "/started").split('\n');
        QCOMPARE(mark.size(), 3);
        QCOMPARE(QString::fromUtf8(mark[0]), WinePath(folder));
        QCOMPARE(QString::fromUtf8(mark[1]), WinePath(folder + "/" + script.programFile));
    }
};

QTEST_GUILESS_MAIN(TestBatchFileWine)
#include "tst_batchfilewine.moc"
