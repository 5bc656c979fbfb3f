// The T-SQL that the client sends, as the test server hands it to the embedded engine: the
// translated forms change, and what lies inside literals and quoted names stays as it is.
#include "TsqlTranslation.h"

#include <QtTest>

// Needed to carry the kind through the data tables below, since addColumn and QFETCH go through
// QVariant.
Q_DECLARE_METATYPE(tsql::Statement::Kind)

class TestTsqlTranslation : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the T-SQL, the text expected for the engine and the parameter names in the
    // order of the question marks.
    void statementsAreTranslated_data()
    {
        QTest::addColumn<QString>("tsql");
        QTest::addColumn<QString>("sqlite");
        QTest::addColumn<QStringList>("parameters");
        QTest::newRow("day difference")
            << "select DATEDIFF(day, @P1, @P2) as diffdate"
            << "select zem_datediff_day(?, ?) as diffdate" << QStringList{"@P1", "@P2"};
        // The engine binds by position, so the list has one name per question mark, repeats
        // included. Here the value of @P2 is bound first and third, that of @P1 second.
        QTest::newRow("a parameter used twice, out of order")
            << "select * from t where a = @P2 or b = @P1 or c = @P2"
            << "select * from t where a = ? or b = ? or c = ?" << QStringList{"@P2", "@P1", "@P2"};
        // Only the function is replaced; the CAST around it is understood by both dialects and
        // stays.
        QTest::newRow("the new row's identity")
            << "SELECT CAST(SCOPE_IDENTITY() AS int)"
            << "SELECT CAST(last_insert_rowid() AS int)" << QStringList{};
        // Two changes in one statement: the schema prefix dbo. is dropped and so is the N before
        // the literal, while the Cyrillic text itself is kept.
        QTest::newRow("Unicode literals and the schema")
            << "INSERT INTO dbo.ZEM_LOG (descr) VALUES (N'Поле')"
            << "INSERT INTO ZEM_LOG (descr) VALUES ('Поле')" << QStringList{};
        // Holds every form the other rows translate, this time as text. The doubled quotes belong
        // to the literal; a scanner that took one for its end would go on to translate what
        // follows.
        QTest::newRow("inside a literal nothing changes")
            << "select 'DATEDIFF(day, @P1, x) dbo.t N''a''' as t"
            << "select 'DATEDIFF(day, @P1, x) dbo.t N''a''' as t" << QStringList{};
        // Without regard to the brackets, @b would be taken for a parameter and the name would be
        // broken.
        QTest::newRow("a quoted name with an at sign")
            << "select [a@b] from [group]"
            << "select [a@b] from [group]" << QStringList{};
        QTest::newRow("a server variable is no parameter") << "select @@TRANCOUNT"
                                                           << "select @@TRANCOUNT" << QStringList{};
        QTest::newRow("a transaction") << "BEGIN TRAN"
                                       << "BEGIN" << QStringList{};
        // The limit moves from the head of the statement to its end: TOP (65) becomes LIMIT 65.
        // The TOP inside the literal stays where it is.
        QTest::newRow("the first rows of a result")
            << "SELECT TOP (65) * FROM (select * from t where a = 'TOP (1)') AS zem_first"
            << "SELECT * FROM (select * from t where a = 'TOP (1)') AS zem_first LIMIT 65"
            << QStringList{};
    }
    void statementsAreTranslated()
    {
        QFETCH(QString, tsql);
        QFETCH(QString, sqlite);
        QFETCH(QStringList, parameters);
        const tsql::Statement s = tsql::translate(tsql);
        // The start of a transaction counts as a query too, since it is handed on to the engine as
        // text.
        QCOMPARE(s.kind, tsql::Statement::Kind::Query);
        QCOMPARE(s.sql, sqlite);
        QCOMPARE(s.parameters, parameters);
    }

    void settingsAreToldFromStatements_data()
    {
        QTest::addColumn<QString>("tsql");
        QTest::addColumn<tsql::Statement::Kind>("kind");
        QTest::addColumn<QString>("setting");
        QTest::newRow("date order")
            << "SET DATEFORMAT dmy" << tsql::Statement::Kind::SetDateFormat << "dmy";
        // Keywords are recognised in either case, and the value comes back in lower case: ON is
        // reported as on.
        QTest::newRow("row counts")
            << "set nocount ON" << tsql::Statement::Kind::SetNoCount << "on";
        QTest::newRow("another option")
            << "SET QUOTED_IDENTIFIER ON" << tsql::Statement::Kind::SetOther << "on";
        // An assignment to a variable begins with SET as well but is no setting, so it remains a
        // query with the setting empty.
        QTest::newRow("a variable") << "SET @x = 1" << tsql::Statement::Kind::Query << "";
    }
    void settingsAreToldFromStatements()
    {
        QFETCH(QString, tsql);
        QFETCH(tsql::Statement::Kind, kind);
        QFETCH(QString, setting);
        const tsql::Statement s = tsql::translate(tsql);
        QCOMPARE(s.kind, kind);
        QCOMPARE(s.setting, setting);
    }

    // What the test server runs itself rather than hands to the embedded engine.
    void proceduresAndThrowsAreToldFromQueries_data()
    {
        QTest::addColumn<QString>("tsql");
        QTest::addColumn<tsql::Statement::Kind>("kind");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("parameters");
        QTest::addColumn<QString>("setting");
        // For a call, sql holds only the procedure's name, just as it was written: the brackets
        // stay here, and so does the prefix dbo. in a row below, unlike in a query.
        QTest::newRow("a procedure with its arguments")
            << "EXEC [GET_MARK_MAG] @P1" << tsql::Statement::Kind::Execute << "[GET_MARK_MAG]"
            << QStringList{"@P1"} << "";
        // As an administrator's script or a client of its own writes the call.
        QTest::newRow("a procedure with literal arguments")
            << "EXEC GET_USER N'clerk', 'A0', NULL, 4, @P1" << tsql::Statement::Kind::Execute
            << "GET_USER" << QStringList{"", "", "", "", "@P1"} << "";
        QTest::newRow("a procedure without arguments")
            << "execute dbo.p" << tsql::Statement::Kind::Execute << "dbo.p" << QStringList{} << "";
        // The semicolon lies inside the message and the doubled quotes become single ones. The
        // message is returned in setting, while the number and the state have fields of their own.
        QTest::newRow("a throw when no row changed")
            << "IF @@ROWCOUNT = 0 THROW 50117, N'Запись не найдена; её ''нет''', 3"
            << tsql::Statement::Kind::ThrowIfNoRows << "" << QStringList{}
            << "Запись не найдена; её 'нет'";
        // Has a kind of its own, where QUOTED_IDENTIFIER above is merely another option.
        QTest::newRow("the transaction's abort at an error")
            << "SET XACT_ABORT ON" << tsql::Statement::Kind::SetXactAbort << "" << QStringList{}
            << "on";
    }
    void proceduresAndThrowsAreToldFromQueries()
    {
        QFETCH(QString, tsql);
        QFETCH(tsql::Statement::Kind, kind);
        QFETCH(QString, sql);
        QFETCH(QStringList, parameters);
        QFETCH(QString, setting);
        const tsql::Statement s = tsql::translate(tsql);
        QCOMPARE(s.kind, kind);
        QCOMPARE(s.sql, sql);
        QCOMPARE(s.parameters, parameters);
        QCOMPARE(s.setting, setting);
        // Literals and parameters run side by side, one entry per argument. The first argument is
        // 'clerk' with an empty name, the fifth is a null with the name @P1. The third is null in
        // literals and empty in parameters, and that is how a written NULL differs from a
        // parameter.
        if (QTest::currentDataTag() == QLatin1String("a procedure with literal arguments"))
            QCOMPARE(s.literals, (QVariantList{"clerk", "A0", QVariant(), qint64(4), QVariant()}));
        if (kind == tsql::Statement::Kind::ThrowIfNoRows) {
            QCOMPARE(s.error, 50117);
            QCOMPARE(s.errorState, 3);
        }
    }

    void aBatchIsSplitAtSemicolonsOutsideLiterals()
    {
        // The semicolons in 'a;b' and in the comment do not split. The comment stays with the
        // statement after it, blanks around the pieces are cut off, and the empty pieces from the
        // closing ";;" are left out.
        QCOMPARE(
            tsql::split("SET NOCOUNT ON; INSERT INTO t VALUES ('a;b'); -- c;d\nSELECT 1;;"),
            (QStringList{"SET NOCOUNT ON", "INSERT INTO t VALUES ('a;b')", "-- c;d\nSELECT 1"}));
    }

    void theDeclarationNamesTheParametersInOrder()
    {
        // Only the names are kept. The types go, with or without a length in brackets, and a space
        // after the comma makes no difference.
        QCOMPARE(tsql::declaredParameters("@P1 int,@P2 nvarchar(4000), @id_mark_mag datetime2"),
                 (QStringList{"@P1", "@P2", "@id_mark_mag"}));
    }
};

// Translation works on strings alone, so the test runs without an application object.
QTEST_APPLESS_MAIN(TestTsqlTranslation)
#include "tst_tsqltranslation.moc"
