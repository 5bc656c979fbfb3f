// Several clerks' workstations on one embedded database file at once: each is a process of its
// own running the desk's registration and save, and all of them work through the same sheets
// in the same order, so that every sheet is registered by all of them at about the same
// moment. At the overdue sheets they meet between the checks and the insert of the return, so
// that all of them find the sheet not yet returned and insert together. The register's key
// lets one return through per sheet; the other workstations are told that the sheet is
// already registered and go on to the mark. A save writes the grade record only as its
// workstation read it: a workstation that read the record before another saved it is told so
// and writes nothing, neither the record nor audit rows; every change the server kept of a
// grade record is described by the audit rows of its transaction, and every audit row
// describes a change (the audit check of zem-admin); every workstation reports every sheet
// and ends by itself. The same runs over the SQL Server
// test server in front of the file, and over PostgreSQL with the file's rows copied into a
// server of the test's own, where the workstations meet over TCP.
#include "AuditCheck.h"
#include "ChildProcesses.h"
#include "DeskDatabase.h"
#include "PostgresDemo.h"
#include "PostgresServer.h"
#include "TdsTestServer.h"
#include "TestFolder.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"

#include "Waits.h"

#include <QtTest>
#include <memory>
#include <vector>

using namespace RegistrationText;

namespace {

// The whole run of one row: signing in, every sheet of every workstation, the end.
constexpr int kWholeRunMs = 60000;
// Sheets issued yesterday, and as many issued 8 days ago, taken in turns.
constexpr int kSheetPairs = 6;
// The mark that every workstation saves, and its id in the reference data.
constexpr int kGoodMarkId = 2;

struct Sheets {
    QList<int> registrable; // each workstation registers and saves these
    QList<int> overdue;     // among registrable: the workstations meet at their question
    int withoutRight = 0;
    int notIssued = 0;

    QList<int> all() const { return registrable + QList<int>{withoutRight, notIssued}; }
};

Sheets addSheets(DeskDatabase& db)
{
    Sheets sheets;
    for (int i = 0; i < kSheetPairs; ++i) {
        sheets.registrable << db.addSheet(1);
        sheets.overdue << db.addSheet(8);
        sheets.registrable << sheets.overdue.last();
    }
    DeskDatabase::Sheet withoutRight;
    withoutRight.right = false;
    sheets.withoutRight = db.addSheet(withoutRight);
    DeskDatabase::Sheet notIssued;
    notIssued.issued = false;
    sheets.notIssued = db.addSheet(notIssued);
    return sheets;
}

// The clerk's connection string, with the database login that the sign-in hands out: to the
// embedded database, or to the SQL Server test server in front of it.
QString clerkConnectionString(DeskDatabase& db, const TdsTestServer* server)
{
    SqliteFile& file = db.file();
    const QString where = QStringLiteral(" FROM ZEM_USERS WHERE id_login = %1").arg(db.clerkId());
    const QString login = file.scalar("SELECT db_login" + where).toString();
    const QString password = file.scalar("SELECT db_password" + where).toString();
    if (server)
        return server->connectionString(login, password);
    return file.connectionString() + QStringLiteral(";User ID=%1;Password=%2").arg(login, password);
}

enum class Engine { Embedded, SqlServer, PostgreSql };

const QString kPostgresDatabase = QStringLiteral("zem");

} // namespace

Q_DECLARE_METATYPE(Engine)

class TestWorkstations : public QObject {
    Q_OBJECT

private:
    using Processes = std::vector<std::unique_ptr<WorkstationProcess>>;

    std::unique_ptr<DeskDatabase> db_;
    std::unique_ptr<TdsTestServer> server_;
    std::unique_ptr<PostgresServer> postgres_;
    std::unique_ptr<TestFolder> meetingFolder_;
    Sheets sheets_;
    Processes processes_;

    // What the database holds once the workstations are done.
    QVariant stored(const QString& sql) const
    {
        return postgres_ ? postgres_->scalar(kPostgresDatabase, sql) : db_->file().scalar(sql);
    }
    int returnRows(int sheet) const
    {
        return stored(QString("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet))
            .toInt();
    }
    int auditRows(int sheet) const
    {
        return stored(QString("SELECT count(*) FROM ZEM_LOG WHERE row_id = %1").arg(sheet)).toInt();
    }
    QVariant gradeRecordValue(int sheet, const char* column) const
    {
        return stored(
            QString("SELECT %1 FROM mark_mag WHERE id_mark_mag = %2").arg(column).arg(sheet));
    }

    int historyRows(int sheet) const
    {
        return stored(QString("SELECT count(*) FROM mark_mag_history WHERE id_mark_mag = %1")
                          .arg(sheet))
            .toInt();
    }
    QList<QVariantList> storedRows(const QString& sql) const
    {
        return postgres_ ? postgres_->rows(kPostgresDatabase, sql) : db_->file().rows(sql);
    }

    // Every version of a grade record that the server kept, against the audit rows.
    void checkEveryChangeAgainstItsAuditRows()
    {
        const QString json = postgres_ ? "::text" : "";
        QList<ServerChange> changes;
        for (const QVariantList& r :
             storedRows("SELECT id_mark_mag, db_transaction, old_values" + json + ", new_values" +
                        json + " FROM mark_mag_history ORDER BY id_history"))
            changes.append(
                {{}, r[0].toLongLong(), r[1].toString(), {}, r[2].toString(), r[3].toString()});
        QList<AuditSentence> sentences;
        for (const QVariantList& r : storedRows("SELECT row_id, db_transaction, descr FROM ZEM_LOG "
                                                "WHERE \"table\" = 'mark_mag' ORDER BY id_log"))
            sentences.append({{}, r[0].toLongLong(), r[1].toString(), {}, r[2].toString()});
        QVERIFY(!changes.isEmpty());
        const AuditCheck check(changes, sentences);
        for (const UndescribedChange& u : check.undescribedChanges())
            for (const FieldChange& f : u.fields)
                qWarning().noquote() << "undescribed:" << u.change.record << u.change.transaction
                                     << f.field << f.before << f.after;
        for (const AuditSentence& a : check.sentencesWithoutChange())
            qWarning().noquote() << "describes no change:" << a.record << a.transaction << a.text;
        QCOMPARE(check.undescribedChanges().size(), 0);
        QCOMPARE(check.sentencesWithoutChange().size(), 0);
    }

    void startWorkstations(int workstations)
    {
        const QString login = db_->clerkDatabaseLogin();
        const QString connectionString =
            postgres_ ? postgres_->connectionString(kPostgresDatabase, login, "pw-" + login)
                      : clerkConnectionString(*db_, server_.get());
        const WorkstationMeeting meeting{meetingFolder_->path(), workstations};
        for (int i = 0; i < workstations; ++i)
            processes_.push_back(std::make_unique<WorkstationProcess>(
                db_->file().folder(), connectionString, db_->clerkId(), meeting, sheets_.all()));
    }

    // Every workstation signs in first, so that all of them start on the sheets together.
    void runWorkstations(QDeadlineTimer deadline)
    {
        for (const auto& p : processes_)
            QVERIFY2(p->waitUntilReady(deadline), qPrintable(p->problems()));
        for (const auto& p : processes_)
            p->go();
        for (const auto& p : processes_)
            QVERIFY2(p->waitUntilFinished(deadline), qPrintable(p->problems()));
    }

    QList<SheetOutcome> outcomesOf(int sheet) const
    {
        QList<SheetOutcome> outcomes;
        for (const auto& p : processes_)
            for (const SheetOutcome& o : p->outcomes())
                if (o.sheet == sheet)
                    outcomes << o;
        return outcomes;
    }

    void checkEveryWorkstationReportedEverySheet()
    {
        for (const auto& p : processes_) {
            QList<int> reported;
            for (const SheetOutcome& o : p->outcomes())
                reported << o.sheet;
            // What else the workstation said tells why a sheet went unreported.
            if (reported != sheets_.all())
                qWarning().noquote() << "the workstation's other output:" << p->problems();
            QCOMPARE(reported, sheets_.all());
        }
    }

    // The warnings of the workstation that recorded the return, and of those that found it
    // recorded: at the check before the insert, or, where they met, by the register's key.
    QStringList firstWarnings(int sheet) const
    {
        return sheets_.overdue.contains(sheet) ? QStringList{kOverdue} : QStringList{};
    }
    QStringList laterWarnings(int sheet) const
    {
        return sheets_.overdue.contains(sheet) ? QStringList{kOverdue, kAlreadyReturned}
                                               : QStringList{kAlreadyReturned};
    }

    void checkRegistered(int sheet)
    {
        const QList<SheetOutcome> outcomes = outcomesOf(sheet);
        int firstToRegister = 0;
        int saved = 0;
        qsizetype audited = 0;
        for (const SheetOutcome& o : outcomes) {
            // A workstation whose record another saved after its reading is told so.
            QVERIFY2(o.kind == SheetOutcome::Saved ||
                         (o.kind == SheetOutcome::Failed && o.error == kGradeRecordChangedText),
                     qPrintable(reportLine(o)));
            if (o.warnings == firstWarnings(sheet))
                ++firstToRegister;
            else
                QCOMPARE(o.warnings, laterWarnings(sheet));
            if (o.kind == SheetOutcome::Saved) {
                ++saved;
                audited += o.auditRows;
            }
        }
        QCOMPARE(firstToRegister, 1);
        QVERIFY(saved >= 1);
        QCOMPARE(returnRows(sheet), 1);
        QCOMPARE(historyRows(sheet), saved);
        QCOMPARE(auditRows(sheet), int(audited));
        QCOMPARE(gradeRecordValue(sheet, "id_estimation").toInt(), kGoodMarkId);
        QCOMPARE(gradeRecordValue(sheet, "id_f_est").toInt(), 2);
        QCOMPARE(gradeRecordValue(sheet, "p35").toString(), QString::number(sheet));
    }

    void checkRefused(int sheet, const QString& warning)
    {
        for (const SheetOutcome& o : outcomesOf(sheet)) {
            QVERIFY2(o.kind == SheetOutcome::Refused, qPrintable(reportLine(o)));
            QCOMPARE(o.warnings, QStringList{warning});
        }
        QCOMPARE(returnRows(sheet), 0);
        QCOMPARE(auditRows(sheet), 0);
    }

private slots:
    void cleanup()
    {
        processes_.clear();
        server_.reset();
        postgres_.reset();
        meetingFolder_.reset();
        db_.reset();
    }

    void everySheetIsRegisteredOnceAndEverySaveAudited_data()
    {
        QTest::addColumn<int>("workstations");
        QTest::addColumn<Engine>("engine");
        QTest::newRow("2 workstations") << 2 << Engine::Embedded;
        QTest::newRow("4 workstations") << 4 << Engine::Embedded;
        QTest::newRow("8 workstations") << 8 << Engine::Embedded;
        QTest::newRow("2 workstations over SQL Server") << 2 << Engine::SqlServer;
        QTest::newRow("4 workstations over SQL Server") << 4 << Engine::SqlServer;
        QTest::newRow("2 workstations over PostgreSQL") << 2 << Engine::PostgreSql;
        QTest::newRow("6 workstations over PostgreSQL") << 6 << Engine::PostgreSql;
    }
    void everySheetIsRegisteredOnceAndEverySaveAudited()
    {
        QFETCH(int, workstations);
        QFETCH(Engine, engine);
        db_ = std::make_unique<DeskDatabase>(QDate::currentDate());
        if (engine == Engine::SqlServer) {
            TdsTestServer::Options options;
            options.databaseFile = db_->file().path();
            server_ = std::make_unique<TdsTestServer>(options);
        }
        sheets_ = addSheets(*db_);
        if (engine == Engine::PostgreSql) {
            if (!PostgresServer::available())
                QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
            postgres_ = std::make_unique<PostgresServer>();
            postgres_->createDatabase(kPostgresDatabase);
            PostgresDemo::load(*postgres_, kPostgresDatabase, db_->file().path());
        }
        meetingFolder_ = std::make_unique<TestFolder>();
        startWorkstations(workstations);
        runWorkstations(QDeadlineTimer(scaledWaitMs(kWholeRunMs)));
        if (QTest::currentTestFailed())
            return;
        checkEveryWorkstationReportedEverySheet();
        for (int sheet : sheets_.registrable) {
            checkRegistered(sheet);
            if (QTest::currentTestFailed())
                return;
        }
        checkRefused(sheets_.withoutRight, kNoRight);
        checkRefused(sheets_.notIssued, kNotIssued);
        QCOMPARE(stored("SELECT count(*) FROM pas_rot_ret").toInt(),
                 int(sheets_.registrable.size()));
        qsizetype audited = 0;
        for (const auto& p : processes_)
            for (const SheetOutcome& o : p->outcomes())
                if (o.kind == SheetOutcome::Saved)
                    audited += o.auditRows;
        QCOMPARE(stored("SELECT count(*) FROM ZEM_LOG").toInt(), int(audited));
        checkEveryChangeAgainstItsAuditRows();
    }
};

QTEST_GUILESS_MAIN(TestWorkstations)
#include "tst_workstations.moc"
