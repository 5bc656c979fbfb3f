// zem-admin history: a grade record's story as the desk told it and as the engine saw it, and
// the changes that no audit sentence describes beside the sentences that describe no change;
// zem-admin signins: the sign-in attempts. Every stored text is printed so that it cannot
// start a line.
#include "DeskDatabase.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "desk/GradeRecordSave.h"
#include "history/AuditLog.h"

#include <QSysInfo>
#include <QTest>
#include <memory>
#include <tuple>

namespace {

const QString kTypo = "Исправлена опечатка";

QString sentence(const QString& field, const QString& before, const QString& after)
{
    return QString("Поле \"%1\" изменило значение \"%2\" на \"%3\".").arg(field, before, after);
}

// The lines without their first column, the time, which is the engine's clock.
QStringList withoutTimes(const QStringList& lines)
{
    QStringList rest;
    for (const QString& line : lines)
        rest << line.section('\t', 1);
    return rest;
}

} // namespace

class TestHistoryAdmin : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    int sheet_ = 0;

    std::unique_ptr<Connection> asClerk() { return db_->openAsClerk(); }
    Parameter sheet() const { return {sheet_, FieldType::Integer}; }
    QStringList lines(const QStringList& arguments)
    {
        const ZemAdminRun run = zemAdmin(arguments);
        [&] { QVERIFY2(run.exitCode == 0, qPrintable(run.err)); }();
        return run.out.split('\n', Qt::SkipEmptyParts);
    }
    QStringList unaudited() { return lines({"history", db_->file().path(), "--unaudited"}); }
    // The line of the direct update that init makes.
    QString directUpdate() const
    {
        return QString("%1\tserver\t%2@%3")
            .arg(sheet_)
            .arg(DeskDatabase::clerkDatabaseLogin(), QSysInfo::machineHostName());
    }

private slots:
    // The clerk's database login changes the mark directly, then saves the sheet's number
    // with its audit row as the desk does: one change is audited, the other is not.
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 20));
        sheet_ = db_->addSheet(1);
        auto con = asClerk();
        con->execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?", {sheet()});
        con->transaction([&] {
            con->execute("UPDATE mark_mag SET p35 = '77' WHERE id_mark_mag = ?", {sheet()});
            con->execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp) VALUES "
                         "('mark_mag', ?, 'Поле \"p35\" изменило значение \"NULL\" на \"77\".', "
                         "'clerk', 'DEAN-PC\\10.0.0.5')",
                         {sheet()});
        });
    }
    void cleanup() { db_.reset(); }

    // The backslash of the computer's name is printed doubled, as every stored backslash.
    void theStoryShowsBothSides()
    {
        const QStringList story = lines({"history", db_->file().path(), QString::number(sheet_)});
        QCOMPARE(story.size(), 3);
        QVERIFY2(story[0].contains("\tserver\t" + DeskDatabase::clerkDatabaseLogin() + "@") &&
                     story[0].contains("\tid_estimation: NULL -> 4 (неудовлетворительно)"),
                 qPrintable(story[0]));
        QVERIFY2(story[1].contains("\tserver\t") && story[1].contains("p35: NULL -> 77"),
                 qPrintable(story[1]));
        QVERIFY2(story[2].contains("\tdesk\tclerk@DEAN-PC\\\\10.0.0.5 (" +
                                   DeskDatabase::clerkDatabaseLogin() + ")\t") &&
                     story[2].endsWith("на \"77\"."),
                 qPrintable(story[2]));
    }

    // The teacher and the form are named beside their ids, as the mark is; a value without
    // a name stays as it is.
    void theStoryNamesTheIds()
    {
        db_->file().run({QString("INSERT INTO mark_mag_history (id_mark_mag, old_values, "
                                 "new_values, db_login, host, changed_at, db_transaction) VALUES "
                                 "(%1, '{\"id_teacher\":2,\"id_f_est\":1,\"dop\":null}', "
                                 "'{\"id_teacher\":3,\"id_f_est\":2,\"dop\":4.5}', 'zem_u1', "
                                 "'PC', '2999-01-01 00:00:00', 'later')")
                             .arg(sheet_)});
        const QStringList story = lines({"history", db_->file().path(), QString::number(sheet_)});
        QCOMPARE(story.size(), 4);
        QCOMPARE(story[3], "2999-01-01 00:00:00\tserver\tzem_u1@PC\tdop: NULL -> 4.5; id_f_est: 1 "
                           "(Ведомость) -> 2 (Экзаменационный лист); id_teacher: 2 (Андреев П. "
                           "К.) -> 3 (Белов И. С.)");
    }

    void onlyTheChangeNoAuditRowDescribesIsUnaudited()
    {
        QCOMPARE(withoutTimes(unaudited()),
                 QStringList{directUpdate() + "\tid_estimation: NULL -> 4 (неудовлетворительно)"});
    }

    // The desk's own save of a mark, a sheet's number and its date (kept to the second,
    // described as the day) is described field by field.
    void theDesksOwnSaveIsDescribed()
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
        grade.field("p35").setAsString("1077");
        grade.field("p36").setAsDateTime(QDateTime(QDate(2026, 12, 20), QTime(10, 15, 30)));
        QCOMPARE(SaveGradeRecord(grade), GradeRecordSave::Saved);
        StopHistory();
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 4);

        QCOMPARE(withoutTimes(unaudited()),
                 QStringList{directUpdate() + "\tid_estimation: NULL -> 4 (неудовлетворительно)"});
    }

    // What a clerk's own login writes beside a direct update, in the same transaction.
    void sentencesBesideADirectUpdate_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<bool>("describes");

        QTest::newRow("made up") << kTypo << false;
        QTest::newRow("a value the server did not see")
            << sentence("id_estimation", "4", "3") << false;
        QTest::newRow("an old value the server did not see")
            << sentence("id_estimation", "NULL", "2") << false;
        QTest::newRow("another field") << sentence("id_teacher", "4", "2") << false;
        QTest::newRow("the change as it was") << sentence("id_estimation", "4", "2") << true;
    }
    void sentencesBesideADirectUpdate()
    {
        QFETCH(QString, written);
        QFETCH(bool, describes);

        auto con = asClerk();
        con->transaction([&] {
            con->execute("UPDATE mark_mag SET id_estimation = 2 WHERE id_mark_mag = ?", {sheet()});
            con->execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp) VALUES "
                         "('mark_mag', ?, ?, 'ivanova', 'DEAN-PC')",
                         {sheet(), Parameter::text(written)});
        });
        QStringList expected{directUpdate() + "\tid_estimation: NULL -> 4 (неудовлетворительно)"};
        if (!describes)
            expected << directUpdate() + "\tid_estimation: 4 (неудовлетворительно) -> 2 (хорошо)"
                     << QString("%1\tdesk\tivanova@DEAN-PC (%2)\t%3")
                            .arg(sheet_)
                            .arg(DeskDatabase::clerkDatabaseLogin(), written);
        QCOMPARE(withoutTimes(unaudited()), expected);
    }

    // A transaction that began before the day given and ended on it: its rows before the day
    // are not listed, but still describe and are described.
    void sinceListsFromTheDayAndMatchesAcrossIt()
    {
        db_->file().run(
            {QString("INSERT INTO mark_mag_history (id_mark_mag, old_values, new_values, "
                     "db_login, host, changed_at, db_transaction) VALUES "
                     "(%1, '{\"dop\":null}', '{\"dop\":4.5}', 'zem_u1', 'PC', "
                     "'2998-12-31 23:59:59', 'late'), "
                     "(%1, '{\"dop\":4.5}', '{\"dop\":5}', 'zem_u1', 'PC', "
                     "'2999-01-01 00:00:02', 'later')")
                 .arg(sheet_),
             QString("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp, log_time, "
                     "db_login, db_transaction) VALUES ('mark_mag', %1, '%2', 'clerk', 'PC', "
                     "'2999-01-01 00:00:01', 'zem_u1', 'late')")
                 .arg(sheet_)
                 .arg(sentence("dop", "NULL", "4.5"))});
        QCOMPARE(
            lines({"history", db_->file().path(), "--unaudited", "--since", "2999-01-01"}),
            QStringList{
                QString("2999-01-01 00:00:02\t%1\tserver\tzem_u1@PC\tdop: 4.5 -> 5").arg(sheet_)});
        QCOMPARE(lines({"history", db_->file().path(), "--unaudited", "--since", "2999-01-02"}),
                 QStringList{});
    }

    // Whatever a client stored, each line keeps its columns: the character is printed as its
    // escape, never as itself, in every column that shows a stored text.
    void storedTextsCannotStartALine_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<QString>("printed");

        QTest::newRow("newline") << "\n"
                                 << "\\n";
        QTest::newRow("tab") << "\t"
                             << "\\t";
        QTest::newRow("carriage return") << "\r"
                                         << "\\r";
        QTest::newRow("escape") << "\x1B"
                                << "\\x1B";
        QTest::newRow("next line, U+0085") << "\u0085"
                                           << "\\x85";
        QTest::newRow("right-to-left override") << "\u202E"
                                                << "\\u202E";
        QTest::newRow("left-to-right isolate") << "\u2066"
                                               << "\\u2066";
        QTest::newRow("backslash") << "\\"
                                   << "\\\\";
    }
    void storedTextsCannotStartALine()
    {
        QFETCH(QString, character);
        QFETCH(QString, printed);

        const Parameter stored = Parameter::text("a" + character + "b");
        auto con = asClerk();
        con->execute("UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = ?", {stored, sheet()});
        con->execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp) VALUES "
                     "('mark_mag', ?, ?, ?, ?)",
                     {sheet(), stored, stored, stored});
        db_->file().run({QString("INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, "
                                 "computer, program) VALUES ('%1', '2026-12-20 09:00:00', "
                                 "'wrong', '10.0.0.5', '%1', 'ZEM 19')")
                             .arg(stored.value.toString())});
        const bool seenAddress = db_->file()
                                     .scalar("SELECT count(*) FROM pragma_table_info("
                                             "'ZEM_SIGNIN') WHERE name = 'seen_address'")
                                     .toInt() == 1;

        // Each command, the columns of its lines and how often it shows the text: the story
        // and --unaudited in the changed p35 and in the sentence's text, clerk and computer
        // (a sentence that describes no change), the sign-ins in the login and computer.
        const QList<std::tuple<QStringList, int, int>> commands = {
            {{"history", db_->file().path(), QString::number(sheet_)}, 4, 4},
            {{"history", db_->file().path(), "--unaudited"}, 5, 4},
            {{"signins", db_->file().path()}, seenAddress ? 7 : 6, 2},
        };
        for (const auto& [arguments, columns, shown] : commands) {
            const QString out = lines(arguments).join('\n');
            for (const QString& line : out.split('\n')) {
                QVERIFY2(!line.contains(stored.value.toString()), qPrintable(line));
                QVERIFY2(line.count('\t') == columns - 1, qPrintable(line));
            }
            QVERIFY2(out.count("a" + printed + "b") == shown, qPrintable(out));
        }
    }

    void signInsAreListedOldestFirst_data()
    {
        QTest::addColumn<bool>("seenAddress");
        QTest::newRow("a database that keeps the address the server saw") << true;
        QTest::newRow("a database made before it") << false;
    }
    void signInsAreListedOldestFirst()
    {
        QFETCH(bool, seenAddress);

        const bool has = db_->file()
                             .scalar("SELECT count(*) FROM pragma_table_info('ZEM_SIGNIN') "
                                     "WHERE name = 'seen_address'")
                             .toInt() == 1;
        if (seenAddress && !has)
            db_->file().run({"ALTER TABLE ZEM_SIGNIN ADD COLUMN seen_address VARCHAR(64)"});
        if (!seenAddress && has)
            db_->file().run({"ALTER TABLE ZEM_SIGNIN DROP COLUMN seen_address"});
        db_->file().run({"INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, computer, "
                         "program) VALUES ('clerk', '2026-12-20 09:01:00', 'accepted', "
                         "'10.0.0.5', 'DEAN-PC', 'ZEM 19'), ('other', '2026-12-20 09:00:00', "
                         "'wrong', '10.0.0.6', 'PC-2', 'ZEM 19'), ('Clerk', "
                         "'2026-12-20 09:02:00', 'wrong', NULL, NULL, NULL)"});
        if (seenAddress)
            db_->file().run({"UPDATE ZEM_SIGNIN SET seen_address = '192.0.2.7' "
                             "WHERE login = 'clerk'"});
        const QString seen = seenAddress ? "\t" : "";
        QCOMPARE(
            lines({"signins", db_->file().path()}),
            (QStringList{"2026-12-20 09:00:00\tother\twrong\t10.0.0.6" + seen + "\tPC-2\tZEM 19",
                         "2026-12-20 09:01:00\tclerk\taccepted\t10.0.0.5" +
                             (seenAddress ? "\t192.0.2.7" : QString()) + "\tDEAN-PC\tZEM 19",
                         "2026-12-20 09:02:00\tClerk\twrong\t" + seen + "\t\t"}));
        // The login as stored, letter case included.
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
        QVERIFY2(run.err.contains("Использование: zem-admin history"), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(TestHistoryAdmin)
#include "tst_historyadmin.moc"
