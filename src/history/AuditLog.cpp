#include "AuditLog.h"

#include "data/DM.h"
#include "history/log_u.h"
#include "platform/Workstation.h"

TADOUpdateHistoryExec* HistoryRecorder = nullptr;

AuditLogWriter::AuditLogWriter(Query& statement, std::function<QString()> login,
                               QString computerName)
    : statement_(statement)
    , login_(std::move(login))
    , computerName_(std::move(computerName))
{
}

void AuditLogWriter::LogFieldChange(const QString& description, Dataset& dataSet,
                                    const QString& tableName, const QString& keyFieldName,
                                    PendingAuditRows& pending) const
{
    pending.push_back({tableName, dataSet.field(keyFieldName).asString(), description, login_(),
                       computerName_ + u'\\' + WatchedIpAddress()});
}

void AuditLogWriter::ExecuteStatements(PendingAuditRows& pending) const
{
    for (const AuditRow& row : pending) {
        statement_.setSql(
            QStringLiteral("insert into ZEM_LOG ([table], [row_id], [descr], "
                           "[ZEM_User], [comp]) values (?, ?, ?, ?, ?)"),
            {Parameter::text(row.table),
             Parameter{row.rowId.isEmpty() ? QVariant() : QVariant(row.rowId), FieldType::Integer},
             Parameter::text(row.descr), Parameter::text(row.user), Parameter::text(row.comp)});
        statement_.execWrite();
    }
}

void StartHistory(TDM_PR& dataModule, std::function<QString()> login, QString computerName)
{
    StopHistory();
    WatchedIpAddress(); // the watch starts with the first history, not the first save
    auto writer = std::make_shared<AuditLogWriter>(dataModule.ADOQ_Exec, std::move(login),
                                                   std::move(computerName));
    HistoryRecorder = new TADOUpdateHistoryExec;
    HistoryRecorder->OnFieldChange = [writer](const QString& description, Dataset& dataSet,
                                              const QString& table, const QString& key,
                                              PendingAuditRows& pending) {
        writer->LogFieldChange(description, dataSet, table, key, pending);
    };
    HistoryRecorder->OnExecute = [writer](PendingAuditRows& pending) {
        writer->ExecuteStatements(pending);
    };
    HistoryRecorder->Template = kChangeTemplate;
    HistoryRecorder->Attach(dataModule.ADO_SP_Sort, QStringLiteral("mark_mag"),
                            QStringLiteral("id_mark_mag"));
}

void StopHistory()
{
    delete HistoryRecorder;
    HistoryRecorder = nullptr;
}
