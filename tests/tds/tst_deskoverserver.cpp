// The desk end to end over the database server its command line names ("-engine sqlserver",
// "-engine postgresql"): the demo database from zem-admin behind the SQL Server test server,
// reached through FreeTDS, or loaded into the test's own PostgreSQL with the DBA's scripts.
#include "DeskOverServerTest.h"
#include "DeskOverSqlServerTest.h"
#include "SqlServerDeskServer.h"
#include "TestEngine.h"
#include "platform/Application.h"

#include <QtTest>
#include <cstdio>

int main(int argc, char** argv)
{
    const std::unique_ptr<TestEngine> engine = TestEngine::fromCommandLine(argc, argv);
    if (!engine)
        return 2;
    const std::unique_ptr<DeskServer> server = DeskServer::over(*engine);
    if (!server) {
        std::fprintf(stderr, "The %s engine serves no workstation: name a server's.\n",
                     qPrintable(engine->name()));
        return 2;
    }
    Application app(argc, argv);
    const std::unique_ptr<QObject> test =
        engine->kind() == TestEngine::Kind::SqlServer
            ? deskOverSqlServerTest(static_cast<SqlServerDeskServer&>(*server))
            : std::make_unique<DeskOverServerTest>(*server);
    return QTest::qExec(test.get(), argc, argv);
}
