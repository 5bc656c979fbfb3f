// The desk end to end on Windows as far as Wine shows it: ZEM 19.exe of the Windows build's
// clerk's folder (build/windows/deploy, `make windows`), started under Wine on an Xvfb of the
// test's own, reaches the SQL Server test server, which runs here on Linux on loopback, through
// nothing but its settings file; a clerk signs in at the keyboard (xdotool), registers a sheet
// and saves its mark through the grade grid. Wine's odbc32 hands ODBC to this machine's unixODBC: a private ODBCSYSINI names FreeTDS
// "ODBC Driver 18 for SQL Server", the driver the program looks for on Windows.
#include "SqlServerDeskServer.h"
#include "SqlServerTestEngine.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "signin/SettingsFile.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>
#include <memory>

namespace {

const QString kSignInTitle = QStringLiteral("Аутентификация");
const QString kDeskTitle = QStringLiteral("ZEM 19 Учёт успеваемости");
const QString kNoticeTitle = QStringLiteral("Уведомление");
constexpr int kWindowSeconds = 90;

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(source, target))
            return false;
    }
    return true;
}

QString run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, arguments);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}


// A setting of a CMake build folder's cache; empty when it has none.
QString cachedSetting(const QString& buildFolder, const QString& name)
{
    QFile cache(buildFolder + QStringLiteral("/CMakeCache.txt"));
    if (!cache.open(QIODevice::ReadOnly))
        return {};
    const QByteArray prefix = name.toUtf8() + ':';
    for (const QByteArray& line : cache.readAll().split('\n'))
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(line.indexOf('=') + 1)).trimmed();
    return {};
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The update server the Windows update build names: on its port of 127.0.0.1, each path with
// its bytes, 404 for any other; every path asked for is kept.
class UpdateServer : public QTcpServer {
public:
    QMap<QString, QByteArray> files;
    QStringList asked;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->peek(socket->bytesAvailable());
            if (!request.contains("\r\n\r\n"))
                return;
            socket->readAll();
            const QString path =
                QUrl::fromPercentEncoding(request.split(' ').value(1));
            asked << path;
            const auto file = files.constFind(path);
            const QByteArray body = file == files.cend() ? QByteArray() : *file;
            socket->write(QByteArray(file == files.cend() ? "HTTP/1.1 404 Not Found\r\n"
                                                          : "HTTP/1.1 200 OK\r\n") +
                          "Content-Length: " + QByteArray::number(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

} // namespace

class TestDeskUnderWine : public QObject {
    Q_OBJECT

    std::unique_ptr<TestFolder> work_;
    std::unique_ptr<QProcess> xvfb_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    SqlServerTestEngine engine_;
    SqlServerDeskServer server_{engine_};
    std::unique_ptr<TestFolder> program_;
    std::unique_ptr<QProcess> desk_;

    // The X window of that title, once the program shows it (a window made but not yet shown
    // takes no keys); empty after the time allowed.
    QString windowTitled(const QString& title)
    {
        QDeadlineTimer deadline(kWindowSeconds * 1000);
        while (!deadline.hasExpired()) {
            const QString id = run(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)},
                                   environment_)
                                   .section(u'\n', 0, 0);
            if (!id.isEmpty())
                return id;
            if (desk_->state() == QProcess::NotRunning)
                return {};
            QTest::qWait(500);
        }
        return {};
    }

    void keys(const QString& window, const QStringList& arguments)
    {
        run(QStringLiteral("xdotool"),
            QStringList{QStringLiteral("windowfocus"), QStringLiteral("--sync"), window} +
                arguments,
            environment_);
    }

    // ZEM 19.exe of the folder started under Wine, and the clerk signed in at its first window.
    void startAndSignIn(const TestFolder& folder)
    {
        desk_ = std::make_unique<QProcess>();
        desk_->setProcessEnvironment(environment_);
        desk_->setWorkingDirectory(folder.path());
        desk_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        desk_->start(QStringLiteral("wine"), {folder.file(QStringLiteral("ZEM 19.exe"))});
        const QString signIn = windowTitled(kSignInTitle);
        QVERIFY2(!signIn.isEmpty(), "the sign-in window did not show");
        keys(signIn, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"),
                      QStringLiteral("clerk")});
        keys(signIn, {QStringLiteral("key"), QStringLiteral("Tab")});
        keys(signIn, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"),
                      QStringLiteral("clerk1")});
        keys(signIn, {QStringLiteral("key"), QStringLiteral("Return")});
    }

private slots:
    void initTestCase()
    {
        const QString deploy = QStringLiteral(ZEM_WINDOWS_DEPLOY);
        if (!QFile::exists(deploy + QStringLiteral("/ZEM 19.exe")))
            QSKIP("no Windows build laid out in build/windows/deploy: make windows does it");
        for (const char* tool : {"wine", "wineserver", "Xvfb", "xdotool"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is missing: scripts/setup-debian installs it")
                                     .arg(QLatin1String(tool))));
        work_ = std::make_unique<TestFolder>();
        // An X server of the test's own; it names its display on the pipe.
        xvfb_ = std::make_unique<QProcess>();
        xvfb_->start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                      QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(xvfb_->waitForReadyRead(10000));
        environment_.insert(QStringLiteral("DISPLAY"),
                            u':' + QString::fromLatin1(xvfb_->readLine()).trimmed());
        // A Wine prefix kept beside the Windows build: a new one takes half a minute.
        environment_.insert(QStringLiteral("WINEPREFIX"),
                            QStringLiteral(ZEM_WINDOWS_BUILD) + QStringLiteral("/wine-desk"));
        environment_.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        environment_.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        const QString odbc = work_->file(QStringLiteral("odbc"));
        QVERIFY(QDir().mkpath(odbc));
        QByteArray drivers;
        for (const char* name : {"FreeTDS", "ODBC Driver 18 for SQL Server"})
            drivers += QByteArray("[") + name +
                       "]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n\n";
        work_->write(QStringLiteral("odbc/odbcinst.ini"), drivers);
        environment_.insert(QStringLiteral("ODBCSYSINI"), odbc);

        QProcess admin;
        admin.start(QStringLiteral(ZEM_ADMIN_PATH),
                    {QStringLiteral("demo-db"), work_->file(QStringLiteral("zem-demo.db")),
                     QStringLiteral("--bootstrap-login"), QStringLiteral("zem_boot"),
                     QStringLiteral("--bootstrap-password"), QStringLiteral("boot-pass")});
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
        server_.prepare(work_->file(QStringLiteral("zem-demo.db")));

        // The clerk's folder as the installer lays it out, with a settings file for the server.
        program_ = std::make_unique<TestFolder>();
        QVERIFY(copyTree(deploy, program_->path()));
        const DeskServer::Address address = server_.serveFreshDemo();
        program_->write(QStringLiteral("Data/ZEM"),
                        EncodeSettingsFile({address.login, address.password, address.database,
                                            address.dataSource}));
    }

    void cleanupTestCase()
    {
        if (desk_) {
            desk_->kill();
            desk_->waitForFinished();
        }
        if (xvfb_) {
            QProcess::execute(QStringLiteral("env"),
                              {QStringLiteral("WINEPREFIX=") +
                                   environment_.value(QStringLiteral("WINEPREFIX")),
                               QStringLiteral("wineserver"), QStringLiteral("-k")});
            xvfb_->kill();
            xvfb_->waitForFinished();
        }
        server_.discardDemo();
    }

    // The clerk signs in at the sign-in window, which the program shows first, registers the
    // return of sheet 101 and gives its mark in the grade grid, keys only: the grid opens on the
    // mark, Home picks the first mark offered (the demo's sheet holds the last), Enter through
    // the columns to the last one asks whether to save, and Enter answers yes. The server holds
    // the registration, the new mark and the save's audit rows.
    void aClerkSignsInRegistersASheetAndSavesItsMark()
    {
        startAndSignIn(*program_);
        const QString desk = windowTitled(kDeskTitle);
        QVERIFY2(!desk.isEmpty(), "the desk did not open after the sign-in");
        const QString returns =
            QStringLiteral("SELECT count(*) FROM pas_rot_ret WHERE ret = 101");
        QCOMPARE(server_.scalar(returns).toInt(), 0);
        keys(desk, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"),
                    QStringLiteral("101")});
        keys(desk, {QStringLiteral("key"), QStringLiteral("Return")});
        QTRY_COMPARE_WITH_TIMEOUT(server_.scalar(returns).toInt(), 1, 60000);

        // The registration is written before the grade record is shown: the grid's editor has
        // the keys a moment later.
        QTest::qWait(2000);
        const QString mark =
            QStringLiteral("SELECT id_estimation FROM mark_mag WHERE id_mark_mag = 101");
        const int markBefore = server_.scalar(mark).toInt();
        // From the mark's column, the fifth, three to the last and the fourth asks.
        keys(desk, {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("300"),
                    QStringLiteral("Home"), QStringLiteral("Return"), QStringLiteral("Return"),
                    QStringLiteral("Return"), QStringLiteral("Return")});
        const QString question = windowTitled(kNoticeTitle);
        QVERIFY2(!question.isEmpty(), "the save was not asked for");
        keys(question, {QStringLiteral("key"), QStringLiteral("Return")});

        const QString saved =
            QStringLiteral("SELECT count(*) FROM mark_mag WHERE id_mark_mag = 101 AND p35 = '101'");
        QTRY_COMPARE_WITH_TIMEOUT(server_.scalar(saved).toInt(), 1, 60000);
        const int markId = server_.scalar(mark).toInt();
        QVERIFY2(markId != markBefore, "the mark picked is the one the sheet held");
        // A mark the sheet's examination allows, as the grid offers no other.
        QCOMPARE(server_
                     .scalar(QStringLiteral(
                         "SELECT count(*) FROM ee JOIN mark_mag m ON ee.id_exmination = "
                         "m.id_examination AND ee.id_estimation = m.id_estimation "
                         "WHERE m.id_mark_mag = 101"))
                     .toInt(),
                 1);
        // One audit row per changed field (the mark, the sheet number, the date, the form),
        // each under the clerk who signed in.
        QCOMPARE(server_.scalar(QStringLiteral("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101"))
                     .toInt(),
                 4);
        QCOMPARE(server_
                     .scalar(QStringLiteral("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101 "
                                            "AND ZEM_User <> 'clerk'"))
                     .toInt(),
                 0);
        QCOMPARE(server_
                     .scalar(QStringLiteral("SELECT descr FROM ZEM_LOG WHERE row_id = 101 AND "
                                            "descr LIKE '%\"id_estimation\"%'"))
                     .toString(),
                 QStringLiteral("Поле \"id_estimation\" изменило значение \"%1\" на \"%2\".")
                     .arg(markBefore)
                     .arg(markId));
        // The server's own history keeps the save in the transaction of its audit rows.
        QCOMPARE(server_
                     .scalar(QStringLiteral(
                         "SELECT count(*) FROM ZEM_LOG l JOIN mark_mag_history h ON "
                         "h.db_transaction = l.db_transaction AND h.id_mark_mag = l.row_id "
                         "WHERE l.row_id = 101 AND l.db_login = h.db_login"))
                     .toInt(),
                 4);
    }

    // The self-update of the running program, as far as Wine shows it. ZEM 19.exe of the Windows
    // update build (tests/windows/build-update-release: an update server on a port of this
    // machine and a key of its own compiled in) signs in where the database names a newer
    // release; it fetches the release signed here on Linux, verifies it, writes the update's
    // batch file, starts it and ends. The batch file waits (GOTO do_del) until the running
    // executable can be deleted, puts the release in its place and starts it: the release, a
    // stand-in, writes "started" into the program's folder.
    void theRunningProgramIsReplacedByTheSignedRelease()
    {
        const QString build = QStringLiteral(ZEM_WINDOWS_BUILD) + QStringLiteral("-update");
        const QString updating = build + QStringLiteral("/src/app/ZEM 19.exe");
        if (!QFile::exists(updating))
            QSKIP("no Windows update build: tests/windows/build-update-release makes it");
        const QString host = cachedSetting(build, QStringLiteral("ZEM_UPDATE_HOST"));
        const QString platform = cachedSetting(build, QStringLiteral("ZEM_UPDATE_PLATFORM"));
        const quint64 running =
            cachedSetting(build, QStringLiteral("ZEM_RELEASE_SEQUENCE")).toULongLong();
        QVERIFY2(host.startsWith(QLatin1String("127.0.0.1:")), qPrintable(host));

        if (desk_) {
            desk_->kill();
            desk_->waitForFinished();
        }
        QProcess::execute(QStringLiteral("env"),
                          {QStringLiteral("WINEPREFIX=") +
                               environment_.value(QStringLiteral("WINEPREFIX")),
                           QStringLiteral("wineserver"), QStringLiteral("-k")});
        server_.discardDemo();
        const DeskServer::Address address = server_.serveFreshDemo();
        server_.run(QStringLiteral("UPDATE ZEM_RELEASE SET current_release = 'ZEM 19 next'"));

        TestFolder folder;
        QVERIFY(copyTree(QStringLiteral(ZEM_WINDOWS_DEPLOY), folder.path()));
        QVERIFY(QFile::remove(folder.file(QStringLiteral("ZEM 19.exe"))));
        QVERIFY(QFile::copy(updating, folder.file(QStringLiteral("ZEM 19.exe"))));
        folder.write(QStringLiteral("Data/ZEM"),
                     EncodeSettingsFile({address.login, address.password, address.database,
                                         address.dataSource}));

        // The release, signed on this side with the update build's key: minisign is a Linux
        // program here.
        const QByteArray release = fileBytes(QStringLiteral(ZEM_WINE_STANDIN));
        QVERIFY(!release.isEmpty());
        work_->write(QStringLiteral("release.exe"), release);
        const QString signature = work_->file(QStringLiteral("release.exe.minisig"));
        QProcess minisign;
        minisign.start(QStringLiteral("minisign"),
                       {QStringLiteral("-S"), QStringLiteral("-s"),
                        build + QStringLiteral("/key/key.sec"), QStringLiteral("-m"),
                        work_->file(QStringLiteral("release.exe")), QStringLiteral("-x"),
                        signature, QStringLiteral("-t"),
                        QStringLiteral("zem19 platform=%1 release=%2 size=%3")
                            .arg(platform)
                            .arg(running + 1)
                            .arg(release.size())});
        QVERIFY(minisign.waitForFinished(30000));
        QCOMPARE(minisign.exitCode(), 0);

        UpdateServer updates;
        updates.files[QStringLiteral("/zemprogs/ZEM 19.exe")] = release;
        updates.files[QStringLiteral("/zemprogs/ZEM 19.exe.minisig")] = fileBytes(signature);
        QVERIFY2(updates.listen(QHostAddress::LocalHost, quint16(host.section(u':', 1).toUInt())),
                 qPrintable(QStringLiteral("port %1 is in use").arg(host)));

        startAndSignIn(folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.file(QStringLiteral("started"))), 120000);
        QCOMPARE(fileBytes(folder.file(QStringLiteral("ZEM 19.exe"))), release);
        QVERIFY(!QFile::exists(folder.file(QStringLiteral("tempZEM"))));
        QVERIFY2(updates.asked.contains(QStringLiteral("/zemprogs/ZEM 19.exe")),
                 qPrintable(updates.asked.join(u' ')));
        // The program ended for the batch file to replace it.
        QTRY_VERIFY_WITH_TIMEOUT(desk_->state() == QProcess::NotRunning, 30000);
    }
};

QTEST_GUILESS_MAIN(TestDeskUnderWine)
#include "tst_deskunderwine.moc"
