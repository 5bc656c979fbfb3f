// The desk end to end on the SQL Server engine: the demo database behind the SQL Server test
// server, reached through FreeTDS as a workstation on Linux reaches SQL Server; and what only
// that server records: the stored procedure calls as they arrive, and the round trips of the
// desk's steps.
#include "DeskOverSqlServerTest.h"
#include "DeskOverServerTest.h"
#include "SqlServerDeskServer.h"
#include "TdsTestServer.h"
#include "data/DM.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/Unit10.h"

#include <QtTest>

class TestDeskOverSqlServer : public DeskOverServerTest {
    Q_OBJECT

public:
    explicit TestDeskOverSqlServer(SqlServerDeskServer& server)
        : DeskOverServerTest(server)
        , server_(server)
    {
    }

private:
    SqlServerDeskServer& server_;

private slots:
    // The demo's texts compare as SQL Server compares them, letter case and trailing blanks
    // aside, so that a statement of the desk's that relies on an exact match shows here.
    void theDemoComparesTextsAsTheServerDoes()
    {
        const int logins = server_.scalar("SELECT count(*) FROM ZEM_USERS").toInt();
        QVERIFY(logins > 1);
        QCOMPARE(server_
                     .scalar("SELECT count(*) FROM ZEM_USERS WHERE login = upper(login) || "
                             "'  '")
                     .toInt(),
                 logins);
    }

    // GET_USER's nine parameters as the server receives them: every one a text of its own
    // (nvarchar), the new password's digest a typed null at a plain sign-in.
    void theServerReceivesTheNineParameters_data()
    {
        QTest::addColumn<bool>("changing");
        QTest::newRow("plain sign-in") << false;
        QTest::newRow("password change") << true;
    }
    void theServerReceivesTheNineParameters()
    {
        QFETCH(bool, changing);
        if (changing) {
            window().SpeedButton3Click();
            type("Edit1", "newpw_1");
            type("Edit2", "newpw_1");
        }
        signIn("clerk", "clerk1");
        const QList<TdsTestServer::ProcedureCall> calls = server_.server().procedureCalls();
        QCOMPARE(calls.size(), 1);
        const TdsTestServer::ProcedureCall& call = calls.first();
        QCOMPARE(call.name.toUpper(), QString("GET_USER"));
        QCOMPARE(call.types, QStringList(9, "nvarchar"));
        QCOMPARE(call.values[0].toString(), QString("clerk"));
        QCOMPARE(call.values[1].toString(), PasswordDigest("clerk1"));
        QCOMPARE(call.values[2].isValid(), changing);
        if (changing)
            QCOMPARE(call.values[2].toString(), PasswordDigest("newpw_1"));
        QCOMPARE(call.values[3].toString(), QString(ZEM_PROGRAM_RELEASE));
        QCOMPARE(call.values[4].toString(), LocalIpAddress());
        QCOMPARE(call.values[5].toString(), ComputerName(255));
        QCOMPARE(call.values[6].toString(), QString("clerk"));
        QCOMPARE(call.values[7].toString(), QString("0"));
        QCOMPARE(call.values[8].toString(), QString(changing ? "34" : "4"));
    }

    // The sign-in's round trips: the bootstrap login with its session settings and GET_USER,
    // the clerk's login, and what the main window needs from the start (the session
    // settings, the issued sheets' first rows and the whole teacher list, which the window
    // sorts) sent together as one batch: no cursor cut short, no list read twice. More
    // teachers and issued sheets than a dataset reads on opening, so that a read cut short or
    // repeated shows.
    void theSignInTakesFourRoundTrips()
    {
        QStringList teachers;
        QStringList issues;
        for (int id = 1000; id < 1200; ++id) {
            teachers << QStringLiteral("(%1, 'Преподаватель %1')").arg(id);
            issues << QStringLiteral("(%1, '2026-01-01')").arg(id);
        }
        server_.run("INSERT INTO t_fio VALUES " + teachers.join(", "));
        server_.run("INSERT INTO pas_rot_giv (giv, giv_date) VALUES " + issues.join(", "));
        const TdsTestServer::Counters before = server_.server().total();
        signIn("clerk", "clerk1");
        QCOMPARE(window().result(), int(QDialog::Accepted));
        const TdsTestServer::Counters after = server_.server().total();
        QCOMPARE(after.roundTrips - before.roundTrips, 4);
        QCOMPARE(after.cancels - before.cancels, 0);
        QVERIFY(DM_PR->ADOQ_t_fio.recordCount() >= 200);
        QCOMPARE(DM_PR->ADOQ_t_fio.field("t_fio").asString(),
                 QStringLiteral("Андреев Павел Константинович"));
        // Read whole at the sign-in, the list asks nothing more of the server.
        QCOMPARE(server_.server().total().roundTrips, after.roundTrips);
    }

    // Round trips, which a slow link pays for, as the server counts them: the registration's
    // reads that do not depend on each other travel together, so do the grade record's
    // lookups that showing it asks for, and the save with its audit rows is one request. A
    // step that sent one statement per round trip again would show here.
    void theDeskTakesFewRoundTrips_data()
    {
        QTest::addColumn<QList<int>>("earlier"); // registered and saved before, in this session
        QTest::addColumn<int>("sheet");
        QTest::addColumn<int>("registrationTrips");
        QTest::addColumn<int>("saveTrips"); // -1: not registered, nothing to save
        // The checks, the return row, the procedure with the lookup datasets' first rows, the
        // mark list with the student, group and discipline that the first rows lack.
        QTest::newRow("first registration") << QList<int>{} << 101 << 4 << 1;
        QTest::newRow("a later registration") << QList<int>{101} << 102 << 4 << 1;
        QTest::newRow("a sheet returned before: no return row") << QList<int>{101} << 106 << 3 << 1;
        QTest::newRow("no right: the checks alone") << QList<int>{} << 108 << 1 << -1;
        QTest::newRow("never issued: the checks alone") << QList<int>{101} << 107 << 1 << -1;
    }
    void theDeskTakesFewRoundTrips()
    {
        QFETCH(QList<int>, earlier);
        QFETCH(int, sheet);
        QFETCH(int, registrationTrips);
        QFETCH(int, saveTrips);
        // More students, groups and disciplines than a lookup dataset reads on opening, and
        // the records of 101 and 102 pointing past its first rows; each table's rows in one
        // statement.
        for (const auto& [table, text] :
             {std::pair{"s_fio", "Студент %1"}, std::pair{"[group]", "Г-%1"},
              std::pair{"gr_sem_disc_exam", "Дисциплина %1"}}) {
            QStringList rows;
            for (int id = 1000; id < 1100; ++id)
                rows << QStringLiteral("(%1, '%2')").arg(id).arg(QString(text).arg(id));
            server_.run(QStringLiteral("INSERT INTO %1 VALUES %2")
                            .arg(QLatin1String(table), rows.join(QLatin1String(", "))));
        }
        for (const auto& [record, id] : {std::pair{101, 1099}, std::pair{102, 1098}})
            server_.run(QStringLiteral("UPDATE mark_mag SET id_student = %2, id_group = %2, "
                                       "id_discipline = %2 WHERE id_mark_mag = %1")
                            .arg(record)
                            .arg(id));
        signIn("clerk", "clerk1");
        QCOMPARE(window().result(), int(QDialog::Accepted));
        TDM_PR& dm = *DM_PR;
        StartHistory(
            dm, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
        ReturnRegistration registration(dm, [] { return QDateTime::currentDateTime(); });
        registration.warn = [](const QString&) {};
        registration.registerOverdue = [] { return true; };
        // The first mark that the record's kind of assessment allows.
        const auto chooseMark = [&] {
            dm.ADOQ_estimation.first();
            dm.ADO_SP_Sort.field("estimation").setValue(dm.ADOQ_estimation.field("p31").value());
        };
        const auto registerAndSave = [&](int number) {
            if (!registration.run(QString::number(number), window().SessionUserId()))
                return false;
            chooseMark();
            return SaveGradeRecord(dm.ADO_SP_Sort) == GradeRecordSave::Saved;
        };
        for (int number : earlier)
            QVERIFY(registerAndSave(number));

        // What the window shows of the record, read whenever the grade record tells its
        // controls of a change, as the window's boxes and grid do.
        const auto show = [&dm] {
            if (dm.ADO_SP_Sort.active())
                for (const char* shown : {"s_fio", "Group", "discipline", "semestr", "teacher",
                                          "exam", "f_est", "estimation"})
                    dm.ADO_SP_Sort.field(shown).asString();
        };
        const QMetaObject::Connection shows =
            connect(&dm.DS_SP_Sort, &DataSource::dataSetChanged, this, show);
        const QMetaObject::Connection changes =
            connect(&dm.DS_SP_Sort, &DataSource::recordChanged, this, show);
        qint64 trips = server_.server().total().roundTrips;
        const bool registered = registration.run(QString::number(sheet), window().SessionUserId());
        QCOMPARE(registered, saveTrips >= 0);
        QCOMPARE(server_.server().total().roundTrips - trips, registrationTrips);
        disconnect(shows);
        disconnect(changes);
        if (!registered)
            return;
        if (sheet == 101)
            QCOMPARE(dm.ADO_SP_Sort.field("s_fio").asString(), QStringLiteral("Студент 1099"));

        chooseMark();
        trips = server_.server().total().roundTrips;
        QCOMPARE(SaveGradeRecord(dm.ADO_SP_Sort), GradeRecordSave::Saved);
        QCOMPARE(server_.server().total().roundTrips - trips, saveTrips);
        QVERIFY(
            server_
                .scalar(QStringLiteral("SELECT count(*) FROM ZEM_LOG WHERE row_id = %1").arg(sheet))
                .toInt() > 0);
    }
};

std::unique_ptr<QObject> deskOverSqlServerTest(SqlServerDeskServer& server)
{
    return std::make_unique<TestDeskOverSqlServer>(server);
}

#include "DeskOverSqlServerTest.moc"
