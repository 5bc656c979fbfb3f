/*
 * Checks the text helpers behind the bootstrap sign-in: BuildConnectionString, which turns connect
 * info into a connection string, and RemoveLogin, which cuts a login out of a message. The
 * builder's output is compared with expected text, and for awkward values it is also read back
 * through parsePairs, a parser written apart from the builder. That second look shows whether a
 * value came through whole and whether it added or replaced a key.
 */
#include "signin/ConnectionString.h"

#include <QMap>
#include <QTest>

// Registers the type with Qt's metatype system, through which addColumn and QFETCH store and fetch
// a table value.
Q_DECLARE_METATYPE(TFirstConnectInfo)

namespace {

// Reads a connection string the way the database client's parser does: pairs separated by
// ';', keys case-insensitive and trimmed, values bare (trimmed) or quoted with '"' or '\''
// (the quote doubled inside). A key given twice keeps its last value.
QMap<QString, QString> parsePairs(const QString& text)
{
    QMap<QString, QString> pairs;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype equals = text.indexOf(u'=', at);
        if (equals < 0)
            break;
        const QString key = text.mid(at, equals - at).trimmed().toLower();
        at = equals + 1;
        // Blanks go first, so that a quote standing after them still counts as an opening quote.
        while (at < text.size() && text[at].isSpace())
            ++at;
        QString value;
        if (at < text.size() && (text[at] == u'"' || text[at] == u'\'')) {
            const QChar quote = text[at++];
            while (at < text.size()) {
                // A quote ends the value only when the same quote does not follow it. In
                // """evil""" the first pair inside gives one ", then evil is taken, the next pair
                // gives another ", and the last quote stands alone and closes.
                if (text[at] == quote && !(at + 1 < text.size() && text[at + 1] == quote))
                    break;
                if (text[at] == quote)
                    ++at;
                value += text[at++];
            }
            // The search starts at the closing quote, past any ';' inside the value. It gives -1
            // when no separator follows, which ends the outer loop.
            at = text.indexOf(u';', at);
        } else {
            const qsizetype end = text.indexOf(u';', at);
            // With no ';' left, the length -1 makes mid take the rest of the text.
            value = text.mid(at, end < 0 ? -1 : end - at).trimmed();
            at = end;
        }
        pairs[key] = value;
        if (at < 0)
            break;
        ++at;
    }
    return pairs;
}

// The keys the string sets, lowered and sorted as parsePairs returns them.
const QStringList kKeys = {"auto translate",
                           "data source",
                           "initial catalog",
                           "packet size",
                           "password",
                           "persist security info",
                           "provider",
                           "tag with column collation when possible",
                           "use encryption for data",
                           "use procedure for prepare",
                           "user id"};

// The braces fill the fields by position: UserId, Password, InitialCatalog, DataSource. The
// database comes before the server.
TFirstConnectInfo infoOf(const QString& login, const QString& password, const QString& database,
                         const QString& server)
{
    return {login, password, database, server};
}

} // namespace

class TestConnectionString : public QObject {
    Q_OBJECT

private slots:
    void plainValuesExactly();
    void valuesAreNotQuotedNeedlessly_data();
    void valuesAreNotQuotedNeedlessly();
    void hostileValuesAreQuoted_data();
    void hostileValuesAreQuoted();
    void removeLogin_data();
    void removeLogin();
};

void TestConnectionString::plainValuesExactly()
{
    // Comparing the whole string fixes the order of the keys as well, and with a repeated key the
    // order decides which value wins.
    QCOMPARE(BuildConnectionString(infoOf("sa", "secret", "zem", "SRV01")),
             QStringLiteral("Provider=SQLOLEDB.1;Password=secret;Persist Security Info=True;"
                            "User ID=sa;Initial Catalog=zem;Data Source=SRV01;"
                            "Use Procedure for Prepare=1;Auto Translate=True;Packet Size=4096;"
                            "Use Encryption for Data=False;"
                            "Tag with column collation when possible=False"));
}

void TestConnectionString::valuesAreNotQuotedNeedlessly_data()
{
    QTest::addColumn<QString>("value");

    QTest::newRow("empty") << QString();
    QTest::newRow("inner blank") << "my server";
    QTest::newRow("equals sign") << "a=b";
    QTest::newRow("backslash instance") << "SRV01\\SQLEXPRESS";
    QTest::newRow("Cyrillic") << QStringLiteral("Сервер");
}

void TestConnectionString::valuesAreNotQuotedNeedlessly()
{
    QFETCH(QString, value);

    // The separators on both sides belong to the fragment, so an added quote or blank fails the
    // test. The empty value must give ";Data Source=;Use Procedure".
    QVERIFY(BuildConnectionString(infoOf("sa", "p", "zem", value))
                .contains(";Data Source=" + value + ";Use Procedure"));
}

void TestConnectionString::hostileValuesAreQuoted_data()
{
    QTest::addColumn<TFirstConnectInfo>("info");
    QTest::addColumn<QString>("fragment");

    // Unquoted, this would read back as password "x", while the real Data Source further on would
    // overwrite "evil". Only the password comparison would notice.
    QTest::newRow("password adding a key")
        << infoOf("sa", "x;Data Source=evil", "zem", "SRV01") << "Password=\"x;Data Source=evil\";";
    QTest::newRow("login with a double quote")
        << infoOf("a\"b;Password=x", "p", "zem", "SRV01") << "User ID=\"a\"\"b;Password=x\";";
    // Unquoted, 'zem' would be read as a quoted value and the later Provider=X would replace the
    // first one. The key list would stay the same, which is why the provider's value is compared
    // too.
    QTest::newRow("database with a single quote") << infoOf("sa", "p", "'zem';Provider=X", "SRV01")
                                                  << "Initial Catalog=\"'zem';Provider=X\";";
    QTest::newRow("server starting with a quote")
        << infoOf("sa", "p", "zem", "\"evil\"") << "Data Source=\"\"\"evil\"\"\";";
    // The fragment covers the password only. The login " sa" is checked by the read-back, since
    // parsePairs trims a bare value to "sa".
    QTest::newRow("leading and trailing blanks")
        << infoOf(" sa", "p ", "zem", "SRV01") << "Password=\"p \";";
    QTest::newRow("trailing semicolon") << infoOf("sa", "p;", "zem", "SRV01") << "Password=\"p;\";";
}

void TestConnectionString::hostileValuesAreQuoted()
{
    QFETCH(TFirstConnectInfo, info);
    QFETCH(QString, fragment);

    const QString text = BuildConnectionString(info);
    QVERIFY2(text.contains(fragment), qPrintable(text));

    // The fragment shows how one value is written; the read-back shows that the string as a whole
    // still means what info holds.
    const QMap<QString, QString> pairs = parsePairs(text);
    QCOMPARE(pairs.keys(), kKeys);
    QCOMPARE(pairs["user id"], info.UserId);
    QCOMPARE(pairs["password"], info.Password);
    QCOMPARE(pairs["initial catalog"], info.InitialCatalog);
    QCOMPARE(pairs["data source"], info.DataSource);
    QCOMPARE(pairs["provider"], "SQLOLEDB.1");
}

void TestConnectionString::removeLogin_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("expected");

    QTest::newRow("quotes stay") << "Login failed for user 'sa'."
                                 << "sa"
                                 << "Login failed for user ''.";
    // The match is case-sensitive: "SA" is not the login "sa".
    QTest::newRow("other case stays") << "Login failed for user 'SA'."
                                      << "sa"
                                      << "Login failed for user 'SA'.";
    QTest::newRow("every occurrence") << "sa: user 'sa' (sasa)"
                                      << "sa"
                                      << ": user '' ()";
    // Cutting "zem_boot" out of "zem_zem_bootboot" joins "zem_" and "boot" into the login again,
    // so a single pass over the message would leave it there.
    QTest::newRow("an occurrence that the cut itself joins")
        << "Login failed for user 'zem_zem_bootboot'."
        << "zem_boot"
        << "Login failed for user ''.";
    // The empty string occurs in every text, so this row requires that an empty login leaves the
    // message unchanged.
    QTest::newRow("empty login removes nothing") << "Login failed for user ''."
                                                 << ""
                                                 << "Login failed for user ''.";
    QTest::newRow("Cyrillic login") << QStringLiteral("Ошибка входа 'Пётр'")
                                    << QStringLiteral("Пётр") << QStringLiteral("Ошибка входа ''");
}

void TestConnectionString::removeLogin()
{
    QFETCH(QString, message);
    QFETCH(QString, login);
    QFETCH(QString, expected);

    QCOMPARE(RemoveLogin(message, login), expected);
}

QTEST_APPLESS_MAIN(TestConnectionString)
#include "tst_connectionstring.moc"
