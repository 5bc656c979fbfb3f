#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

// Whether the audit sentences of a grade record describe what the server saw happen to it.
// The server keeps every version of a changed grade record (mark_mag_history) with the
// transaction that wrote it; the desk writes, in the same transaction, one sentence
//     Поле "<field>" изменило значение "<old>" на "<new>".
// per changed field into ZEM_LOG. A field's change is described when a sentence of the same
// record and transaction names the field (letter case aside, as SQL names columns) and both of
// its values: "NULL" stands for no value or an empty text; a date column (p36, ZEM_Update)
// matches its day written as dd.MM.yyyy, d.M.yyyy or yyyy-MM-dd, whatever time the server
// holds; a number matches by its value, to the 15 digits the desk writes; any other value
// matches its text exactly. Whoever changes a record outside the desk, or writes sentences of
// their own beside such a change, leaves a change no sentence describes or a sentence that
// describes no change.

// A version of a grade record as the server kept it.
struct ServerChange {
    QString time;
    qint64 record = 0;
    QString transaction;
    QString who;
    QString oldValues; // the row before and after: JSON objects of its columns
    QString newValues;

    bool operator==(const ServerChange&) const = default;
};

// A row of ZEM_LOG about a grade record; its transaction is null when the server gave it none.
struct AuditSentence {
    QString time;
    qint64 record = 0;
    QString transaction;
    QString who;
    QString text;

    bool operator==(const AuditSentence&) const = default;
};

// One column's values before and after a change.
struct FieldChange {
    QString field;
    QJsonValue before;
    QJsonValue after;
};

// A change of the server's with the field changes that no sentence describes.
struct UndescribedChange {
    ServerChange change;
    QList<FieldChange> fields;
};

class AuditCheck {
public:
    AuditCheck(const QList<ServerChange>& changes, const QList<AuditSentence>& sentences);

    // The changes with at least one field that no sentence describes, in the order given.
    const QList<UndescribedChange>& undescribedChanges() const { return undescribed_; }
    // The sentences that describe no change of their record in their transaction, in the
    // order given.
    const QList<AuditSentence>& sentencesWithoutChange() const { return withoutChange_; }

    // The columns whose values differ between two versions of a row, in the newer's order.
    static QList<FieldChange> fieldChanges(const QString& oldValues, const QString& newValues);
    // Whether the sentence describes the field's change.
    static bool describes(const QString& sentence, const FieldChange& change);

private:
    QList<UndescribedChange> undescribed_;
    QList<AuditSentence> withoutChange_;
};
