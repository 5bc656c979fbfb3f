// The embedded engine's statements: each prepared once per connection and kept, and a kept
// statement bound afresh on every run.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteEngine.h"
#include "data/sqlite/SqliteProcedures.h"

#include <QtTest>
#include <memory>

namespace {

// Exercises the embedded engine through Connection, Query and Result on a small database file,
// mostly asking how many statements the engine has prepared. A reuse test reads that count, runs
// some SQL, and compares a second reading with the first. init() rebuilds file and connection
// before every test function and data row, so a test may add rows or tables freely. The file
// handle works beside the connection under test: it sets up data and checks what was really
// stored. The three sheets differ in their note: a text, NULL and an empty text.
const QStringList kSchema = {
    "CREATE TABLE sheet (giv INTEGER PRIMARY KEY, giv_date DATE, note VARCHAR(30))",
    "INSERT INTO sheet VALUES (1, '2026-03-02', 'первый'), (2, '2026-03-03', NULL), "
    "(3, '2026-03-04', '')",
};

// Tests compare two readings of this count, so they do not depend on what opening the connection
// prepares by itself. The cast to a reference throws std::bad_cast if the connection runs on
// another engine, so a wrong engine cannot pass as a count.
int prepared(const Connection& con)
{
    return dynamic_cast<const SqliteEngine&>(con.engine()).preparedStatements();
}

// Keeps three outcomes apart: a NULL note gives "NULL", an empty one "", and a missing sheet
// "none". The SQL text is constant and the Result ends on return, so calls in a row can share one
// kept statement.
QString noteOf(Connection& con, qint64 sheet)
{
    Result r = con.run("SELECT note FROM sheet WHERE giv = ?", {Parameter::integer(sheet)});
    return r.next() ? (r.isNull(0) ? QString("NULL") : r.value(0).toString()) : QString("none");
}

} // namespace

class TestSqliteEngine : public QObject {
    Q_OBJECT

private:
    // Declared before con_, so on destruction the connection goes first and its file after it.
    std::unique_ptr<SqliteFile> db_;
    std::unique_ptr<Connection> con_;

private slots:
    // GET_USER counts a login's attempts under the file's write lock, which holds every
    // workstation's writes meanwhile: the count must read the index, not the years of
    // attempts behind it, on the schema that zem-admin makes.
    void theSignInCountReadsItsIndexes()
    {
        SqliteFile schema(QStringList{});
        schema.runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        // The plan is asked for the text signInCountStatement() returns, not for a copy, so a
        // change to that statement is checked here too.
        const QList<QVariantList> plan =
            schema.rows("EXPLAIN QUERY PLAN " + signInCountStatement());
        QStringList details;
        // EXPLAIN QUERY PLAN gives id, parent, an unused column and detail; the wording is in
        // column 3.
        for (const QVariantList& row : plan)
            details << row.value(3).toString();
        const QString shown = details.join(" | ");
        // Exactly the outer search, the subquery and its search. A further step, such as a sort,
        // fails here, and the indexing below needs the three entries.
        QCOMPARE(details.size(), 3);
        // The window's wrong attempts, and the login's unlocks: ranges of the index.
        QVERIFY2(details[0].startsWith("SEARCH ZEM_SIGNIN USING COVERING INDEX "
                                       "ix_zem_signin_outcome (login=? AND outcome=? AND "
                                       "signed_at>?)"),
                 qPrintable(shown));
        QVERIFY2(details[1].startsWith("SCALAR SUBQUERY"), qPrintable(shown));
        QVERIFY2(details[2].startsWith("SEARCH ZEM_SIGNIN USING COVERING INDEX "
                                       "ix_zem_signin_outcome (login=? AND outcome=?)"),
                 qPrintable(shown));
    }

    void init()
    {
        db_ = std::make_unique<SqliteFile>(kSchema);
        con_ = std::make_unique<Connection>();
        con_->setFileFolder(db_->folder());
        con_->setConnectionString(db_->connectionString());
        con_->open();
    }

    // What a date column holds reads as the date-time the text names, whichever form it has;
    // a text that names none fails the read with the clerk's message.
    void datesReadAsTheirTextNamesThem_data()
    {
        // An invalid QDateTime in the second column marks a text that must be refused.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QDateTime>("read");
        const QDate day(2026, 3, 2);
        QTest::newRow("date") << "2026-03-02" << day.startOfDay();
        QTest::newRow("minutes") << "2026-03-02 14:05" << QDateTime(day, QTime(14, 5));
        QTest::newRow("seconds") << "2026-03-02 14:05:09" << QDateTime(day, QTime(14, 5, 9));
        QTest::newRow("milliseconds")
            << "2026-03-02 14:05:09.120" << QDateTime(day, QTime(14, 5, 9, 120));
        QTest::newRow("T between") << "2026-03-02T14:05:09" << QDateTime(day, QTime(14, 5, 9));
        QTest::newRow("blanks around") << " 2026-03-02 " << day.startOfDay();
        QTest::newRow("day first") << "02.03.2026" << day.startOfDay();
        QTest::newRow("leap day") << "2024-02-29" << QDate(2024, 2, 29).startOfDay();
        QTest::newRow("no such day") << "2026-02-30" << QDateTime();
        QTest::newRow("no such hour") << "2026-03-02 24:00:00" << QDateTime();
        QTest::newRow("letters for digits") << "2026-0a-02" << QDateTime();
        // As long as a proper date, but a number parser that accepts a sign would read "+026" as
        // the year 26.
        QTest::newRow("sign in the year") << "+026-03-02" << QDateTime();
        QTest::newRow("trailing junk") << "2026-03-02 14:05:0x" << QDateTime();
    }
    void datesReadAsTheirTextNamesThem()
    {
        QFETCH(QString, stored);
        QFETCH(QDateTime, read);
        // A DATETIME column has numeric affinity in SQLite, which leaves a text that is no number
        // as it is, so the reader meets these texts letter for letter.
        db_->run({"CREATE TABLE stamp (id INTEGER PRIMARY KEY, at DATETIME)",
                  QString("INSERT INTO stamp VALUES (1, '%1')").arg(stored)});
        Query stamps(*con_, "stamps");
        stamps.setSql("SELECT at FROM stamp");
        // The bad text must fail open() itself, before a field is asked for.
        if (!read.isValid()) {
            QVERIFY_THROWS_EXCEPTION(DatabaseError, stamps.open());
            return;
        }
        stamps.open();
        QCOMPARE(stamps.field("at").value().toDateTime(), read);
    }

    void aStatementRunAgainIsNotPreparedAgain()
    {
        const int before = prepared(*con_);
        // Each run binds its own value; a kept statement forgets the last run's.
        QCOMPARE(noteOf(*con_, 1), QString("первый"));
        QCOMPARE(noteOf(*con_, 2), QString("NULL"));
        QCOMPARE(noteOf(*con_, 3), QString(""));
        QCOMPARE(noteOf(*con_, 4), QString("none"));
        // Four runs of one text, with sheets 1 to 4, add one prepared statement in all.
        QCOMPARE(prepared(*con_), before + 1);
    }

    void aDatasetOpenedAgainReusesItsStatement()
    {
        Query sheets(*con_, "sheets");
        sheets.setSql("SELECT * FROM sheet ORDER BY giv");
        sheets.open();
        // Read after the first opening, so whatever that one prepared is left out and the three
        // reopenings must add nothing.
        const int afterFirst = prepared(*con_);
        for (int i = 0; i < 3; ++i) {
            sheets.close();
            sheets.open();
            QCOMPARE(sheets.recordCount(), 3);
            QCOMPARE(sheets.field("note").asString(), QString("первый"));
        }
        QCOMPARE(prepared(*con_), afterFirst);
    }

    // Two readers of one text overlap. The outer reads sheet 1, the inner starts at 3 and ends,
    // and the outer must go on to 2; had they shared a statement, binding 3 would have moved the
    // outer's place.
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
        // Dropping the outer result frees its statement. Of the two runs that follow only noteOf's
        // text is new, hence kept + 1.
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
        // The same text that has just failed on the duplicate key must run again with new values.
        // The three sheets of the schema, 4 and 5 make the five rows counted next.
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
        // Counted after reopening, because the kept statements went with the old connection; a
        // text it had already run must now add one.
        const int fresh = prepared(*con_);
        noteOf(*con_, 1);
        QCOMPARE(prepared(*con_), fresh + 1);
    }

    // The PostgreSQL client, with the TLS, LDAP and Kerberos libraries it brings, stays out of
    // a process that works on the embedded engine alone.
    void theEmbeddedEngineLoadsNoPostgresClient()
    {
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (!maps.open(QIODevice::ReadOnly))
            QSKIP("the system does not list a process's mappings");
        // The kernel writes the mappings when they are read, not when the file is opened, so the
        // list read below shows the process after this query.
        noteOf(*con_, 1);
        QVERIFY(!maps.readAll().contains("libpq.so"));
    }

    // SQLite itself reads an unbound parameter as NULL, so without the engine's own check too few
    // values would give a wrong answer instead of an error.
    void aParameterCountThatDoesNotMatchIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(DatabaseError, con_->run("SELECT ? + ?", {Parameter::integer(1)}));
        QVERIFY_THROWS_EXCEPTION(
            DatabaseError, con_->run("SELECT ?", {Parameter::integer(1), Parameter::integer(2)}));
    }
};

QTEST_GUILESS_MAIN(TestSqliteEngine)
#include "tst_sqliteengine.moc"
