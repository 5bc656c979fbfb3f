// The desk end to end on the SQL Server engine: the demo database behind the SQL Server test
// server, reached through FreeTDS as a workstation on Linux reaches SQL Server; and what only
// that server records, the stored procedure calls as they arrive.
#include "DeskOverServerTest.h"
#include "SqlServerDeskServer.h"
#include "TdsTestServer.h"
#include "platform/Application.h"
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
};

int main(int argc, char** argv)
{
    Application app(argc, argv);
    SqlServerDeskServer server;
    TestDeskOverSqlServer test(server);
    return QTest::qExec(&test, argc, argv);
}
#include "tst_deskoversqlserver.moc"
