#pragma once

#include <QObject>
#include <memory>

class SqlServerDeskServer;

// The desk's body (DeskOverServerTest) with the cases that only the SQL Server test server can
// show: what it records of the calls and round trips that arrive.
std::unique_ptr<QObject> deskOverSqlServerTest(SqlServerDeskServer& server);
