#pragma once

#include "data/Dataset.h"
#include "history/AuditRow.h"

#include <QString>
#include <functional>

// Watches one editable dataset and describes in words every field that a save changes in an
// existing record. It writes nothing itself: each description goes to OnFieldChange, which
// appends what records it to the pending list; once the save has been written, OnExecute
// runs the list. While attached it holds the dataset's save and error events and calls the
// save handlers that were there before.
class TADOUpdateHistoryExec {
public:
    using FieldChangeEvent =
        std::function<void(const QString& description, Dataset& dataSet, const QString& tableName,
                           const QString& keyFieldName, PendingAuditRows& pending)>;
    using ExecuteEvent = std::function<void(PendingAuditRows& pending)>;

    TADOUpdateHistoryExec() = default;
    ~TADOUpdateHistoryExec();
    TADOUpdateHistoryExec(const TADOUpdateHistoryExec&) = delete;
    TADOUpdateHistoryExec& operator=(const TADOUpdateHistoryExec&) = delete;

    void Attach(Dataset& DataSet, const QString& TableName, const QString& KeyFieldName);
    // Gives the dataset its former handlers back; harmless when nothing is attached.
    void Detach();

    // "<?>" stands for the field's name, "<old>" and "<new>" for its values.
    QString Template;
    FieldChangeEvent OnFieldChange;
    ExecuteEvent OnExecute;

private:
    void HandleBeforePost(Dataset& dataSet);
    void HandleAfterPost(Dataset& dataSet);
    void HandleDataSetError(Dataset& dataSet, const DatabaseError& error);
    QString describe(const Field& field) const;

    Dataset* FDataSet = nullptr;
    QString FTableName;
    QString FKeyFieldName;
    PendingAuditRows FStatements;
    DatasetEvent FOldBeforePost;
    DatasetEvent FOldAfterPost;
    DatasetErrorEvent FOldOnEditError;
    DatasetErrorEvent FOldOnPostError;
};
