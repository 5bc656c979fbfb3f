// zem-admin history: a grade record's story as the desk told it and as the engine saw it, and
// the changes that no audit row describes; zem-admin signins: the sign-in attempts.
#include "DeskDatabase.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"

#include <QTest>
#include <memory>

class TestHistoryAdmin : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    int sheet_ = 0;

    std::unique_ptr<Connection> asClerk() { return db_->openAsClerk(); }
    QStringList lines(const QStringList& arguments)
    {
        const ZemAdminRun run = zemAdmin(arguments);
        [&] { QVERIFY2(run.exitCode == 0, qPrintable(run.err)); }();
        return run.out.split('\n', Qt::SkipEmptyParts);
    }

private slots:
    // The clerk's database login changes the mark directly, then saves the sheet's number
    // with its audit row as the desk does: one change is audited, the other is not.
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 20));
        sheet_ = db_->addSheet(1);
        auto con = asClerk();
        const Parameter sheet{sheet_, FieldType::Integer};
        con->execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?", {sheet});
        con->transaction([&] {
            con->execute("UPDATE mark_mag SET p35 = '77' WHERE id_mark_mag = ?", {sheet});
            con->execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp) VALUES "
                         "('mark_mag', ?, 'Поле \"p35\" изменило значение \"NULL\" на \"77\".', "
                         "'clerk', 'DEAN-PC\\10.0.0.5')",
                         {sheet});
        });
    }
    void cleanup() { db_.reset(); }

    void theStoryShowsBothSides()
    {
        const QStringList story = lines({"history", db_->file().path(), QString::number(sheet_)});
        QCOMPARE(story.size(), 3);
        QVERIFY2(story[0].contains("\tserver\t" + DeskDatabase::clerkDatabaseLogin() + "@") &&
                     story[0].contains("id_estimation: NULL -> 4"),
                 qPrintable(story[0]));
        QVERIFY2(story[1].contains("\tserver\t") && story[1].contains("p35: NULL -> 77"),
                 qPrintable(story[1]));
        QVERIFY2(story[2].contains("\tdesk\tclerk@DEAN-PC\\10.0.0.5 (" +
                                   DeskDatabase::clerkDatabaseLogin() + ")\t") &&
                     story[2].endsWith("на \"77\"."),
                 qPrintable(story[2]));
    }

    void onlyTheChangeNoAuditRowDescribesIsUnaudited()
    {
        const QStringList changes = lines({"history", db_->file().path(), "--unaudited"});
        QCOMPARE(changes.size(), 1);
        QVERIFY2(changes[0].contains(QString("\t%1\t").arg(sheet_)) &&
                     changes[0].endsWith("id_estimation: NULL -> 4"),
                 qPrintable(changes[0]));
        QCOMPARE(lines({"history", db_->file().path(), "--unaudited", "--since", "2999-01-01"}),
                 QStringList{});
    }

    void signInsAreListedOldestFirst()
    {
        db_->file().run({"INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, computer, "
                         "program) VALUES ('clerk', '2026-12-20 09:01:00', 'accepted', "
                         "'10.0.0.5', 'DEAN-PC', 'ZEM 19'), ('other', '2026-12-20 09:00:00', "
                         "'wrong', '10.0.0.6', 'PC-2', 'ZEM 19')"});
        QCOMPARE(lines({"signins", db_->file().path()}),
                 (QStringList{"2026-12-20 09:00:00\tother\twrong\t10.0.0.6\tPC-2\tZEM 19",
                              "2026-12-20 09:01:00\tclerk\taccepted\t10.0.0.5\tDEAN-PC\tZEM 19"}));
        QCOMPARE(lines({"signins", db_->file().path(), "--login", "clerk", "--since", "2026-12-20"})
                     .size(),
                 1);
    }

    void wrongArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no sheet") << QStringList{"history", "DB"};
        QTest::newRow("a sheet that is no number") << QStringList{"history", "DB", "1x"};
        QTest::newRow("a date that is none")
            << QStringList{"history", "DB", "--unaudited", "--since", "20.12.2026"};
        QTest::newRow("--since alone")
            << QStringList{"history", "DB", "5", "--since", "2026-12-20"};
    }
    void wrongArguments()
    {
        QFETCH(QStringList, arguments);
        arguments.replace(1, db_->file().path());
        const ZemAdminRun run = zemAdmin(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("usage: zem-admin history"), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(TestHistoryAdmin)
#include "tst_historyadmin.moc"
