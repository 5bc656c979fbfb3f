// The embedded engine's statements: each prepared once per connection and kept, and a kept
// statement bound afresh on every run.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/SqliteEngine.h"

#include <QtTest>
#include <memory>

namespace {

const QStringList kSchema = {
    "CREATE TABLE sheet (giv INTEGER PRIMARY KEY, giv_date DATE, note VARCHAR(30))",
    "INSERT INTO sheet VALUES (1, '2026-03-02', 'первый'), (2, '2026-03-03', NULL), "
    "(3, '2026-03-04', '')",
};

int prepared(const Connection& con)
{
    return dynamic_cast<const SqliteEngine&>(con.engine()).preparedStatements();
}

QString noteOf(Connection& con, qint64 sheet)
{
    Result r = con.run("SELECT note FROM sheet WHERE giv = ?", {Parameter::integer(sheet)});
    return r.next() ? (r.isNull(0) ? QString("NULL") : r.value(0).toString()) : QString("none");
}

} // namespace

class TestSqliteEngine : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;
    std::unique_ptr<Connection> con_;

private slots:
    void init()
    {
        db_ = std::make_unique<SqliteFile>(kSchema);
        con_ = std::make_unique<Connection>();
        con_->setFileFolder(db_->folder());
        con_->setConnectionString(db_->connectionString());
        con_->open();
    }

    void aStatementRunAgainIsNotPreparedAgain()
    {
        const int before = prepared(*con_);
        // Each run binds its own value; a kept statement forgets the last run's.
        QCOMPARE(noteOf(*con_, 1), QString("первый"));
        QCOMPARE(noteOf(*con_, 2), QString("NULL"));
        QCOMPARE(noteOf(*con_, 3), QString(""));
        QCOMPARE(noteOf(*con_, 4), QString("none"));
        QCOMPARE(prepared(*con_), before + 1);
    }

    void aDatasetOpenedAgainReusesItsStatement()
    {
        Query sheets(*con_, "sheets");
        sheets.setSql("SELECT * FROM sheet ORDER BY giv");
        sheets.open();
        const int afterFirst = prepared(*con_);
        for (int i = 0; i < 3; ++i) {
            sheets.close();
            sheets.open();
            QCOMPARE(sheets.recordCount(), 3);
            QCOMPARE(sheets.field("note").asString(), QString("первый"));
        }
        QCOMPARE(prepared(*con_), afterFirst);
    }

    void aStatementStillBeingReadIsNotTakenByTheNextRun()
    {
        const QString sql = "SELECT giv FROM sheet WHERE giv >= ? ORDER BY giv";
        Result outer = con_->run(sql, {Parameter::integer(1)});
        QVERIFY(outer.next());
        {
            Result inner = con_->run(sql, {Parameter::integer(3)});
            QVERIFY(inner.next());
            QCOMPARE(inner.value(0).toLongLong(), 3);
            QVERIFY(!inner.next());
        }
        QVERIFY(outer.next());
        QCOMPARE(outer.value(0).toLongLong(), 2);
        // Both statements are kept: a third run prepares nothing.
        const int kept = prepared(*con_);
        outer = Result();
        QCOMPARE(noteOf(*con_, 2), QString("NULL"));
        con_->run(sql, {Parameter::integer(1)});
        QCOMPARE(prepared(*con_), kept + 1);
    }

    void aFailedRunLeavesTheStatementUsable()
    {
        const QString insert = "INSERT INTO sheet (giv, giv_date) VALUES (?, ?)";
        const Parameter day{QDate(2026, 3, 5), FieldType::Date};
        con_->execute(insert, {Parameter::integer(4), day});
        try {
            con_->execute(insert, {Parameter::integer(4), day});
            QFAIL("the second sheet 4 went in");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
        }
        QCOMPARE(con_->execute(insert, {Parameter::integer(5), day}), 1);
        QCOMPARE(db_->scalar("SELECT count(*) FROM sheet").toInt(), 5);
        QCOMPARE(db_->scalar("SELECT giv_date FROM sheet WHERE giv = 5").toString(),
                 QString("2026-03-05"));
    }

    void aNewConnectionPreparesAnew()
    {
        noteOf(*con_, 1);
        con_->close();
        con_->open();
        const int fresh = prepared(*con_);
        noteOf(*con_, 1);
        QCOMPARE(prepared(*con_), fresh + 1);
    }

    void aParameterCountThatDoesNotMatchIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(DatabaseError, con_->run("SELECT ? + ?", {Parameter::integer(1)}));
        QVERIFY_THROWS_EXCEPTION(
            DatabaseError, con_->run("SELECT ?", {Parameter::integer(1), Parameter::integer(2)}));
    }
};

QTEST_GUILESS_MAIN(TestSqliteEngine)
#include "tst_sqliteengine.moc"
