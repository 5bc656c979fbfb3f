// What a clerk is told when the database fails after the sign-in, at the next step of the
// desk: the embedded database file overwritten or replaced under the session, SQL Server or
// PostgreSQL gone. The step is tried twice while the fault lasts: the first attempt meets the
// failure, the second finds the database still out of reach and must not read as if the
// connection had come back. Each text is Russian, names the cause and what to do, and keeps
// the engine's words in brackets only.
#include "ClerkText.h"
#include "DeskDatabase.h"
#include "PostgresServer.h"
#include "ShownError.h"
#include "SqliteFile.h"
#include "TdsStandIn.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/ReturnRegistration.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <memory>

namespace {

const QDate kToday(2026, 12, 20);

enum class Fault {
    OverwrittenWithNoise, // the embedded file overwritten in place with random bytes
    OverwrittenByOther,   // the embedded file overwritten in place with another database
    ReplacedByOther,      // another database moved into the embedded file's place
    SqlServerDown,        // SQL Server's port closed
    PostgresDown,         // PostgreSQL stopped
};

QByteArray otherProgramsDatabase(const QString& folder)
{
    const QString path = folder + QStringLiteral("/other.db");
    SqliteFile::at(path).run({"CREATE TABLE invoice (id INTEGER PRIMARY KEY, total REAL)",
                              "INSERT INTO invoice VALUES (1, 12.5)"});
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestDeskFailureTexts : public QObject {
    Q_OBJECT

private:
    static inline std::unique_ptr<PostgresServer> postgres_;

    static void overwrite(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write(bytes) == bytes.size());
        QVERIFY(file.resize(bytes.size()));
    }

private slots:
    void cleanupTestCase() { postgres_.reset(); }

    void aFailureAfterTheSignInIsToldInRussian_data()
    {
        QTest::addColumn<Fault>("fault");
        // What the first attempt and the one after it must say, and the engine's words that
        // the first keeps in brackets.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("engineWords");
        QTest::addColumn<QString>("again");
        QTest::newRow("embedded file overwritten with random bytes")
            << Fault::OverwrittenWithNoise << "перезаписан или заменён во время работы"
            << "file is not a database"
            << "перезаписан или заменён во время работы";
        QTest::newRow("embedded file overwritten with another program's database")
            << Fault::OverwrittenByOther << "перезаписан или заменён во время работы"
            << "no such table"
            << "перезаписан или заменён во время работы";
        QTest::newRow("embedded file replaced by another program's database")
            << Fault::ReplacedByOther << "удалён или заменён во время работы"
            << ""
            << "база данных другой программы";
        QTest::newRow("SQL Server down at the next sheet")
            << Fault::SqlServerDown << "Связь с базой данных потеряна"
            << "FreeTDS"
            << "Связь с базой данных ещё не восстановлена, и этот шаг не выполнен. Сервер базы "
               "данных «127.0.0.1,%1» сейчас недоступен с этого рабочего места";
        QTest::newRow("PostgreSQL down at the next step")
            << Fault::PostgresDown << "Связь с базой данных потеряна"
            << ""
            << "Связь с базой данных ещё не восстановлена, и этот шаг не выполнен. Сервер "
               "PostgreSQL «pg:127.0.0.1:%1» сейчас недоступен с этого рабочего места";
    }
    void aFailureAfterTheSignInIsToldInRussian()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, first);
        QFETCH(QString, engineWords);
        QFETCH(QString, again);
        DeskDatabase db(kToday);
        const int sheet = db.addSheet(1);
        TDM_PR dm;
        std::unique_ptr<TdsStandIn> sqlServer;
        std::function<QString()> step;

        if (fault == Fault::PostgresDown) {
            // The tests' own cluster: a step of the session is any statement.
            if (!PostgresServer::available())
                QSKIP("PostgreSQL's programs are not installed");
            if (!postgres_)
                postgres_ = std::make_unique<PostgresServer>();
            if (!postgres_->running())
                postgres_->start();
            dm.ADOCon.setConnectionString(postgres_->superuserConnectionString("postgres"));
            dm.ADOCon.open();
            step = [&] { return shownBy([&] { dm.ADOCon.execute("SELECT 1"); }); };
            again = again.arg(postgres_->port());
        } else {
            if (fault == Fault::SqlServerDown) {
                TdsTestServer::Options options;
                options.databaseFile = db.file().path();
                sqlServer = std::make_unique<TdsStandIn>(options);
                dm.ADOCon.setConnectionString(sqlServer->connectionString(
                    DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword()));
                dm.ADOCon.open();
                dm.ADOCon.setDateFormatDmy();
                again = again.arg(sqlServer->port());
            } else {
                db.signIn(dm);
            }
            // The clerk enters the sheet number, as the desk does at every sheet.
            step = [&] {
                QStringList warnings;
                ReturnRegistration registration(dm, [] { return QDateTime(kToday, QTime(10, 0)); });
                registration.warn = [&](const QString& text) { warnings << text; };
                registration.registerOverdue = [] { return true; };
                const QString shown =
                    shownBy([&] { registration.run(QString::number(sheet), db.clerkId()); });
                return shown.isEmpty() ? warnings.join(u'\n') : shown;
            };
        }
        const QString path = db.file().path();
        switch (fault) {
        case Fault::OverwrittenWithNoise: {
            QByteArray noise(64 * 1024, '\0');
            for (char& c : noise)
                c = char(QRandomGenerator::global()->bounded(256));
            overwrite(path, noise);
            break;
        }
        case Fault::OverwrittenByOther:
            overwrite(path, otherProgramsDatabase(db.file().folder()));
            break;
        case Fault::ReplacedByOther: {
            otherProgramsDatabase(db.file().folder());
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::rename(db.file().folder() + "/other.db", path));
            break;
        }
        case Fault::SqlServerDown:
            sqlServer->become(TdsStandIn::State::Down);
            break;
        case Fault::PostgresDown:
            postgres_->stop();
            break;
        }
        if (QTest::currentTestFailed())
            return;

        const QString shown = step();
        const QString shownAgain = step();
        if (fault == Fault::PostgresDown)
            postgres_->start();
        for (const QString& text : {shown, shownAgain}) {
            QVERIFY2(!text.isEmpty(), "the failure went unnoticed");
            QVERIFY2(onlyRussianOutsideTheEngineWords(text), qPrintable(text));
        }
        QVERIFY2(shown.contains(first), qPrintable(shown));
        if (!engineWords.isEmpty())
            QVERIFY2(keepsInBrackets(shown, engineWords), qPrintable(shown));
        QVERIFY2(shownAgain.contains(again), qPrintable(shownAgain));
        if (fault != Fault::SqlServerDown && fault != Fault::PostgresDown)
            QVERIFY2(shown.contains(QDir::toNativeSeparators(path)), qPrintable(shown));
    }
};

QTEST_GUILESS_MAIN(TestDeskFailureTexts)
#include "tst_deskfailuretexts.moc"
