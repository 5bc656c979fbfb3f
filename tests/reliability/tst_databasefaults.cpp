// The embedded database failing in the middle of the clerk's work: removed, write-protected,
// marked read-only, locked by another process or its disk full, between the steps of a registration
// or during the save of the mark. Each time the clerk must be told something to act on, the
// database must hold nothing beyond what the steps that went through wrote, and once the
// database is back the next action must work on the same connection.
#include "DatabaseFaults.h"
#include "DeskDatabase.h"
#include "data/DM.h"
#include "data/Error.h"
#include "data/sqlite/SqliteEngine.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "history/log_u.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_METATYPE(DatabaseFaultKind)

namespace {

const QDate kToday(2026, 12, 20);
const DatabaseFaultKind kEveryFault[] = {
    DatabaseFaultKind::Removed, DatabaseFaultKind::WriteProtected,
    DatabaseFaultKind::MarkedReadOnly, DatabaseFaultKind::Locked, DatabaseFaultKind::DiskFull};
// Overdue, so that the registration asks its question between the checks and the insert.
constexpr int kOverdueDays = 8;
constexpr int kGoodMarkId = 2;
const QString kGoodMark = QStringLiteral("хорошо");

// Where in the clerk's work the database fails.
enum class Moment {
    BeforeTheReturn,     // the checks are done, the return is about to be recorded
    AfterTheReturn,      // the return is recorded, the grade record is about to be opened
    BeforeTheGradeWrite, // the save has described its changes and is about to write
    BeforeTheAuditRows,  // the grade record is written in the save's transaction, its audit
                         // rows are not
};

QString momentName(Moment moment)
{
    switch (moment) {
    case Moment::BeforeTheReturn:
        return QStringLiteral("before the return is recorded");
    case Moment::AfterTheReturn:
        return QStringLiteral("before the grade record is opened");
    case Moment::BeforeTheGradeWrite:
        return QStringLiteral("before the grade record is written");
    case Moment::BeforeTheAuditRows:
        break;
    }
    return QStringLiteral("before the audit rows are written");
}

// What the database holds after the fault: the steps before the moment, nothing of those after.
// Once the save's transaction has written the grade record it holds the database's write
// lock and its open file: another process cannot lock it, and a mark read-only taken then
// does not reach the file already open for writing, so the save completes whole. A full disk
// still strikes: the audit rows change pages that the rollback journal must first keep, and
// the journal cannot grow.
bool faultStrikesAt(DatabaseFaultKind fault, Moment moment)
{
    return moment != Moment::BeforeTheAuditRows ||
           (fault != DatabaseFaultKind::Locked && fault != DatabaseFaultKind::MarkedReadOnly);
}

bool returnRecordedBefore(Moment moment)
{
    return moment != Moment::BeforeTheReturn;
}

// What a message must name for a clerk or an administrator to act on the fault.
QRegularExpression causeOf(DatabaseFaultKind kind)
{
    switch (kind) {
    case DatabaseFaultKind::Removed:
        return QRegularExpression(QStringLiteral("удалён|заменён|перемещён|не найден"),
                                  QRegularExpression::CaseInsensitiveOption);
    case DatabaseFaultKind::WriteProtected:
    case DatabaseFaultKind::MarkedReadOnly:
        return QRegularExpression(QStringLiteral("только для чтения|защищён от записи"),
                                  QRegularExpression::CaseInsensitiveOption);
    case DatabaseFaultKind::Locked:
        return QRegularExpression(QStringLiteral("занят другим рабочим местом"),
                                  QRegularExpression::CaseInsensitiveOption);
    case DatabaseFaultKind::DiskFull:
        break;
    }
    return QRegularExpression(QStringLiteral("диск заполнен"),
                              QRegularExpression::CaseInsensitiveOption);
}

// What the clerk saw of the work that the fault struck, and how long it took from the fault on.
struct FaultedWork {
    QString shown;
    qint64 tookMs = 0;
};

// The clerk waits out one lock, not one per statement: the first statement that meets it
// ends the work.
constexpr qint64 kLongestWaitMs = SqliteEngine::kBusyTimeoutMs + 2000;

} // namespace

Q_DECLARE_METATYPE(Moment)

class TestDatabaseFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<DatabaseFault> fault_;
    std::optional<Moment> armedAt_;
    // Runs from the moment the fault is in place: the clerk's wait is timed from there, not
    // from the start of the work (the steps before it, and starting the lock holder, take
    // seconds of their own on a loaded machine).
    QElapsedTimer sinceTheFault_;
    // The rows that the last save handed to the audit writer.
    qsizetype described_ = 0;
    // The warnings of the message line since the clerk's last action began.
    QStringList warnings_;
    // Where the databases whose disk fills up live.
    std::unique_ptr<SmallDisk> smallDisk_;

    void reached(Moment moment)
    {
        if (armedAt_ != moment)
            return;
        armedAt_.reset();
        fault_->inject();
        sinceTheFault_.start();
    }

    // The data module as the sign-in leaves it, with the change history as the main window
    // attaches it; every moment of the work calls reached().
    void startDesk()
    {
        dm_ = std::make_unique<TDM_PR>();
        db_->signIn(*dm_);
        dm_->ADOQ_Return_B.AfterPost = [this](Dataset&) { reached(Moment::AfterTheReturn); };
        dm_->ADO_SP_Sort.BeforePost = [this](Dataset&) { reached(Moment::BeforeTheGradeWrite); };
        StartHistory(
            *dm_, [] { return QStringLiteral("clerk"); }, QStringLiteral("DEAN-PC"));
        const TADOUpdateHistoryExec::ExecuteEvent write = HistoryRecorder->OnExecute;
        HistoryRecorder->OnExecute = [this, write](PendingAuditRows& pending) {
            described_ = static_cast<qsizetype>(pending.size());
            reached(Moment::BeforeTheAuditRows);
            write(pending);
        };
    }

    // What the clerk was shown by an action that did not go through: the error as the default
    // handler shows it, or the warnings that refused a sheet. Empty when it went through.
    QString attempt(const std::function<bool()>& action)
    {
        warnings_.clear();
        try {
            return action() ? QString() : warnings_.join(u'\n');
        } catch (const DatabaseError& e) {
            return e.message();
        }
    }

    // Why the fault cannot be brought about on the test's databases, if it cannot.
    QString unavailable(DatabaseFaultKind fault) const
    {
        QString why = DatabaseFault::unavailableBecause(fault, db_->file().folder());
        if (!why.isEmpty() && fault == DatabaseFaultKind::DiskFull)
            why += QStringLiteral(" (%1)").arg(smallDisk_->whyNot());
        return why;
    }

    // The clerk's database, on the small disk when the fault fills its disk; the others stay
    // where every test's databases are, since on a tmpfs the immutable attribute does not
    // reach a file already open.
    void openDesk(DatabaseFaultKind fault)
    {
        if (fault == DatabaseFaultKind::DiskFull && !smallDisk_->folder().isEmpty()) {
            const bool hadTemporaryFolders = qEnvironmentVariableIsSet("TMPDIR");
            const QByteArray temporaryFolders = qgetenv("TMPDIR");
            qputenv("TMPDIR", QFile::encodeName(smallDisk_->folder()));
            db_ = std::make_unique<DeskDatabase>(kToday);
            if (hadTemporaryFolders)
                qputenv("TMPDIR", temporaryFolders);
            else
                qunsetenv("TMPDIR");
        } else {
            db_ = std::make_unique<DeskDatabase>(kToday);
        }
        startDesk();
    }

    // The clerk enters the sheet, answers Yes to the overdue question and saves the mark;
    // false when the registration refused the sheet.
    bool registerAndSave(int sheet)
    {
        ReturnRegistration registration(*dm_, [] { return QDateTime(kToday, QTime(10, 0)); });
        registration.warn = [this](const QString& text) { warnings_ << text; };
        registration.registerOverdue = [this] {
            reached(Moment::BeforeTheReturn);
            return true;
        };
        if (!registration.run(QString::number(sheet), db_->clerkId()))
            return false;
        return saveMark();
    }

    // The mark saved as the desk saves it; false when the edit was dropped.
    bool saveMark()
    {
        described_ = 0;
        dm_->ADO_SP_Sort.field(QStringLiteral("estimation")).setValue(kGoodMark);
        return SaveGradeRecord(dm_->ADO_SP_Sort) == GradeRecordSave::Saved;
    }

    // What the clerk does once the database is back: saves the record still open, or enters
    // the sheet again when it never got as far as the mark or the desk dropped the edit.
    bool finish(int sheet)
    {
        if (dm_->ADO_SP_Sort.state() == DatasetState::Edit && saveMark())
            return true;
        return gradeSaved(sheet) || registerAndSave(sheet);
    }

    int returnRows(int sheet)
    {
        return db_->file()
            .scalar(QString("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet))
            .toInt();
    }
    int auditRows(int sheet)
    {
        return db_->file()
            .scalar(QString("SELECT count(*) FROM ZEM_LOG WHERE row_id = %1").arg(sheet))
            .toInt();
    }
    bool gradeSaved(int sheet)
    {
        return db_->file()
                   .scalar(QString("SELECT id_estimation FROM mark_mag WHERE id_mark_mag = %1")
                               .arg(sheet))
                   .toInt() == kGoodMarkId;
    }

    // The clerk registers the sheet and saves its mark while the fault strikes at the moment.
    FaultedWork workThrough(DatabaseFaultKind fault, Moment moment, int sheet)
    {
        fault_ = std::make_unique<DatabaseFault>(fault, db_->file().path());
        armedAt_ = moment;
        return work(sheet);
    }

    // The clerk registers the sheet and saves its mark.
    FaultedWork work(int sheet)
    {
        QElapsedTimer clock;
        clock.start();
        sinceTheFault_.invalidate();
        FaultedWork work;
        work.shown = attempt([&] { return registerAndSave(sheet); });
        work.tookMs = sinceTheFault_.isValid() ? sinceTheFault_.elapsed() : clock.elapsed();
        return work;
    }

    // The work stopped with a message, after waiting out a lock but no longer than that.
    void checkTheFaultWasReportedInTime(DatabaseFaultKind fault, const FaultedWork& work)
    {
        QVERIFY2(!armedAt_, "the work never reached the moment of the fault");
        QVERIFY2(!work.shown.isEmpty(), "the fault went unnoticed");
        QVERIFY2(work.tookMs < kLongestWaitMs, qPrintable(QString::number(work.tookMs)));
        if (fault == DatabaseFaultKind::Locked)
            QVERIFY2(work.tookMs >= SqliteEngine::kBusyTimeoutMs * 9 / 10,
                     qPrintable(QString::number(work.tookMs)));
    }

    // The steps before the moment stay written, nothing of those after it is.
    void checkWhatTheFaultLeft(Moment moment, int sheet)
    {
        QCOMPARE(returnRows(sheet), returnRecordedBefore(moment) ? 1 : 0);
        // The grade record and its audit rows are one transaction: neither stays without the
        // other.
        QVERIFY(!gradeSaved(sheet));
        QCOMPARE(auditRows(sheet), 0);
    }

    void checkTheMessageNamesTheCause(DatabaseFaultKind fault, const QString& shown)
    {
        QVERIFY2(shown.contains(causeOf(fault)), qPrintable(shown));
    }

    // The database is back: the clerk finishes the sheet and goes on with the next one, on the
    // connection that the sign-in opened.
    void checkTheNextActionWorks(int sheet)
    {
        const int next = db_->addSheet(1);
        const QString again = attempt([&] { return finish(sheet) && registerAndSave(next); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(returnRows(sheet), 1);
        QVERIFY(gradeSaved(sheet));
        QCOMPARE(returnRows(next), 1);
        QVERIFY(gradeSaved(next));
        QVERIFY(described_ > 0);
        QCOMPARE(auditRows(next), int(described_));
    }

private slots:
    void initTestCase() { smallDisk_ = std::make_unique<SmallDisk>(); }
    void cleanupTestCase() { smallDisk_.reset(); }

    void cleanup()
    {
        StopHistory();
        dm_.reset();
        fault_.reset();
        db_.reset();
        armedAt_.reset();
    }

    void aFaultIsReportedAndTheNextActionWorks_data()
    {
        QTest::addColumn<DatabaseFaultKind>("fault");
        QTest::addColumn<Moment>("moment");
        for (DatabaseFaultKind fault : kEveryFault)
            for (Moment moment : {Moment::BeforeTheReturn, Moment::AfterTheReturn,
                                  Moment::BeforeTheGradeWrite, Moment::BeforeTheAuditRows})
                if (faultStrikesAt(fault, moment))
                    QTest::addRow("%s %s", qPrintable(faultName(fault)),
                                  qPrintable(momentName(moment)))
                        << fault << moment;
    }
    void aFaultIsReportedAndTheNextActionWorks()
    {
        QFETCH(DatabaseFaultKind, fault);
        QFETCH(Moment, moment);
        openDesk(fault);
        if (const QString why = unavailable(fault); !why.isEmpty())
            QSKIP(qPrintable(why));
        const int sheet = db_->addSheet(kOverdueDays);
        const FaultedWork work = workThrough(fault, moment, sheet);
        fault_->lift();
        checkTheFaultWasReportedInTime(fault, work);
        if (QTest::currentTestFailed())
            return;
        checkWhatTheFaultLeft(moment, sheet);
        checkTheMessageNamesTheCause(fault, work.shown);
        checkTheNextActionWorks(sheet);
    }

    // The clerk enters the sheet again while the database is still unavailable: told again,
    // and the connection that this retry opened anew does not outlast the fault.
    void aRetryWhileTheFaultLastsIsReportedAgain_data()
    {
        QTest::addColumn<DatabaseFaultKind>("fault");
        for (DatabaseFaultKind fault : kEveryFault)
            QTest::newRow(qPrintable(faultName(fault))) << fault;
    }
    void aRetryWhileTheFaultLastsIsReportedAgain()
    {
        QFETCH(DatabaseFaultKind, fault);
        openDesk(fault);
        if (const QString why = unavailable(fault); !why.isEmpty())
            QSKIP(qPrintable(why));
        const int sheet = db_->addSheet(kOverdueDays);
        const FaultedWork first = workThrough(fault, Moment::BeforeTheReturn, sheet);
        const FaultedWork retry = work(sheet);
        fault_->lift();
        checkTheFaultWasReportedInTime(fault, first);
        checkTheFaultWasReportedInTime(fault, retry);
        if (QTest::currentTestFailed())
            return;
        checkWhatTheFaultLeft(Moment::BeforeTheReturn, sheet);
        checkTheNextActionWorks(sheet);
    }
};

QTEST_GUILESS_MAIN(TestDatabaseFaults)
#include "tst_databasefaults.moc"
