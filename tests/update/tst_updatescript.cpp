// The scripts that put a downloaded release in the program's place.
#include "TestFolder.h"
#include "UpdateFixture.h"
#include "platform/Shell.h"
#include "signin/UpdateScript.h"

#include <QProcess>
#include <QtTest>

class TestUpdateScript : public QObject {
    Q_OBJECT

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
        const QByteArray release = FileBytes(ZEM_STANDIN);
        TestFolder program;
        program.write("ZEM 19", "the old program");
        program.write("tempZEM/ZEM 19", release);
        QFile old(program.file("ZEM 19"));
        QVERIFY(old.open(QIODevice::ReadOnly));
        QProcess running;
        running.start("sleep", {"60"});
        QVERIFY(running.waitForStarted());

        const UpdateScript script = PosixUpdateScript(running.processId());
        QCOMPARE(script.scriptFile, QString("ZEM 19.sh"));
        program.write(script.scriptFile, script.text);
        StartHiddenScript(program.file(script.scriptFile), program.path());
        QTest::qWait(1500);
        QCOMPARE(FileBytes(program.file("ZEM 19")), QByteArray("the old program"));
        QVERIFY(!QFile::exists(program.file("started")));

        running.kill();
        QVERIFY(running.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program.file("started")), 10000);
        QCOMPARE(FileBytes(program.file("ZEM 19")), release);
        QVERIFY(QFileInfo(program.file("ZEM 19")).isExecutable());
        QVERIFY(!QFileInfo::exists(program.file("tempZEM")));
        QCOMPARE(old.readAll(), QByteArray("the old program"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateScript)

#include "tst_updatescript.moc"
