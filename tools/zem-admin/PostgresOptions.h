#pragma once

#include "PostgresLoad.h"

#include <QCommandLineParser>

// The options that name a PostgreSQL database and its owner, for the commands that work on
// one: --server pg:HOST[:PORT], --database DB, --user DBA. The owner's password is read from
// PGPASSWORD, as psql reads it, never from the command line.
void addPostgresOptions(QCommandLineParser& parser);
// Throws UsageError when an option is missing, empty or not of its form.
PostgresTarget postgresTarget(const QCommandLineParser& parser);
