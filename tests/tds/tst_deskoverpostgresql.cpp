// The desk end to end once more over PostgreSQL: the same demo loaded into the test's own
// server with the DBA's scripts, the settings file naming "pg:127.0.0.1:<port>".
#include "DeskOverServerTest.h"
#include "PostgresDeskServer.h"
#include "platform/Application.h"

#include <QtTest>

class TestDeskOverPostgreSql : public DeskOverServerTest {
    Q_OBJECT

public:
    explicit TestDeskOverPostgreSql(PostgresDeskServer& server)
        : DeskOverServerTest(server)
    {
    }
};

int main(int argc, char** argv)
{
    Application app(argc, argv);
    PostgresDeskServer server;
    TestDeskOverPostgreSql test(server);
    return QTest::qExec(&test, argc, argv);
}
#include "tst_deskoverpostgresql.moc"
