// The scripts that put a downloaded release in the program's place.
#include "TestFolder.h"
#include "UpdateFixture.h"
#include "platform/Shell.h"
#include "signin/UpdateScript.h"

#include <QProcess>
#include <QtTest>

namespace {

constexpr quint64 kRelease = 42;
constexpr int kScriptDoneWithinMs = 20000;
const QByteArray kFailingRelease =
    "#!/bin/sh\necho 'error while loading shared libraries: libQt6Widgets.so.6' >&2\nexit 127\n";
const QByteArray kCrashingRelease = "#!/bin/sh\necho 'about to crash'\nkill -SEGV $$\n";

} // namespace

class TestUpdateScript : public QObject {
    Q_OBJECT

private:
    QByteArray standIn_ = FileBytes(ZEM_STANDIN);

    // The script of `release` for an ended program, started in `program`'s folder.
    static void runScript(const TestFolder& program, const QByteArray& hash)
    {
        QProcess ended;
        ended.start("true");
        QVERIFY(ended.waitForStarted());
        const qint64 pid = ended.processId();
        QVERIFY(ended.waitForFinished());
        const UpdateScript script = PosixUpdateScript({pid, kRelease, hash});
        program.write(script.scriptFile, script.text);
        StartHiddenScript(program.file(script.scriptFile), program.path());
    }

private slots:
    void theBatchFileIsTheTenLines()
    {
        const QList<QByteArray> lines = {
            "@ECHO OFF",
            "SET ZEM_PROG=ZEM 19",
            "SET ZEM_HOME=%CD%",
            "SET ZEM_TEMP=%ZEM_HOME%\\tempZEM",
            ":do_del",
            "DEL /Q \"%ZEM_HOME%\\%ZEM_PROG%.exe\"",
            "IF EXIST \"%ZEM_HOME%\\%ZEM_PROG%.exe\" GOTO do_del",
            "COPY \"%ZEM_TEMP%\\%ZEM_PROG%.exe\" \"%ZEM_HOME%\\%ZEM_PROG%.exe\"",
            "RD /S /Q \"%ZEM_TEMP%\"",
            "\"%ZEM_HOME%\\%ZEM_PROG%.exe\"",
        };
        const UpdateScript script = WindowsUpdateScript();
        QCOMPARE(script.text, lines.join("\r\n") + "\r\n");
        QCOMPARE(script.scriptFile, QString("ZEM 19.bat"));
        QCOMPARE(script.programFile, QString("ZEM 19.exe"));
    }

    // The script waits while the old program runs, then renames the release into place: a
    // handle on the old file still reads the old bytes, as it would not after a copy over it.
    void thePosixScriptWaitsForTheProgramThenRenamesTheRelease()
    {
#ifdef Q_OS_WIN
        QSKIP("the POSIX script");
#endif
        TestFolder program;
        program.write("ZEM 19", "the old program");
        program.write("tempZEM/ZEM 19", standIn_);
        QFile old(program.file("ZEM 19"));
        QVERIFY(old.open(QIODevice::ReadOnly));
        QProcess running;
        running.start("sleep", {"60"});
        QVERIFY(running.waitForStarted());

        const UpdateScript script =
            PosixUpdateScript({running.processId(), kRelease, Blake2b512(standIn_)});
        QCOMPARE(script.scriptFile, QString("ZEM 19.sh"));
        program.write(script.scriptFile, script.text);
        StartHiddenScript(program.file(script.scriptFile), program.path());
        QTest::qWait(1500);
        QCOMPARE(FileBytes(program.file("ZEM 19")), QByteArray("the old program"));
        QVERIFY(!QFile::exists(program.file("started")));

        running.kill();
        QVERIFY(running.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program.file("started")), 10000);
        QCOMPARE(FileBytes(program.file("ZEM 19")), standIn_);
        QVERIFY(QFileInfo(program.file("ZEM 19")).isExecutable());
        QVERIFY(!QFileInfo::exists(program.file("tempZEM")));
        QCOMPARE(old.readAll(), QByteArray("the old program"));
        // The old program goes once the new one has started, and so does the log.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(program.path()).entryList(QDir::Files),
                                  QStringList({"started", "ZEM 19", "ZEM 19.sh"}),
                                  kScriptDoneWithinMs);
    }

    // The old program is kept until the new one has started; when the new one cannot be put
    // in place or does not start, the old one comes back, is started, and finds the note.
    void aReleaseThatDoesNotStartIsTakenBack_data()
    {
        QTest::addColumn<QByteArray>("release");
        QTest::addColumn<bool>("asLink");
        QTest::addColumn<QByteArray>("verified");
        QTest::addColumn<QByteArray>("noteHead");
        QTest::addColumn<QByteArray>("logged");

        QTest::newRow("a release that ends at once with an error")
            << kFailingRelease << false << kFailingRelease << QByteArray("failed-start 42 127")
            << QByteArray("error while loading shared libraries");
        QTest::newRow("a release that crashes")
            << kCrashingRelease << false << kCrashingRelease << QByteArray("failed-start 42 139")
            << QByteArray("about to crash");
        QTest::newRow("a file other than the verified one")
            << kFailingRelease << false << standIn_ << QByteArray("failed-install 42")
            << QByteArray("выпуск не тот файл, что был проверен");
        QTest::newRow("a link to the verified bytes")
            << standIn_ << true << standIn_ << QByteArray("failed-install 42")
            << QByteArray("выпуск не является обычным файлом");
    }
    void aReleaseThatDoesNotStartIsTakenBack()
    {
#ifdef Q_OS_WIN
        QSKIP("the POSIX script");
#endif
        QFETCH(QByteArray, release);
        QFETCH(bool, asLink);
        QFETCH(QByteArray, verified);
        QFETCH(QByteArray, noteHead);
        QFETCH(QByteArray, logged);
        TestFolder program;
        // The old program: the stand-in, which leaves "started" when it runs.
        program.write("ZEM 19", standIn_);
        QFile::setPermissions(program.file("ZEM 19"),
                              QFile::permissions(program.file("ZEM 19")) | QFile::ExeOwner);
        const TestFolder elsewhere;
        if (asLink) {
            QVERIFY(QDir().mkpath(program.file("tempZEM")));
            QVERIFY(
                QFile::link(elsewhere.write("release", release), program.file("tempZEM/ZEM 19")));
        } else {
            program.write("tempZEM/ZEM 19", release);
        }

        runScript(program, Blake2b512(verified));

        const QString note = program.file(kUpdateFailureNoteFile);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program.file("started")), kScriptDoneWithinMs);
        QCOMPARE(FileBytes(program.file("ZEM 19")), standIn_);
        QVERIFY(!QFileInfo(program.file("ZEM 19")).isSymLink());
        const QList<QByteArray> noteLines = FileBytes(note).split('\n');
        QCOMPARE(noteLines.first(), noteHead);
        QVERIFY2(FileBytes(note).contains(logged), FileBytes(note).constData());
        // Only a release that did not start is kept from being installed again.
        QCOMPARE(FileBytes(program.file(kRolledBackReleaseFile)),
                 noteHead.startsWith("failed-start") ? QByteArray("42\n") : QByteArray());
        QVERIFY(!QFileInfo::exists(program.file("tempZEM")));
        QVERIFY(!QFileInfo::exists(program.file("ZEM 19.previous")));
        QVERIFY(!QFileInfo::exists(program.file("ZEM 19.new")));
        QCOMPARE(FileBytes(elsewhere.file("release")), asLink ? release : QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestUpdateScript)

#include "tst_updatescript.moc"
