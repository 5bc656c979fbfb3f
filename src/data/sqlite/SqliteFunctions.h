#pragma once

struct sqlite3;

// The server functions the client's statements use, registered on one embedded connection:
// zem_set_dateformat(order) sets how date texts are read ("mdy" until told otherwise, as on
// SQL Server), zem_datediff_day(a, b) counts day boundaries from a to b.
void registerSqliteFunctions(sqlite3* db);
