#pragma once

#include <QString>
#include <vector>

// One row of the audit table ZEM_LOG: which record of which table, what changed, who changed
// it and from which workstation.
struct AuditRow {
    QString table;
    QString rowId;
    QString descr;
    QString user;
    QString comp;
};

// The rows that describe one save, written once the save has gone through.
using PendingAuditRows = std::vector<AuditRow>;
