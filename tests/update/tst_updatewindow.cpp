// The update step as the sign-in window runs it when the server demands a newer program:
// end to end, a signed release is downloaded, the program ends by its timer and the script
// installs and starts the new release, the notice showing the download's progress; a refused
// release ends the program after its notice; a release that does not start is taken back,
// told at the next start and not installed again; a program folder that cannot be written is
// reported like a failed verification call.
//
// The end of the program cannot be taken back within a process, and the update script waits
// for the program's process to end, so those cases run the window in a child process of this
// test ("--client"), which reports what it saw on its standard output.
#include "SqliteFile.h"
#include "UpdateFixture.h"
#include "data/DM.h"
#include "data/sqlite/SqliteSecurity.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "signin/SettingsFile.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QtTest>
#include <memory>

namespace {

using Server = LoopbackHttpServer;

const QString kClientOption = "--client";
const QString kPlatform = "testos-x86_64";
constexpr quint64 kRunningRelease = 7;
const QString kSignaturePath = "/zemprogs/ZEM 19.exe.minisig";
const QString kReleasePath = "/zemprogs/ZEM 19.exe";
const QByteArray kInstalled = "the installed program";
const QString kProgramFile = ThisPlatformUpdateScript().programFile;
const QString kScriptFile = ThisPlatformUpdateScript().scriptFile;
const QString kNoticeLine = "notice ";
constexpr int kNoticePollMs = 5;
const QString kNotice = "Идёт обновление программы, ПОДОЖДИТЕ...";
const QString kWrongLogin = "Неверно ввели логин или пароль.";
constexpr int kClientTimeoutMs = 30000;
// The end timer's first interval, less what a coarse timer may fire early.
constexpr qint64 kEndTimerAtLeastMs = 1800;

UpdateSettings settingsFor(const QString& host, const QString& publicKey)
{
    return {host,
            {ReleaseKey::fromBase64(publicKey)},
            kPlatform,
            kRunningRelease,
            std::chrono::seconds(20),
            1024 * 1024,
            std::chrono::minutes(1)};
}

TForm8& signInWindow(TForm8& window)
{
    window.findChild<QLineEdit*>("Login_Edit")->setText("clerk");
    window.findChild<QLineEdit*>("Password_Edit")->setText("secret1");
    return window;
}

// The child: one sign-in attempt in the modal window, then a report of the outcome.
int runClient(const QStringList& arguments)
{
    TDM_PR dataModule;
    TForm8 window(arguments.value(0));
    window.setUpdateSettings(settingsFor(arguments.value(1), arguments.value(2)));
    MessageBoxScript::begin();
    QStringList notices;
    QTimer noticeWatch;
    QObject::connect(&noticeWatch, &QTimer::timeout, [&window, &notices] {
        const QString text = window.findChild<QLabel*>("Label1")->text();
        if (notices.isEmpty() || notices.last() != text)
            notices << text;
    });
    noticeWatch.start(kNoticePollMs);
    QTimer::singleShot(0, &window, [&window] { signInWindow(window).SpeedButton2Click(); });
    const int result = window.ShowModal();
    QTextStream out(stdout);
    for (const QString& notice : notices)
        out << kNoticeLine << notice << '\n';
    for (const ShownMessageBox& box : MessageBoxScript::shown())
        out << "box " << box.title << " | " << int(box.icon) << " | "
            << QString(box.text).replace('\r', "\\r") << '\n';
    out << "result " << result << '\n'
        << "terminated " << Application::instance()->terminated() << '\n'
        << "main window " << Application::instance()->showMainForm() << '\n';
    MessageBoxScript::end();
    return 0;
}

} // namespace

class TestUpdateWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> master_;
    std::unique_ptr<MinisignKey> key_;
    QByteArray release_;
    std::unique_ptr<TestFolder> program_;
    std::unique_ptr<Server> server_;

    // Runs the window in a child process while this one serves; its report, line by line,
    // and apart from it the texts the version label showed.
    void runClientProcess(QStringList& report, QStringList* notices = nullptr)
    {
        QProcess client;
        client.start(QCoreApplication::applicationFilePath(),
                     {kClientOption, program_->path(), server_->authority(), key_->publicKey()});
        QVERIFY(client.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, kClientTimeoutMs);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        report.clear();
        for (const QString& line :
             QString::fromUtf8(client.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            if (!line.startsWith(kNoticeLine))
                report << line;
            else if (notices)
                *notices << line.mid(kNoticeLine.size());
        }
    }
    void serveRelease(const QByteArray& release)
    {
        server_->answer(
            kSignaturePath,
            Server::reply(200, key_->sign(release, ReleaseComment(kPlatform, kRunningRelease + 1,
                                                                  release.size()))));
        server_->answer(kReleasePath, Server::reply(200, release));
    }

private slots:
    void initTestCase()
    {
        master_ = std::make_unique<SqliteFile>(QStringList{});
        master_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        master_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        master_->run({QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                          .arg(slowHash("boot-pass")),
                      // The server knows a newer program than this one: the update is demanded.
                      "UPDATE ZEM_RELEASE SET current_release = 'ZEM 20'"});
        key_ = std::make_unique<MinisignKey>();
        release_ = FileBytes(ZEM_STANDIN);
    }

    void init()
    {
        program_ = std::make_unique<TestFolder>();
        program_->write("Data/ZEM",
                        EncodeSettingsFile({"zem_boot", "boot-pass", "zem.db", "(embedded)"}));
        QVERIFY(QFile::copy(master_->path(), program_->file("Data/zem.db")));
        program_->write(kProgramFile, kInstalled);
        server_ = std::make_unique<Server>();
    }

    void aSignedReleaseIsInstalledAndStartedOnceTheProgramHasEnded()
    {
        server_->answer(
            kSignaturePath,
            Server::reply(200, key_->sign(release_, ReleaseComment(kPlatform, kRunningRelease + 1,
                                                                   release_.size()))));
        server_->answer(kReleasePath, Server::reply(200, release_));
        QElapsedTimer sinceRelease;
        server_->onRequest = [&](const Server::Request& request) {
            if (request.path == kReleasePath)
                sinceRelease.start();
        };

        QStringList report;
        QStringList notices;
        runClientProcess(report, &notices);
        const qint64 ranAfterDownload = sinceRelease.elapsed();
        QCOMPARE(report, QStringList({"result 2", "terminated 1", "main window 0"}));
        // The notice, then the bytes of the signed size that have arrived, in kilobytes.
        const QString kilobytes =
            QLocale(QLocale::Russian).toString((release_.size() + 512) / 1024);
        QVERIFY2(notices.contains(kNotice), qPrintable(notices.join('\n')));
        QCOMPARE(notices.last(), QString("%1 %2 из %2 КБ").arg(kNotice, kilobytes));
        QVERIFY2(ranAfterDownload >= kEndTimerAtLeastMs,
                 qPrintable(QString::number(ranAfterDownload)));
        for (const Server::Request& request : server_->requests())
            QCOMPARE(request.headers.value("user-agent"),
                     QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8());

        const QString started = program_->file("started");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 20000);
        QCOMPARE(FileBytes(started),
                 QFileInfo(program_->path()).canonicalFilePath().toUtf8() + '\n');
        QCOMPARE(FileBytes(program_->file(kProgramFile)), release_);
        QVERIFY(QFileInfo(program_->file(kProgramFile)).isExecutable());
        QVERIFY(!QFileInfo::exists(program_->file("tempZEM")));
    }

    void aRefusedReleaseEndsTheProgramAfterTheNotice()
    {
        server_->answer(kSignaturePath, Server::reply(404, "Not Found"));

        QStringList report;
        runClientProcess(report);
        QCOMPARE(report, QStringList({QString("box Уведомление | %1 | Сервер обновлений не "
                                              "доступен.\\rОбратитесь к администратору.")
                                          .arg(int(MessageIcon::Information)),
                                      "result 2", "terminated 1", "main window 0"}));
        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
        QVERIFY(!QFile::exists(program_->file(kScriptFile)));
    }

    // A signed release that ends at once with an error: the old program is back and started,
    // its next start tells the clerk why, and the server demanding that release again ends the
    // program with the notice instead of installing it once more.
    void aReleaseThatDoesNotStartIsTakenBackAndNotInstalledAgain()
    {
#ifdef Q_OS_WIN
        QSKIP("the POSIX script");
#endif
        const QByteArray failing =
            "#!/bin/sh\necho 'cannot load the platform plugin' >&2\nexit 3\n";
        serveRelease(failing);
        program_->write(kProgramFile, release_);
        QFile::setPermissions(program_->file(kProgramFile),
                              QFile::permissions(program_->file(kProgramFile)) | QFile::ExeOwner);

        QStringList report;
        runClientProcess(report);
        QCOMPARE(report, QStringList({"result 2", "terminated 1", "main window 0"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program_->file("started")), 20000);
        QCOMPARE(FileBytes(program_->file(kProgramFile)), release_);

        {
            TDM_PR dataModule;
            MessageBoxScript::begin();
            MessageBoxScript::expect(MessageAnswer::Ok);
            TForm8 window(program_->path());
            const QList<ShownMessageBox> shown = MessageBoxScript::shown();
            const QStringList problems = MessageBoxScript::end();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QCOMPARE(shown.first().title, QString("Уведомление"));
            QVERIFY2(shown.first().text.contains(QString("(выпуск %1) не запустилась: она "
                                                         "завершилась с кодом 3")
                                                     .arg(kRunningRelease + 1)) &&
                         shown.first().text.contains("cannot load the platform plugin"),
                     qPrintable(shown.first().text));
        }
        QVERIFY(!QFile::exists(program_->file(kUpdateFailureNoteFile)));

        runClientProcess(report);
        QCOMPARE(report, QStringList({QString("box Уведомление | %1 | Сервер обновлений не "
                                              "доступен.\\rОбратитесь к администратору.")
                                          .arg(int(MessageIcon::Information)),
                                      "result 2", "terminated 1", "main window 0"}));
        QVERIFY(!QFile::exists(program_->file(kScriptFile)));
        QCOMPARE(FileBytes(program_->file(kProgramFile)), release_);
    }

    void aReadOnlyProgramFolderIsReportedLikeAFailedCall()
    {
        serveRelease(release_);
        const QString why = ImmutableFolder::unavailableBecause(program_->path());
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const ImmutableFolder readOnly(program_->path());
        TDM_PR dataModule;
        TForm8 window(program_->path());
        window.setUpdateSettings(settingsFor(server_->authority(), key_->publicKey()));
        QString noticeWhenAsked;
        server_->onRequest = [&](const Server::Request&) {
            noticeWhenAsked = window.findChild<QLabel*>("Label1")->text();
        };
        MessageBoxScript::begin();
        MessageBoxScript::expect(MessageAnswer::Ok);
        signInWindow(window).SpeedButton2Click();
        const QList<ShownMessageBox> shown = MessageBoxScript::shown();
        const QStringList problems = MessageBoxScript::end();

        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QCOMPARE(noticeWhenAsked, kNotice);
        // The cause and the folder, for the clerk to pass on.
        QVERIFY2(shown.first().text.contains("закрыта для записи") &&
                     shown.first().text.contains(QDir::toNativeSeparators(program_->path())),
                 qPrintable(shown.first().text));
        QCOMPARE(shown.first().title, programTitle());
        QCOMPARE(window.findChild<MessageLabel*>("RzLabel1")->message(), kWrongLogin);
        QVERIFY(!dataModule.ADOCon.isOpen());
        QVERIFY(!Application::instance()->terminated());
        QCOMPARE(window.result(), 0);
    }
};

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.value(1) == kClientOption)
        return runClient(arguments.mid(2));
    TestUpdateWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatewindow.moc"
