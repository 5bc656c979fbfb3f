#pragma once

#include "history/AuditRow.h"

#include <QString>
#include <functional>
#include <memory>

class Dataset;
class Query;
class TADOUpdateHistoryExec;
class TDM_PR;

// The writer of the audit table: one pending row per description of the change history, and
// after the save one insert per row, in order, inside the save's transaction where there is one.
class AuditLogWriter {
public:
    // `login` gives the signed-in clerk's login; the computer name is read once, the address
    // anew for every row, from a watcher of it that reads it again every second.
    AuditLogWriter(Query& statement, std::function<QString()> login, QString computerName);

    void LogFieldChange(const QString& description, Dataset& dataSet, const QString& tableName,
                        const QString& keyFieldName, PendingAuditRows& pending) const;
    void ExecuteStatements(PendingAuditRows& pending) const;

private:
    Query& statement_;
    std::function<QString()> login_;
    QString computerName_;
};

// The change history of the grade record as the desk runs it: the recorder with its template,
// writing through the writer, attached to the grade record.
inline const QString kChangeTemplate =
    QStringLiteral("Поле \"<?>\" изменило значение \"<old>\" на \"<new>\".");

// The one recorder of the program while the main window exists.
extern TADOUpdateHistoryExec* HistoryRecorder;

// Creates the recorder into HistoryRecorder, writing through the data module's ADOQ_Exec, and
// attaches it to the grade record ADO_SP_Sort; StopHistory frees it, which gives the dataset
// its handlers back.
void StartHistory(TDM_PR& dataModule, std::function<QString()> login, QString computerName);
void StopHistory();
