// Another program in the middle of a long write to an embedded database: it takes the
// database's exclusive lock, says "locked", and holds the lock until its input gives a line or
// ends; then it rolls back and ends. While it holds the lock no other connection may read or
// write the database.
//
// Usage: lock-holder <database file>
#include <iostream>
#include <sqlite3.h>
#include <string>

namespace {

// A lock that another connection holds briefly is waited for, as long as the program waits.
constexpr int kBusyTimeoutMs = 5000;

bool run(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::cerr << sql << ": " << (message ? message : sqlite3_errmsg(db)) << '\n';
    sqlite3_free(message);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: lock-holder <database file>\n";
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::cerr << argv[1] << ": " << sqlite3_errmsg(db) << '\n';
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (!run(db, "BEGIN EXCLUSIVE")) {
        sqlite3_close(db);
        return 1;
    }
    std::cout << "locked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    const bool released = run(db, "ROLLBACK");
    sqlite3_close(db);
    return released ? 0 : 1;
}
