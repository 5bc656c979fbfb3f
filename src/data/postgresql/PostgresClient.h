#pragma once

// libpq, the PostgreSQL client library, is loaded when the first PostgreSQL connection opens,
// not when the program starts: a workstation that never speaks to PostgreSQL does not load
// it, nor the TLS, LDAP and Kerberos libraries it brings, which otherwise stay resident
// beside every password check (about 5 MB). The libpq functions are called as declared in
// libpq-fe.h.

// Loads libpq when it is not loaded yet; throws a DatabaseError that tells the clerk what is
// missing when it cannot be loaded. Call before any libpq function.
void requirePostgresClient();

// Whether the loaded libpq has pipeline mode (libpq 14 and later), which sends several
// statements in one round trip; call after requirePostgresClient().
bool postgresClientPipelines();
