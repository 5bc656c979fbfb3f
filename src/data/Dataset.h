#pragma once

#include "Engine.h"
#include "Field.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Connection;
class DataSource;
class DatabaseError;
class ReadAhead;

enum class DatasetState { Inactive, Browse, Edit, Insert };

using DatasetEvent = std::function<void(Dataset&)>;
using DatasetErrorEvent = std::function<void(Dataset&, const DatabaseError&)>;

// A result held on the client: an exact record count whenever asked, the first record current
// after opening, fields by name or position, and editing that posts one record to its base
// table. Queries, stored procedures and tables differ only in the statement that opens them.
//
// Opening reads the first records only; a larger result is read whole the first time anything
// beyond them is needed (the count, moving on, sorting, a new record), and a lookup into it
// asks for the one key it needs. So a dataset opened and never read costs one short statement,
// whatever the size of the table behind it.
class Dataset {
public:
    Dataset(Connection& connection, QString name);
    virtual ~Dataset();
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    const QString& name() const { return name_; }
    Connection& connection() const { return connection_; }

    // Declared fields: when a dataset has any data field declared, only the declared fields
    // are reachable and opening fails if the result lacks one or has it with another type.
    // Without declarations every result column becomes a field while the dataset is open.
    Field& addDataField(const QString& name, FieldType type, int size = 0);
    Field& addLookupField(const QString& name, FieldType type, int size, const QString& keyField,
                          Dataset& lookupDataset, const QString& lookupKeyField,
                          const QString& lookupResultField);
    Field& addCalculatedField(const QString& name, FieldType type, int size = 0);

    int fieldCount() const { return static_cast<int>(fields_.size()); }
    Field& fieldAt(int index) const;
    Field* findField(const QString& name) const;
    // Throws when there is no such field.
    Field& field(const QString& name) const;

    // Where posting writes: the base table and its key (by default the auto-increment fields,
    // else the table's primary key). With a version field (a column that the server changes
    // with every change of the row), a post finds its row by the key and the version read, so
    // that a change made elsewhere since the reading leaves no row to write: the post fails,
    // writing nothing, rather than replace that change unseen. A record posted so holds no
    // version until it is read again.
    void setUpdateTable(const QString& table, const QStringList& keyFields = {},
                        const QString& versionField = {});

    void open();
    void close();
    bool active() const { return state_ != DatasetState::Inactive; }
    DatasetState state() const { return state_; }
    bool isEditing() const
    {
        return state_ == DatasetState::Edit || state_ == DatasetState::Insert;
    }

    int recordCount() const;
    bool isEmpty() const { return order_.empty(); }
    // The 1-based position of the current record; -1 when empty, inserting or closed. While
    // calculated fields are computed, the position of the record being computed.
    int recNo() const;
    void first();
    void next();
    bool eof() const { return eof_; }
    void moveTo(int recNo);
    // Orders the held records ascending by one field; the first becomes current.
    void sortBy(const QString& fieldName);

    void edit();
    void insert();
    void append();
    void post();
    void cancel();

    // The record being edited, as read and as edited: taken before a post whose transaction
    // may be rolled back, and put back into editing when it was, so that the same edit can be
    // saved again and its changes are described again from the values as read.
    class PendingEdit {
        friend class Dataset;
        int position_ = -1;
        QList<QVariant> read_;
        QList<QVariant> edited_;
    };
    // Throws when no existing record is being edited.
    PendingEdit pendingEdit() const;
    void resumeEdit(const PendingEdit& edit);
    // A post that found no row to write (DatabaseError::Cause::NoRowToWrite) says this: the
    // record was deleted, or changed elsewhere since it was read.
    static inline const QString kRecordChangedText =
        QStringLiteral("Запись не найдена для обновления: её удалили или изменили с другого "
                       "рабочего места после чтения. Откройте лист заново.");
    // The records were read on the connection as it is open now: not lost since, nor opened
    // anew, which may have reached another database.
    bool readOnThisConnection() const;

    // For widgets that show many records: the rows they show (a record being inserted is one
    // more, at insertRow()) and a value of the record in a 1-based row.
    int rowCount() const { return recordCount() + (state_ == DatasetState::Insert ? 1 : 0); }
    int insertRow() const { return state_ == DatasetState::Insert ? insertPosition_ + 1 : -1; }
    QVariant valueAt(int row, const Field& field) const;

    // The value of `resultField` in the first record whose `keyField` equals `key`; null when
    // there is none or the dataset is closed. Uses an index that lasts until the records change.
    QVariant lookup(const QString& keyField, const QVariant& key, const QString& resultField) const;
    // The first record's position whose field equals `value`; -1 when there is none.
    int locate(const QString& fieldName, const QVariant& value) const;

    // While disabled (counted), the controls bound to the dataset are not told of its
    // changes, so that they read nothing of a record still being made ready; enabling tells
    // them once of all they missed.
    void disableControls();
    void enableControls();

    DatasetEvent BeforeInsert;
    DatasetEvent AfterInsert;
    DatasetEvent OnCalcFields;
    DatasetEvent BeforePost;
    DatasetEvent AfterPost;
    DatasetErrorEvent OnEditError;
    DatasetErrorEvent OnPostError;

    // The records read on opening, before a larger result is read whole.
    static constexpr int kFirstRecords = 64;
    // A dataset that is wanted whole as soon as it is open (a list sorted at once): opening
    // reads its whole result, instead of its first records and then the statement again.
    void setOpensWhole(bool whole) { opensWhole_ = whole; }
    // The design this layer improves on, for measuring what it saves: every dataset of the
    // process reads its whole result on opening. Off unless a benchmark turns it on.
    static void setReadWholeOnOpening(bool whole) { readWholeOnOpening_ = whole; }

protected:
    // The statement whose result the dataset holds.
    virtual Statement openingStatement() const = 0;
    // The statement as a select that can be narrowed to one key; empty when it cannot be.
    virtual QString narrowableSelect(QList<Parameter>& parameters) const;
    // A closed dataset's statement or parameters may change; an open one must be closed first.
    void checkInactive() const;

private:
    static inline bool readWholeOnOpening_ = false;
    bool opensWhole_ = false;
    friend class Field;
    friend class DataSource;
    friend class ReadAhead;

    struct Record {
        QList<QVariant> values;
        mutable QList<QVariant> calculated;
        mutable bool calculatedValid = false;
    };

    Result openStatement() const;
    // Opens the dataset with its statement's result, read ahead with others, or else run now.
    void openWith(std::optional<Result> fetched);
    // The lookup datasets that opening this one opens.
    QList<Dataset*> closedLookupDatasets() const;
    // The read that a lookup of `key` needs; none when the records held answer it already.
    std::optional<Statement> lookupRead(const QString& keyField, const QVariant& key) const;
    // The held records or the lookups kept answer a lookup of `key`.
    bool answersLookup(const QString& keyField, const QVariant& key) const;
    // Keeps the answer of that read for the lookups to come.
    void keepLookup(const QString& keyField, const QVariant& key, Result& result) const;

    Field& addField(std::unique_ptr<Field> field);
    void bindFields(const Result& result);
    // Reads records into `into`, at most `limit` + 1 of them; true when the result ended.
    bool readRecords(Result& result, int limit, std::vector<Record>& into) const;
    void readWhole() const;
    // Positions follow the records as read.
    void resetOrder() const;
    QVariant lookupByKey(const QString& keyField, const QVariant& key,
                         const QString& resultField) const;
    void removeUndeclaredFields();

    const Record* activeRecord() const;
    const Record* recordAt(int position) const;
    const Record* originalRecord() const;
    QVariant recordValue(const Record& record, const Field& field, int position) const;
    void calculate(const Record& record, int position) const;
    void setFieldValue(Field& field, const QVariant& value);
    void checkActive() const;
    void checkEditing() const;
    void startEdit();
    void startInsert(int position);

    void writeRecord();
    void writeChanges();
    void writeNewRecord();
    QStringList keyFieldNames();

    void recordsChanged();
    void notifyDataSetChanged() const;
    void notifyRecordChanged(Field* field) const;
    void notifyStateChanged() const;

    Connection& connection_;
    QString name_;
    std::vector<std::unique_ptr<Field>> fields_;
    int dataFieldCount_ = 0;
    int calculatedFieldCount_ = 0;
    bool hasDeclaredDataFields_ = false;

    QString updateTable_;
    QStringList keyFields_;
    QString versionField_;
    std::optional<QStringList> primaryKey_;

    DatasetState state_ = DatasetState::Inactive;
    mutable std::vector<Record> records_;
    mutable std::vector<int> order_; // position -> record
    mutable bool whole_ = true;      // all records of the result are held
    // Records of an unread result found by a lookup: field -> key text -> record, if any.
    mutable QHash<QString, QHash<QString, std::optional<Record>>> looked_;
    int current_ = -1;
    bool eof_ = true;
    quint64 readOnOpening_ = 0;
    Record editBuffer_;
    int insertPosition_ = -1;

    mutable const Record* calculating_ = nullptr;
    mutable int calculatingPosition_ = -1;
    mutable QHash<QString, QHash<QString, int>> indexes_; // field -> key text -> record

    QList<DataSource*> sources_;
    int controlsDisabled_ = 0;
    mutable bool controlsMissedChanges_ = false;
};

// Disables a dataset's controls until enable() or the end of its life. Enabling tells the
// controls, which may read and fail; at the end of its life after a failure, that failure is
// the one that goes on, and a control's own is dropped.
class ControlsDisabled {
public:
    explicit ControlsDisabled(Dataset& dataset)
        : dataset_(&dataset)
    {
        dataset_->disableControls();
    }
    ~ControlsDisabled();
    ControlsDisabled(const ControlsDisabled&) = delete;
    ControlsDisabled& operator=(const ControlsDisabled&) = delete;

    void enable();

private:
    Dataset* dataset_;
};

// A statement set whole, with positional parameters ("?"), opened for rows or executed.
class Query : public Dataset {
public:
    using Dataset::Dataset;

    void setSql(const QString& sql, const QList<Parameter>& parameters = {});
    const QString& sql() const { return sql_; }
    QList<Parameter>& parameters() { return parameters_; }
    // Runs the statement without rows; returns the rows it changed where the engine tells.
    int execSql();
    // Runs the statement as a write whose count nobody reads: inside a transaction it travels
    // with the transaction's other writes (Connection::write).
    void execWrite();

protected:
    Statement openingStatement() const override;
    QString narrowableSelect(QList<Parameter>& parameters) const override;

private:
    QString sql_;
    QList<Parameter> parameters_;
};

enum class ParameterDirection { Input, ReturnValue };

struct ProcedureParameter {
    QString name;
    FieldType type = FieldType::Integer;
    ParameterDirection direction = ParameterDirection::Input;
    int precision = 0;
    QVariant value;
};

// A stored procedure whose first result set the dataset holds. The return value is declared
// like the other parameters but not read.
class StoredProcedure : public Dataset {
public:
    using Dataset::Dataset;

    void setProcedureName(const QString& name) { procedureName_ = name; }
    const QString& procedureName() const { return procedureName_; }
    void addParameter(const ProcedureParameter& parameter) { parameters_ << parameter; }
    QList<ProcedureParameter>& parameters() { return parameters_; }
    ProcedureParameter& parameter(const QString& name);

protected:
    Statement openingStatement() const override;

private:
    QString procedureName_;
    QList<ProcedureParameter> parameters_;
};

// Every row and column of one table; posting writes back to it.
class Table : public Dataset {
public:
    using Dataset::Dataset;

    void setTableName(const QString& table);
    const QString& tableName() const { return table_; }

protected:
    Statement openingStatement() const override;
    QString narrowableSelect(QList<Parameter>& parameters) const override;

private:
    QString table_;
};
