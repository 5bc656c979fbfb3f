/*
 * Compares the server's record of changes with the audit sentences and keeps what is left over on
 * either side. The constructor does all the work: it groups the sentences by record and
 * transaction, splits each change into fields with fieldChanges() and tries the sentences of its
 * group on each field with describes(). That function parses the text with readSentence() and
 * compares both values with matches(). The two result lists are then only read.
 */
#include "AuditCheck.h"

#include <QDate>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <optional>
#include <utility>

namespace {

const QString kNull = QStringLiteral("NULL");

// A sentence's field and the ways to read its two values: where a value itself holds the
// words between them, the sentence reads one way for each place they occur.
struct Sentence {
    QString field;
    QList<std::pair<QString, QString>> values;
};

// Returns nothing when the frame of the sentence is missing. Values that read a" на "b" на "c give
// two pairs: a with b" на "c, and a" на "b with c.
std::optional<Sentence> readSentence(const QString& text)
{
    static const QString head = QStringLiteral("Поле \"");
    static const QString middle = QStringLiteral("\" изменило значение \"");
    static const QString between = QStringLiteral("\" на \"");
    static const QString tail = QStringLiteral("\".");
    if (!text.startsWith(head) || !text.endsWith(tail))
        return std::nullopt;
    const qsizetype fieldEnd = text.indexOf(middle, head.size());
    if (fieldEnd < 0)
        return std::nullopt;
    const qsizetype valuesStart = fieldEnd + middle.size();
    const qsizetype valuesEnd = text.size() - tail.size();
    // The closing quote of the middle part can also be the first character of the tail, as in:
    // Поле "x" изменило значение ". Then valuesEnd is one less than valuesStart and there are no
    // values to read.
    if (valuesEnd < valuesStart)
        return std::nullopt;
    Sentence sentence{text.mid(head.size(), fieldEnd - head.size()), {}};
    const QString values = text.mid(valuesStart, valuesEnd - valuesStart);
    // The search moves on by one character, not by the whole separator, because two separators can
    // share a quote, as in " на " на ".
    for (qsizetype at = values.indexOf(between); at >= 0; at = values.indexOf(between, at + 1))
        sentence.values.append({values.left(at), values.mid(at + between.size())});
    return sentence;
}

bool isDateColumn(const QString& field)
{
    return field.compare(QLatin1String("p36"), Qt::CaseInsensitive) == 0 ||
           field.compare(QLatin1String("ZEM_Update"), Qt::CaseInsensitive) == 0;
}

// The day of a date or date-time as the engines write it into JSON: "2026-12-21",
// "2026-12-21 10:15:00", "2026-12-21T10:15:00.123".
QDate serverDay(const QString& text)
{
    // A longer text counts only if a blank or a T follows the tenth character, so "2026-12-211"
    // gives an invalid date and not the 21st.
    if (text.size() > 10 && text[10] != u' ' && text[10] != u'T')
        return {};
    return QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
}

QDate sentenceDay(const QString& text)
{
    for (const char* format : {"dd.MM.yyyy", "d.M.yyyy", "yyyy-MM-dd"}) {
        const QDate day = QDate::fromString(text, QLatin1String(format));
        if (day.isValid())
            return day;
    }
    return {};
}

// A number as the desk writes it, to 15 significant digits, read back.
double asWritten(double number)
{
    // Both sides of a comparison are rounded this way, so a stored 0.30000000000000004 equals a
    // written 0.3.
    return QString::number(number, 'g', 15).toDouble();
}

bool matches(const QString& written, const QJsonValue& value, const QString& field)
{
    // Undefined stands for a column that one of the two versions lacks.
    if (value.isNull() || value.isUndefined())
        return written == kNull;
    if (value.isDouble()) {
        bool isNumber = false;
        const double number = QLocale::c().toDouble(written, &isNumber);
        return isNumber && asWritten(number) == asWritten(value.toDouble());
    }
    if (!value.isString())
        return written == value.toVariant().toString();
    const QString text = value.toString();
    if (written == text || (written == kNull && text.isEmpty()))
        return true;
    if (!isDateColumn(field))
        return false;
    const QDate day = serverDay(text);
    // Validity is tested first because two invalid dates compare equal, which would let unreadable
    // texts match.
    return day.isValid() && sentenceDay(written) == day;
}

QString groupKey(qint64 record, const QString& transaction)
{
    // The record's digits can't contain the slash, so different pairs of record and transaction
    // never share a key.
    return QString::number(record) + u'/' + transaction;
}

} // namespace

// Text that is empty or not a JSON object parses to an empty object. With no new values, every old
// column is therefore reported as changed to Undefined.
QList<FieldChange> AuditCheck::fieldChanges(const QString& oldValues, const QString& newValues)
{
    const QJsonObject before = QJsonDocument::fromJson(oldValues.toUtf8()).object();
    const QJsonObject after = QJsonDocument::fromJson(newValues.toUtf8()).object();
    QList<FieldChange> changed;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (before.value(it.key()) != it.value())
            changed.append({it.key(), before.value(it.key()), it.value()});
    for (auto it = before.begin(); it != before.end(); ++it)
        if (!after.contains(it.key()))
            changed.append({it.key(), it.value(), QJsonValue::Undefined});
    return changed;
}

bool AuditCheck::describes(const QString& sentence, const FieldChange& change)
{
    const std::optional<Sentence> read = readSentence(sentence);
    if (!read || read->field.compare(change.field, Qt::CaseInsensitive) != 0)
        return false;
    // Both values must match within the same reading; a first half from one split and a second
    // half from another don't count.
    for (const auto& [before, after] : read->values)
        if (matches(before, change.before, change.field) &&
            matches(after, change.after, change.field))
            return true;
    return false;
}

AuditCheck::AuditCheck(const QList<ServerChange>& changes, const QList<AuditSentence>& sentences)
{
    // A sentence without a transaction belongs to no change; the others by record and
    // transaction.
    QHash<QString, QList<qsizetype>> sentencesOf;
    for (qsizetype i = 0; i < sentences.size(); ++i)
        if (!sentences[i].transaction.isNull())
            sentencesOf[groupKey(sentences[i].record, sentences[i].transaction)].append(i);

    QList<bool> describesSome(sentences.size(), false);
    for (const ServerChange& change : changes) {
        const QList<qsizetype> own = sentencesOf.value(groupKey(change.record, change.transaction));
        UndescribedChange left{change, {}};
        for (const FieldChange& field : fieldChanges(change.oldValues, change.newValues)) {
            bool described = false;
            for (const qsizetype i : own) {
                // The loop goes on after a match so that each fitting sentence is marked; a
                // repeated sentence would otherwise be reported as describing no change.
                if (describes(sentences[i].text, field)) {
                    described = true;
                    describesSome[i] = true;
                }
            }
            if (!described)
                left.fields.append(field);
        }
        if (!left.fields.isEmpty())
            undescribed_.append(left);
    }
    // Sentences with a null transaction were never put into a group, so they end up here as well.
    for (qsizetype i = 0; i < sentences.size(); ++i)
        if (!describesSome[i])
            withoutChange_.append(sentences[i]);
}
