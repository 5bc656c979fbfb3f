// The first step of a sign-in attempt: the settings file read anew, the bootstrap connection
// opened, a refusal reported without the bootstrap login; and the sign-in window's result.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Error.h"
#include "signin/SessionConnection.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QTimer>
#include <QtTest>

namespace {

// The password and server are fixed; the first test looks for "secret" in the connection string.
// The catalog is the name of the database file expected beside the settings file.
QByteArray settingsFor(const QString& login, const QString& catalog)
{
    return EncodeSettingsFile({login, "secret", catalog, "(embedded)"});
}

} // namespace

// ConnectBootstrap has three outcomes here: an open connection with an empty failure text, a
// refused open described in that text, and a settings file error thrown as InputOutputError.
class TestSessionConnection : public QObject {
    Q_OBJECT

private slots:
    void opensTheBootstrapConnectionFromTheSettingsFile()
    {
        SqliteFile db({"CREATE TABLE t (x INTEGER)"}, "zem.db");
        TestFolder program;
        program.write("Data/ZEM", settingsFor("zem_boot", "zem.db"));
        // The database lies beside the settings file.
        QVERIFY(QFile::copy(db.path(), program.file("Data/zem.db")));

        Connection con;
        QString failure;
        const TFirstConnectInfo info = ConnectBootstrap(con, program.path(), failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(con.isOpen());
        QCOMPARE(info.UserId, QString("zem_boot"));
        // The password from the settings file must have reached the connection string, although
        // the database opened is an SQLite file.
        QVERIFY(con.connectionString().startsWith("Provider=SQLOLEDB.1;Password=secret;"));
    }

    void aRefusedOpenIsReportedWithoutTheLogin()
    {
        TestFolder program;
        // No database is put beside the settings file, so the open must fail. The file name
        // contains the login on purpose.
        program.write("Data/ZEM", settingsFor("zem_boot", "zem_boot.db"));
        Connection con;
        QString failure;
        ConnectBootstrap(con, program.path(), failure);
        // Cutting "zem_boot" out of "zem_boot.db" leaves ".db", hence the odd path in the expected
        // message.
        QCOMPARE(failure, QString("Файл базы данных «%1» не найден. Проверьте имя базы данных в "
                                  "файле настроек или верните файл на место из резервной копии; "
                                  "если не выходит, обратитесь к администратору.")
                              .arg(QDir::toNativeSeparators(program.file("Data/.db"))));
        QVERIFY(!con.isOpen());
    }

    void settingsFileErrorsLeaveTheAttempt_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QByteArray() << false << "File not found";
        // One byte less than the 84 that a settings file takes.
        QTest::newRow("short") << QByteArray(83, 'a') << true << "Read beyond end of file";
    }
    void settingsFileErrorsLeaveTheAttempt()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        QFETCH(QString, message);
        TestFolder program;
        if (present)
            program.write("Data/ZEM", content);
        Connection con;
        // A marker: if it is still there after the throw, the settings file was read before the
        // connection was touched.
        con.setConnectionString("untouched");
        QString failure = "kept";
        try {
            ConnectBootstrap(con, program.path(), failure);
            QFAIL("no error");
        } catch (const InputOutputError& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(con.connectionString(), QString("untouched"));
    }

    void closingTheSignInWindowGivesCancel()
    {
        TestFolder program;
        TForm8 window(program.path());
        // The close must be queued before ShowModal, which returns only once the window is done;
        // the timer fires inside its event loop.
        QTimer::singleShot(0, &window, &QWidget::close);
        QCOMPARE(window.ShowModal(), 2);
    }
};

// The window test needs an application object and an event loop, so QTEST_APPLESS_MAIN would not
// do here.
QTEST_MAIN(TestSessionConnection)
#include "tst_sessionconnection.moc"
