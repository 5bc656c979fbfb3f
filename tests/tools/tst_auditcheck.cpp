// The audit's check, field by field: which changes of a grade record the server saw are
// described by the audit sentences of their transaction, and which sentences describe none.
#include "AuditCheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// The record of each version, and of each sentence too unless its row names another one, as "7/t1"
// does.
constexpr qint64 kRecord = 5;

// A grade record as the engine's history keeps it, with the columns given changed.
QString row(const QJsonObject& changed = {})
{
    // Each column starts as NULL, so a test names just the ones it sets: change({},
    // {{"id_estimation", 4}}) is a change from NULL to 4. The id is the same on both sides and so
    // is no change itself.
    QJsonObject row{{"id_mark_mag", kRecord},  {"id_estimation", QJsonValue::Null},
                    {"p35", QJsonValue::Null}, {"p36", QJsonValue::Null},
                    {"dop", QJsonValue::Null}, {"ZEM_Update", QJsonValue::Null}};
    // Assigning by key also adds a column that the base lacks. Keys are case-sensitive, so
    // "zem_update" stands beside "ZEM_Update" instead of replacing it.
    for (auto it = changed.begin(); it != changed.end(); ++it)
        row[it.key()] = *it;
    return QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
}

QString sentence(const QString& field, const QString& before, const QString& after)
{
    // The whole wording counts, down to the closing quote and full stop. The three texts go in
    // with one arg() call, so a "%1" inside a value would not be replaced in turn.
    return QString("Поле \"%1\" изменило значение \"%2\" на \"%3\".").arg(field, before, after);
}

// One version, changing the columns from the first object's values to the second's.
QStringList change(const QJsonObject& before, const QJsonObject& after,
                   const QString& transaction = "t1")
{
    // The test function reads these by position: 0 is the transaction, 1 the old values, 2 the new
    // ones.
    return {transaction, row(before), row(after)};
}

// ServerChange and AuditSentence as the rows of a table: a version is transaction, old and new
// values; a sentence is its transaction ("-" for none, "7/t1" for another record) and text.
using Versions = QList<QStringList>;
using Sentences = QList<QStringList>;

} // namespace

// Table-driven: each data row gives versions and sentences with the two remainders expected from
// the check, and the one test function runs the check on them.
class TestAuditCheck : public QObject {
    Q_OBJECT

private slots:
    void changesAgainstSentences_data();
    void changesAgainstSentences();
};

// Two empty expected lists mean that each changed field found its sentence and each sentence its
// change. A row that expects something in just one list shows that the two sides are reported
// independently.
void TestAuditCheck::changesAgainstSentences_data()
{
    QTest::addColumn<Versions>("versions");
    QTest::addColumn<Sentences>("sentences");
    // "version: field,field" for each version with fields left undescribed.
    QTest::addColumn<QStringList>("undescribed");
    // The indexes of the sentences that describe no change.
    QTest::addColumn<QList<int>>("withoutChange");

    const QJsonValue null = QJsonValue::Null;
    const QJsonObject none;

    // Three changed columns need three sentences. The time in p36 does not stand in the way, as
    // its sentence names the day alone.
    QTest::newRow("the desk's save, described fully")
        << Versions{change({},
                           {{"id_estimation", 1}, {"p35", "101"}, {"p36", "2026-12-20 10:15:00"}})}
        << Sentences{{"t1", sentence("id_estimation", "NULL", "1")},
                     {"t1", sentence("p35", "NULL", "101")},
                     {"t1", sentence("p36", "NULL", "20.12.2026")}}
        << QStringList{} << QList<int>{};
    // Text without the sentence's wording describes nothing, so both sides are left over: field
    // id_estimation of version 0, and sentence 0.
    QTest::newRow("a direct update beside a made-up sentence")
        << Versions{change({}, {{"id_estimation", 4}})} << Sentences{{"t1", "Исправлена опечатка"}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    QTest::newRow("a direct update, no sentence")
        << Versions{change({}, {{"id_estimation", 4}})} << Sentences{}
        << QStringList{"0: id_estimation"} << QList<int>{};
    // The field and the old value agree, but 5 is not 4. One wrong part is enough to leave both
    // the change and the sentence over.
    QTest::newRow("a sentence naming a new value the server did not see")
        << Versions{change({}, {{"id_estimation", 4}})}
        << Sentences{{"t1", sentence("id_estimation", "NULL", "5")}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    // The mirror case: the new value 4 agrees, but the server saw 3 before it, not NULL.
    QTest::newRow("a sentence naming an old value the server did not see")
        << Versions{change({{"id_estimation", 3}}, {{"id_estimation", 4}})}
        << Sentences{{"t1", sentence("id_estimation", "NULL", "4")}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    QTest::newRow("a sentence naming another field")
        << Versions{change({}, {{"id_estimation", 4}})}
        << Sentences{{"t1", sentence("id_teacher", "NULL", "4")}} << QStringList{"0: id_estimation"}
        << QList<int>{0};
    // Field and values agree here; only the transaction differs, t2 against the version's t1.
    QTest::newRow("the right sentence in another transaction")
        << Versions{change({}, {{"id_estimation", 4}})}
        << Sentences{{"t2", sentence("id_estimation", "NULL", "4")}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    // The part before the slash makes this a sentence of record 7, although the transaction is the
    // version's own.
    QTest::newRow("the right sentence about another record")
        << Versions{change({}, {{"id_estimation", 4}})}
        << Sentences{{"7/t1", sentence("id_estimation", "NULL", "4")}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    QTest::newRow("the right sentence without a transaction")
        << Versions{change({}, {{"id_estimation", 4}})}
        << Sentences{{"-", sentence("id_estimation", "NULL", "4")}}
        << QStringList{"0: id_estimation"} << QList<int>{0};
    // Fields are matched one by one: p35 uses up the sentence, and id_estimation of the same
    // version is still reported.
    QTest::newRow("one of two fields described")
        << Versions{change({}, {{"id_estimation", 4}, {"p35", "101"}})}
        << Sentences{{"t1", sentence("p35", "NULL", "101")}} << QStringList{"0: id_estimation"}
        << QList<int>{};
    // Equal old and new values leave no field to describe, so the version is not reported although
    // it has no sentence.
    QTest::newRow("a version that changed nothing")
        << Versions{change({}, {})} << Sentences{} << QStringList{} << QList<int>{};

    // Dates: the desk writes the day only; the engines keep the time, PostgreSQL with a T
    // and fractions of a second.
    const auto date = [&](const char* name, const char* server, const char* written,
                          bool described) {
        // One change of p36 from NULL with one sentence about it. The flag sets both expectations
        // at once: either nothing is left over, or the field and the sentence both are.
        QTest::newRow(name) << Versions{change({}, {{"p36", server}})}
                            << Sentences{{"t1", sentence("p36", "NULL", written)}}
                            << (described ? QStringList{} : QStringList{"0: p36"})
                            << (described ? QList<int>{} : QList<int>{0});
    };
    date("embedded date-time, dd.MM.yyyy", "2026-12-21 10:15:00", "21.12.2026", true);
    date("PostgreSQL date-time, dd.MM.yyyy", "2026-12-21T10:15:00", "21.12.2026", true);
    date("PostgreSQL fractions, dd.MM.yyyy", "2026-12-21T10:15:00.125", "21.12.2026", true);
    date("date-time, yyyy-MM-dd", "2026-12-21 10:15:00", "2026-12-21", true);
    // Day and month may lack their leading zero, and the day comes first: 1.2.2026 is 1 February.
    date("date-time, d.M.yyyy", "2026-02-01 00:00:00", "1.2.2026", true);
    date("date-time, another day", "2026-12-21 10:15:00", "22.12.2026", false);
    // Read day first, 02.01.2026 is 2 January, which must not pass for 1 February.
    date("date-time, month and day swapped", "2026-02-01 00:00:00", "02.01.2026", false);
    date("date-time, no date", "2026-12-21 10:15:00", "вчера", false);
    // The desk describes a change of the time alone as the same day twice.
    QTest::newRow("date-time, the time changed within the day")
        << Versions{change({{"p36", "2026-12-21 10:15:00"}}, {{"p36", "2026-12-21 11:00:00"}})}
        << Sentences{{"t1", sentence("p36", "21.12.2026", "21.12.2026")}} << QStringList{}
        << QList<int>{};
    // Both rows also hold ZEM_Update as NULL, which is no change. The changed key is zem_update,
    // so the sentence's field name has to match it whatever the letter case.
    QTest::newRow("PostgreSQL's date column, its name in lower case")
        << Versions{{"t1", row({{"zem_update", null}}), row({{"zem_update", "2026-12-21"}})}}
        << Sentences{{"t1", sentence("ZEM_Update", "NULL", "21.12.2026")}} << QStringList{}
        << QList<int>{};
    // The same day in two notations would match in p36, but p35 is compared as text, and
    // "2026-12-21" is not "21.12.2026".
    QTest::newRow("a text column holding a date matches its text only")
        << Versions{change({}, {{"p35", "2026-12-21"}})}
        << Sentences{{"t1", sentence("p35", "NULL", "21.12.2026")}} << QStringList{"0: p35"}
        << QList<int>{0};

    // NULL and empty texts.
    QTest::newRow("NULL for an empty text")
        << Versions{change({{"p35", "101"}}, {{"p35", ""}})}
        << Sentences{{"t1", sentence("p35", "101", "NULL")}} << QStringList{} << QList<int>{};
    QTest::newRow("an empty text for an empty text")
        << Versions{change({{"p35", "101"}}, {{"p35", ""}})}
        << Sentences{{"t1", sentence("p35", "101", "")}} << QStringList{} << QList<int>{};
    // The reverse of the two rows above: the new value is NULL here, and an empty text in the
    // sentence does not stand for it.
    QTest::newRow("an empty text for no value")
        << Versions{change({{"p35", "101"}}, {})} << Sentences{{"t1", sentence("p35", "101", "")}}
        << QStringList{"0: p35"} << QList<int>{0};
    // NULL may stand for an empty text but not for 0, although both could pass for "nothing".
    QTest::newRow("NULL for a number 0")
        << Versions{change({}, {{"dop", 0}})} << Sentences{{"t1", sentence("dop", "NULL", "NULL")}}
        << QStringList{"0: dop"} << QList<int>{0};

    // Numbers, by their value.
    const auto number = [&](const char* name, double server, const char* written, bool described) {
        QTest::newRow(name) << Versions{change({}, {{"dop", server}})}
                            << Sentences{{"t1", sentence("dop", "NULL", written)}}
                            << (described ? QStringList{} : QStringList{"0: dop"})
                            << (described ? QList<int>{} : QList<int>{0});
    };
    number("4 for 4.0", 4.0, "4", true);
    // Both 4.0 and 4 reach the row as the same double, so this row differs from the one above in
    // the sentence's text alone.
    number("4.0 for 4", 4, "4.0", true);
    // As a double the sum is 0.30000000000000004; rounded to 15 significant digits it is 0.3.
    number("0.3 for 0.1 + 0.2, to the desk's 15 digits", 0.1 + 0.2, "0.3", true);
    number("4.5 written with a comma", 4.5, "4,5", false);
    number("another number", 4.5, "4.6", false);
    // As numbers 4.0 and 4 would be equal, but the server's value is a JSON string here and not a
    // number.
    QTest::newRow("a number's text in a text column matches as text only")
        << Versions{change({}, {{"p35", "4.0"}})} << Sentences{{"t1", sentence("p35", "NULL", "4")}}
        << QStringList{"0: p35"} << QList<int>{0};

    // A field changed twice in one transaction: each version its own sentence.
    const Versions twice{change({}, {{"id_estimation", 4}}),
                         change({{"id_estimation", 4}}, {{"id_estimation", 5}})};
    // The versions form a chain, NULL to 4 and then 4 to 5, so each sentence fits exactly one of
    // them.
    QTest::newRow("changed twice, both described")
        << twice
        << Sentences{{"t1", sentence("id_estimation", "NULL", "4")},
                     {"t1", sentence("id_estimation", "4", "5")}}
        << QStringList{} << QList<int>{};
    QTest::newRow("changed twice, the first described")
        << twice << Sentences{{"t1", sentence("id_estimation", "NULL", "4")}}
        << QStringList{"1: id_estimation"} << QList<int>{};
    // The net change from NULL to 5 fits neither version: the first ended at 4 and the second
    // began there. Both stay undescribed and the sentence is left over.
    QTest::newRow("changed twice, described as one change")
        << twice << Sentences{{"t1", sentence("id_estimation", "NULL", "5")}}
        << QStringList{"0: id_estimation", "1: id_estimation"} << QList<int>{0};

    // A value that holds the sentence's own words and quotes.
    QTest::newRow("a value holding the words between the values")
        << Versions{change({}, {{"p35", "a\" на \"b"}})}
        << Sentences{{"t1", sentence("p35", "NULL", "a\" на \"b")}} << QStringList{}
        << QList<int>{};
    // The final full stop is absent, so the text is not taken for a sentence although field and
    // values are right.
    QTest::newRow("a sentence cut short")
        << Versions{change({}, {{"p35", "1"}})}
        << Sentences{{"t1", "Поле \"p35\" изменило значение \"NULL\" на \"1\""}}
        << QStringList{"0: p35"} << QList<int>{0};
}

// Builds the check's input from the row, then turns its answers back into indexes, so that a row
// can state its expectation in a few characters.
void TestAuditCheck::changesAgainstSentences()
{
    QFETCH(Versions, versions);
    QFETCH(Sentences, sentences);
    QFETCH(QStringList, undescribed);
    QFETCH(QList<int>, withoutChange);

    QList<ServerChange> changes;
    // Time, record, login and host are the same for each version, so the expected results rest on
    // the transaction and the values alone.
    for (const QStringList& v : versions)
        changes.append({"2026-12-21 10:15:00", kRecord, v[0], "zem_u1@host", v[1], v[2]});
    QList<AuditSentence> written;
    for (const QStringList& s : sentences) {
        AuditSentence sentence{"2026-12-21 10:15:00", kRecord, s[0], "clerk@DEAN-PC", s[1]};
        // A null transaction stands for a sentence stored without one. It must not match a
        // version, even when field and values agree.
        if (s[0] == "-")
            sentence.transaction = QString();
        else if (s[0].contains('/')) {
            // "7/t1" gives record 7 and transaction t1.
            sentence.record = s[0].section('/', 0, 0).toLongLong();
            sentence.transaction = s[0].section('/', 1);
        }
        written.append(sentence);
    }

    const AuditCheck check(changes, written);
    QStringList left;
    for (const UndescribedChange& u : check.undescribedChanges()) {
        QStringList fields;
        for (const FieldChange& f : u.fields)
            fields << f.field;
        // The index is found by equality, so two equal versions in one row would both be shown
        // under the first one's number. The two versions of "twice" differ in their values and
        // stay apart.
        left << QString("%1: %2").arg(changes.indexOf(u.change)).arg(fields.join(','));
    }
    // The lists are compared in order, so changes must be reported in the order in which the
    // versions were given.
    QCOMPARE(left, undescribed);
    QList<int> unmatched;
    for (const AuditSentence& s : check.sentencesWithoutChange())
        unmatched << int(written.indexOf(s));
    QCOMPARE(unmatched, withoutChange);
}

QTEST_GUILESS_MAIN(TestAuditCheck)
#include "tst_auditcheck.moc"
