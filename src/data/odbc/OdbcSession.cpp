/*
 * Opens and closes the ODBC connection to SQL Server and turns the driver's diagnostic records
 * into errors a clerk can act on. connect() takes the system's driver, allocates the environment
 * and then the connection handle, and hands over a string built by odbcConnectionString. A refusal
 * there is told by signInFailureOf; Session::failure tells what other handles report and notes a
 * broken link. Both read the records through diagnosticsOf, before a further call on that handle
 * replaces them. connect() does not call refusalOfValues, so that check has to be made beforehand.
 */
#include "OdbcSession.h"

#include "OdbcDriver.h"

#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// SQL Server's errors for a second equal value: of a primary key or unique constraint, and of
// a unique index.
constexpr SQLINTEGER kDuplicateKeyInConstraint = 2627;
constexpr SQLINTEGER kDuplicateKeyInIndex = 2601;
// "Lock request time out period exceeded."
constexpr SQLINTEGER kLockTimeout = 1222;
// SQL Server's own English notice after an error that a trigger raised, which says nothing
// to a clerk beyond the trigger's text.
constexpr SQLINTEGER kTriggerEndedTheBatch = 3616;

const QString kLockTimeoutText = QStringLiteral(
    "Данные заняты другим рабочим местом дольше %1 с, и этот шаг не выполнен. Повторите его "
    "через минуту; если занято и дальше, выясните, какое рабочее место их держит (%2).");
const QString kStatementTimeoutText = QStringLiteral(
    "Сервер базы данных не ответил за %1 с, и этот шаг не выполнен. Повторите его позже; если "
    "сервер молчит и дальше, сообщите администратору (%2).");
const QString kUnsafeValueText = QStringLiteral(
    "В %1 подключения к SQL Server есть знак «%2», который драйвер %3 передать не может. "
    "Задайте %1 без этого знака и запишите файл настроек заново.");

// What the sign-in tells when SQL Server cannot be signed in to; the driver's own words follow
// in brackets.
const QString kServerUnreachableText = QStringLiteral(
    "Сервер базы данных «%1» сейчас недоступен с этого рабочего места (%2). Проверьте, что "
    "сервер работает и сеть до него в порядке, и повторите попытку; если не выходит, обратитесь "
    "к администратору.");
const QString kUntrustedServerText = QStringLiteral(
    "Сервер базы данных «%1» не прошёл проверку шифрованного подключения: его сертификату это "
    "рабочее место не доверяет, или сервер не шифрует подключение (%2). Обратитесь к "
    "администратору: сертификат сервера нужно сделать доверенным на этом рабочем месте.");
// FreeTDS tells a refused certificate and a server that drops the connection before the
// login in the same words, so the clerk hears both causes and what tells them apart.
const QString kCutShortText = QStringLiteral(
    "Сервер базы данных «%1» сейчас недоступен с этого рабочего места или не прошёл проверку "
    "шифрованного подключения: подключение оборвалось, не дойдя до входа (%2). Повторите "
    "попытку; если снова не выходит, а сервер работает и сеть до него в порядке, значит, его "
    "сертификату это рабочее место не доверяет: обратитесь к администратору, чтобы сертификат "
    "сервера сделали доверенным на этом рабочем месте.");
const QString kLoginRefusedText = QStringLiteral(
    "Сервер базы данных «%1» не принял логин подключения или его пароль: логин не заведён, "
    "заблокирован, или пароль сменился (%2). Обратитесь к администратору.");
const QString kNoDatabaseText = QStringLiteral(
    "На сервере «%1» нет базы данных «%2», или этому логину она недоступна (%3). Проверьте имя "
    "базы данных в файле настроек; если оно верно, обратитесь к администратору.");

// SQL Server's refusals of a login: a login or password it does not know, and a database that
// is missing or closed to the login.
constexpr SQLINTEGER kLoginFailed = 18456;
constexpr SQLINTEGER kCannotOpenDatabase = 4060;
// FreeTDS's "Adaptive Server connection failed": the connection ended before the login, by
// the server or by a TLS handshake that the certificate's check failed.
constexpr SQLINTEGER kFreeTdsConnectionCutShort = 20002;

std::atomic<bool> encryptionRequired{true};

// Quotes a value so that a semicolon in it does not end it: the whole goes in braces and a closing
// brace is doubled. For example a;b}c becomes {a;b}}c}. An opening brace inside needs no doubling.
QString braced(const QString& value)
{
    QString escaped = value;
    escaped.replace(u'}', QLatin1String("}}"));
    return u'{' + escaped + u'}';
}

} // namespace

namespace odbc {

SQLWCHAR* wide(QString& text)
{
    // data() detaches a shared text first, so the pointer leads to this QString's own buffer. It
    // ends in a zero, which is what lets callers pass SQL_NTS as the length.
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

QString fromWide(const SQLWCHAR* text, qsizetype length)
{
    return QString(reinterpret_cast<const QChar*>(text), length);
}

QList<Diagnostic> diagnosticsOf(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QList<Diagnostic> records;
    // Records are numbered from 1 and reading one does not remove it; the loop has no bound of its
    // own and ends at the first number that yields no record.
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> message(512);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, state, &native, message.data(),
                                      SQLSMALLINT(message.size()), &length);
        // The reported length leaves out the closing zero, so 511 units still fit in 512 but 512
        // do not. A message of 700 units makes the buffer 701, and the same record is read again
        // whole.
        if (SQL_SUCCEEDED(rc) && length >= SQLSMALLINT(message.size())) {
            message.resize(size_t(length) + 1);
            rc = SQLGetDiagRecW(handleType, handle, record, state, &native, message.data(),
                                SQLSMALLINT(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc))
            break;
        records.append(
            {fromWide(state, SQL_SQLSTATE_SIZE), native,
             fromWide(message.data(), std::min<qsizetype>(length, message.size() - 1)).trimmed()});
    }
    return records;
}

bool breaksTheLink(const Diagnostic& d)
{
    return d.state.startsWith(QLatin1String("08")) || (d.state == u"HY000" && d.native == 0);
}

DatabaseError failureOf(const QList<Diagnostic>& records)
{
    QStringList texts;
    bool duplicateKey = false;
    bool lockTimeout = false;
    bool statementTimeout = false;
    for (const Diagnostic& d : records) {
        if (!d.message.isEmpty() && !texts.contains(d.message) && d.native != kTriggerEndedTheBatch)
            texts << d.message;
        duplicateKey |= d.native == kDuplicateKeyInConstraint || d.native == kDuplicateKeyInIndex;
        lockTimeout |= d.native == kLockTimeout;
        statementTimeout |= d.state == u"HYT00" || d.state == u"HYT01";
    }
    QString text = texts.isEmpty() ? QStringLiteral("Драйвер ODBC сообщил об ошибке без текста.")
                                   : texts.join(u' ');
    // Lock waiting is asked first, because one failure can set both flags and the lock text is the
    // more specific. The server's text is filled in last, so that a percent sign in it is not
    // taken for a placeholder.
    if (lockTimeout)
        text = kLockTimeoutText.arg(OdbcEngine::kLockTimeoutMs / 1000).arg(text);
    else if (statementTimeout)
        text = kStatementTimeoutText.arg(kStatementTimeoutSeconds).arg(text);
    return DatabaseError(text, duplicateKey ? DatabaseError::Cause::DuplicateKey
                                            : DatabaseError::Cause::Other);
}

} // namespace odbc

using namespace odbc;

namespace {

// The failure of a sign-in told as the clerk can act on it.
DatabaseError signInFailureOf(const QList<Diagnostic>& records,
                              const ConnectionParameters& parameters)
{
    QStringList texts;
    for (const Diagnostic& d : records)
        if (!d.message.isEmpty() && !texts.contains(d.message))
            texts << d.message;
    const QString engineText = texts.join(u' ');
    bool refusedLogin = false;
    bool noDatabase = false;
    bool untrusted = false;
    bool cutShort = false;
    // Certificate and encryption failures are known here by the words of the message, in upper or
    // lower case; the pattern is static so that it is compiled once.
    static const QRegularExpression tls(QStringLiteral("SSL|TLS|certificate|encrypt"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (const Diagnostic& d : records) {
        refusedLogin |= d.native == kLoginFailed || d.state == u"28000";
        noDatabase |= d.native == kCannotOpenDatabase;
        untrusted |= d.message.contains(tls);
        cutShort |= d.native == kFreeTdsConnectionCutShort;
    }
    const QString server = parameters.dataSource();
    // The order decides when several flags are set. SQL Server follows error 4060 with 18456, so a
    // missing database would pass for a refused password if the login were asked first. A message
    // that mentions TLS likewise goes before 20002, whose text has to leave both causes open.
    if (noDatabase)
        return DatabaseError(kNoDatabaseText.arg(server, parameters.initialCatalog(), engineText));
    if (refusedLogin)
        return DatabaseError(kLoginRefusedText.arg(server, engineText));
    if (untrusted)
        return DatabaseError(kUntrustedServerText.arg(server, engineText));
    if (cutShort)
        return DatabaseError(kCutShortText.arg(server, engineText));
    // Anything else keeps the server out of reach: a closed port, a dropped connection, a login
    // that timed out.
    return DatabaseError(kServerUnreachableText.arg(server, engineText));
}

} // namespace

void allowUnencryptedSqlServerForTests(bool allowed)
{
    encryptionRequired = !allowed;
}

QString odbcConnectionString(const ConnectionParameters& parameters, const OdbcDriver& driver,
                             const QString& serverAttribute)
{
    // A serverAttribute is put in as it stands, so it must be a whole key=value text, already
    // quoted; only the default form is braced here.
    const QString server = serverAttribute.isEmpty()
                               ? QStringLiteral("Server=") + braced(parameters.dataSource())
                               : serverAttribute;
    // All values go to one arg() call, which replaces in a single pass: a database named a%5b
    // stays as it is, where chained calls would put the password into it.
    QString s = QStringLiteral("DRIVER=%1;%2;Database=%3;UID=%4;PWD=%5")
                    .arg(braced(driver.name), server, braced(parameters.initialCatalog()),
                         braced(parameters.userId()), braced(parameters.password()));
    if (!driver.attributes.isEmpty())
        s += u';' + driver.attributes;
    if (encryptionRequired && !driver.encryption.isEmpty())
        s += u';' + driver.encryption;
    return s;
}

QString OdbcEngine::refusalOfValues(const ConnectionParameters& parameters)
{
    const OdbcDriver driver = systemOdbcDriver();
    const struct {
        QString value;
        const char* what; // in the prepositional case, as the message needs it
    } values[] = {
        {parameters.dataSource(), "имени сервера"},
        {parameters.initialCatalog(), "имени базы данных"},
        {parameters.userId(), "логине"},
        {parameters.password(), "пароле"},
    };
    // Characters are the outer loop, so the first unsafe character found decides which value is
    // named: with } before ; in the list, a password with } is reported ahead of a server name
    // with a semicolon.
    for (const QChar unsafe : driver.unsafeCharacters)
        for (const auto& v : values)
            if (v.value.contains(unsafe))
                return kUnsafeValueText.arg(QString::fromUtf8(v.what), QString(unsafe),
                                            driver.name);
    return {};
}

std::shared_ptr<OdbcEngine::Session>
OdbcEngine::Session::connect(const ConnectionParameters& parameters)
{
    const OdbcDriver driver = systemOdbcDriver();
    // The session exists before its handles do, so that a throw at any later step runs its
    // destructor, which frees the handles allocated by then.
    auto session = std::make_shared<Session>();
    session->datesAsText = driver.datesAsText;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &session->env)))
        throw DatabaseError(
            QStringLiteral("Диспетчер драйверов ODBC не запускается на этом рабочем "
                           "месте. Обратитесь к администратору."));
    // The version has to be declared before a connection handle is allocated, or the driver
    // manager refuses the allocation. The number itself travels in the pointer argument.
    SQLSetEnvAttr(session->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, session->env, &session->dbc)))
        throw session->failure(SQL_HANDLE_ENV, session->env);
    SQLSetConnectAttrW(session->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(SQLULEN(kLoginTimeoutSeconds)), 0);
    QString connection = odbcConnectionString(
        parameters, driver,
        driver.serverAttribute ? driver.serverAttribute(parameters.dataSource()) : QString());
    SQLWCHAR completed[1024];
    SQLSMALLINT completedLength = 0;
    const SQLRETURN rc = SQLDriverConnectW(session->dbc, nullptr, wide(connection), SQL_NTS,
                                           completed, 1024, &completedLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc))
        throw signInFailureOf(diagnosticsOf(SQL_HANDLE_DBC, session->dbc), parameters);
    session->connected = true;
    return session;
}

// Runs when the last holder of the shared session lets go. ODBC fixes the order: a connection must
// be closed before its handle is freed, and that handle freed before the environment's. A session
// that failed halfway skips the steps it never reached.
OdbcEngine::Session::~Session()
{
    if (connected)
        SQLDisconnect(dbc);
    if (dbc)
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env)
        SQLFreeHandle(SQL_HANDLE_ENV, env);
}

DatabaseError OdbcEngine::Session::failure(SQLSMALLINT handleType, SQLHANDLE handle)
{
    const QList<Diagnostic> records = diagnosticsOf(handleType, handle);
    // Once set, linkFailed is not cleared here, so a later failure of another kind does not hide a
    // broken link.
    for (const Diagnostic& d : records)
        linkFailed |= breaksTheLink(d);
    return failureOf(records);
}
