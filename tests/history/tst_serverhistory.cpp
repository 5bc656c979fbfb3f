// The embedded engine's own record of grade changes: every update of mark_mag through the
// engine leaves its row before and after with the database login, whatever the client; the
// audit rows get the login and transaction from the engine, so that a change no audit row
// describes can be found.
#include "DeskDatabase.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "history/AuditLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <memory>

namespace {

const QDate kToday(2026, 12, 20);

// The unaudited changes: history rows whose transaction wrote no audit row of theirs.
const char* const kUnaudited =
    "SELECT count(*) FROM mark_mag_history h WHERE NOT EXISTS (SELECT 1 FROM ZEM_LOG l "
    "WHERE l.[table] = 'mark_mag' AND l.row_id = h.id_mark_mag AND "
    "l.db_transaction = h.db_transaction)";

} // namespace

class TestServerHistory : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    int sheet_ = 0;

    std::unique_ptr<Connection> asClerk() { return db_->openAsClerk(); }
    QJsonObject json(const QVariant& text)
    {
        return QJsonDocument::fromJson(text.toString().toUtf8()).object();
    }

private slots:
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(kToday);
        sheet_ = db_->addSheet(1);
    }
    void cleanup() { db_.reset(); }

    void aDirectUpdateIsKeptWithItsLogin()
    {
        auto con = asClerk();
        con->execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?",
                     {Parameter{sheet_, FieldType::Integer}});
        const QList<QVariantList> rows = db_->file().rows(
            "SELECT id_mark_mag, old_values, new_values, db_login, host, changed_at "
            "FROM mark_mag_history");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toInt(), sheet_);
        QVERIFY(json(rows[0][1])["id_estimation"].isNull());
        QCOMPARE(json(rows[0][2])["id_estimation"].toInt(), 4);
        QCOMPARE(json(rows[0][2])["id_student"], json(rows[0][1])["id_student"]);
        QCOMPARE(rows[0][3].toString(), DeskDatabase::clerkDatabaseLogin());
        QVERIFY(!rows[0][5].isNull());
        QCOMPARE(db_->file().scalar(kUnaudited).toInt(), 1);
    }

    // The history is the engine's: no login may change or delete it, nor write it directly.
    void theHistoryIsOutOfEveryLoginsReach_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("delete") << "DELETE FROM mark_mag_history";
        QTest::newRow("update") << "UPDATE mark_mag_history SET db_login = 'x'";
        QTest::newRow("insert") << "INSERT INTO mark_mag_history (id_mark_mag, db_login, "
                                   "changed_at, db_transaction) VALUES (1, 'x', 'y', 'z')";
        QTest::newRow("drop the session's trigger") << "DROP TRIGGER temp.zem_mark_mag_history";
        QTest::newRow("change the audit row's login") << "UPDATE ZEM_LOG SET db_login = 'x'";
    }
    void theHistoryIsOutOfEveryLoginsReach()
    {
        QFETCH(QString, sql);
        auto con = asClerk();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, con->execute(sql));
        con->execute("UPDATE mark_mag SET p35 = 'x' WHERE id_mark_mag = ?",
                     {Parameter{sheet_, FieldType::Integer}});
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM mark_mag_history").toInt(), 1);
    }

    // What the client sends for the login and transaction of an audit row is replaced by the
    // engine's.
    void anAuditRowNamesTheLoginThatWroteIt()
    {
        auto con = asClerk();
        con->execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp, db_login, "
                     "db_transaction) VALUES ('mark_mag', ?, 'd', 'someone else', 'c', "
                     "'someone else', 'forged')",
                     {Parameter{sheet_, FieldType::Integer}});
        const QList<QVariantList> rows =
            db_->file().rows("SELECT db_login, db_transaction FROM ZEM_LOG");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toString(), DeskDatabase::clerkDatabaseLogin());
        QVERIFY(rows[0][1].toString() != "forged");
    }

    // The desk's save: its history row and its audit rows are of one transaction, so the
    // change counts as audited; a later direct update does not.
    void aSaveOfTheDeskIsAuditedADirectUpdateIsNot()
    {
        TDM_PR dm;
        db_->signIn(dm);
        StartHistory(
            dm, [] { return QStringLiteral("clerk"); }, QStringLiteral("DEAN-PC"));
        StoredProcedure& grade = dm.ADO_SP_Sort;
        grade.parameter("@id_mark_mag").value = sheet_;
        grade.open();
        grade.edit();
        grade.field("id_estimation").setAsInteger(2);
        grade.field("p35").setAsString(QString::number(sheet_));
        QCOMPARE(SaveGradeRecord(grade), GradeRecordSave::Saved);
        StopHistory();
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 2);
        QCOMPARE(db_->file().scalar("SELECT count(DISTINCT db_transaction) FROM ZEM_LOG").toInt(),
                 1);
        QCOMPARE(db_->file().scalar(kUnaudited).toInt(), 0);

        dm.ADOCon.execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?",
                          {Parameter{sheet_, FieldType::Integer}});
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM mark_mag_history").toInt(), 2);
        QCOMPARE(db_->file().scalar(kUnaudited).toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestServerHistory)
#include "tst_serverhistory.moc"
