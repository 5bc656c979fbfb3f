#pragma once

#include "TdsTestServer.h"

// SQL Server for the reliability tests: the test server without a database, which signs
// anyone in and answers every statement with "done", or refuses every one with an error.
class TdsStandIn : public TdsTestServer {
public:
    using TdsTestServer::TdsTestServer;
};
