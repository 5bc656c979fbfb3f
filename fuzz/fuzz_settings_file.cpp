// The settings file beside the executable, whatever its bytes, on its way to the database
// client: the reader, the scrambling, the connection string built from the file's values, the
// parser that reads that string back and the ODBC string made from it. Bytes past the file's
// fixed size stand for the text of a failed sign-in, from which the login is cut.
#include "OdbcAttributes.h"
#include "Property.h"
#include "data/ConnectionParameters.h"
#include "data/Error.h"
#include "data/odbc/OdbcEngine.h"
#include "platform/AnsiCodePage.h"
#include "signin/ConnectionString.h"
#include "signin/SettingsFile.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// The file's layout: four slots of 20 bytes and one length byte for each.
constexpr qsizetype kFileSize = 84;
constexpr int kSlotWidth = 20;
constexpr int kShift = 5;

struct Slot {
    qsizetype at;
    qsizetype lengthAt;
};

constexpr Slot kLoginSlot{0, 40};
constexpr Slot kPasswordSlot{20, 41};
constexpr Slot kServerSlot{42, 82};
constexpr Slot kDatabaseSlot{62, 83};
constexpr Slot kSlots[] = {kLoginSlot, kPasswordSlot, kServerSlot, kDatabaseSlot};

// The settings file the reader is given, in a folder of the run's own. It stays open and is
// overwritten in place: truncating it and writing it afresh for every input made the run ten
// times slower.
class SettingsFileOnDisk {
public:
    SettingsFileOnDisk()
        : file_(folder_.filePath(QStringLiteral("ZEM")))
    {
        if (!file_.open(QIODevice::ReadWrite))
            failProperty("the settings file can be created for the reader");
    }

    QString holding(const QByteArray& bytes)
    {
        if (!file_.seek(0) || file_.write(bytes) != bytes.size() || !file_.resize(bytes.size()) ||
            !file_.flush())
            failProperty("the settings file can be written for the reader");
        return file_.fileName();
    }

private:
    QTemporaryDir folder_;
    QFile file_;
};

QString writtenSettingsFile(const QByteArray& bytes)
{
    static SettingsFileOnDisk file;
    return file.holding(bytes);
}

int storedLength(const QByteArray& file, Slot slot)
{
    return std::min<int>(static_cast<unsigned char>(file[slot.lengthAt]), kSlotWidth);
}

QByteArray raisedByShift(const QByteArray& bytes)
{
    QByteArray raised = bytes;
    for (char& byte : raised)
        byte = static_cast<char>((static_cast<unsigned char>(byte) + kShift) % 256);
    return raised;
}

QString storedValue(const QByteArray& file, Slot slot)
{
    return fromAnsi(raisedByShift(file.mid(slot.at, storedLength(file, slot))));
}

// What the program writes for the values it reads: each slot's length byte at most 20 and the
// slot's bytes past that length zero.
QByteArray rewrittenFile(const QByteArray& file)
{
    QByteArray rewritten = file;
    for (const Slot slot : kSlots) {
        const int length = storedLength(file, slot);
        std::fill(rewritten.begin() + slot.at + length, rewritten.begin() + slot.at + kSlotWidth,
                  '\0');
        rewritten[slot.lengthAt] = static_cast<char>(length);
    }
    return rewritten;
}

void checkScrambling(const QByteArray& bytes)
{
    expectEqual(ShiftUp(bytes), raisedByShift(bytes), "ShiftUp raises each byte by 5 modulo 256");
    expectEqual(ShiftDown(ShiftUp(bytes)), bytes, "ShiftDown undoes ShiftUp");
    expectEqual(toAnsi(fromAnsi(bytes)), bytes, "every ANSI byte survives a trip through text");
    expectEqual(ShiftUp(fromAnsi(bytes)), fromAnsi(ShiftUp(bytes)),
                "ShiftUp of text is ShiftUp of its ANSI bytes");
}

void checkShortFile(const QByteArray& bytes)
{
    try {
        ReadSettingsFile(writtenSettingsFile(bytes));
    } catch (const InputOutputError& e) {
        expectEqual(e.message(), QStringLiteral("Read beyond end of file"),
                    "a file shorter than 84 bytes is refused as too short");
        return;
    }
    failProperty("a file shorter than 84 bytes is refused");
}

TFirstConnectInfo readValues(const QByteArray& bytes)
{
    try {
        return ReadSettingsFile(writtenSettingsFile(bytes));
    } catch (const Error& e) {
        failProperty("a file of 84 bytes or more is read", e.message());
    }
}

void checkValues(const TFirstConnectInfo& info, const QByteArray& file)
{
    expectEqual(info.UserId, storedValue(file, kLoginSlot), "the login is the login slot's");
    expectEqual(info.Password, storedValue(file, kPasswordSlot), "the password is its slot's");
    expectEqual(info.DataSource, storedValue(file, kServerSlot), "the server is its slot's");
    expectEqual(info.InitialCatalog, storedValue(file, kDatabaseSlot),
                "the database is its slot's");
}

void checkRewrite(const TFirstConnectInfo& info, const QByteArray& file)
{
    try {
        expectEqual(EncodeSettingsFile(info), rewrittenFile(file),
                    "the values read are written back as the same file");
    } catch (const Error& e) {
        failProperty("the values read can be written back", e.message());
    }
}

void checkFixedKey(const ConnectionParameters& parameters, const char* key, const char* value)
{
    expectEqual(parameters.value(QLatin1String(key)), QLatin1String(value),
                "no value changes a key of the connection string's own");
}

void checkFixedKeys(const ConnectionParameters& parameters)
{
    checkFixedKey(parameters, "Provider", "SQLOLEDB.1");
    checkFixedKey(parameters, "Persist Security Info", "True");
    checkFixedKey(parameters, "Use Procedure for Prepare", "1");
    checkFixedKey(parameters, "Auto Translate", "True");
    checkFixedKey(parameters, "Packet Size", "4096");
    checkFixedKey(parameters, "Use Encryption for Data", "False");
    checkFixedKey(parameters, "Tag with column collation when possible", "False");
}

ConnectionParameters checkConnectionString(const TFirstConnectInfo& info)
{
    const ConnectionParameters parameters =
        ConnectionParameters::parse(BuildConnectionString(info));
    expectEqual(parameters.userId(), info.UserId, "the connection string gives back the login");
    expectEqual(parameters.password(), info.Password, "it gives back the password");
    expectEqual(parameters.dataSource(), info.DataSource, "it gives back the server");
    expectEqual(parameters.initialCatalog(), info.InitialCatalog, "it gives back the database");
    checkFixedKeys(parameters);
    return parameters;
}

QList<OdbcAttribute> expectedOdbcAttributes(const TFirstConnectInfo& info, const OdbcDriver& driver)
{
    const std::optional<QList<OdbcAttribute>> driverAttributes =
        readOdbcAttributes(driver.attributes);
    expectTrue(driverAttributes.has_value(), "the driver's own attributes are well formed");
    const std::optional<QList<OdbcAttribute>> encryption = readOdbcAttributes(driver.encryption);
    expectTrue(encryption.has_value() && !encryption->isEmpty(),
               "the driver's encryption attributes are well formed");
    return QList<OdbcAttribute>{{QStringLiteral("DRIVER"), driver.name},
                                {QStringLiteral("Server"), info.DataSource},
                                {QStringLiteral("Database"), info.InitialCatalog},
                                {QStringLiteral("UID"), info.UserId},
                                {QStringLiteral("PWD"), info.Password}} +
           *driverAttributes + *encryption;
}

QString described(const QList<OdbcAttribute>& attributes)
{
    QStringList pairs;
    for (const auto& [keyword, value] : attributes)
        pairs << keyword + u'=' + value;
    return pairs.join(QStringLiteral(" | "));
}

void checkOdbcString(const ConnectionParameters& parameters, const TFirstConnectInfo& info)
{
    const OdbcDriver driver = systemOdbcDriver();
    const QString text = odbcConnectionString(parameters, driver);
    const std::optional<QList<OdbcAttribute>> attributes = readOdbcAttributes(text);
    if (!attributes)
        failProperty("the ODBC string is well formed", text);
    const QList<OdbcAttribute> expected = expectedOdbcAttributes(info, driver);
    if (*attributes != expected)
        failProperty("the ODBC string has exactly the server, database, login and driver's "
                     "attributes",
                     QStringLiteral("expected %1\n  actual %2")
                         .arg(described(expected), described(*attributes)));
    // A value that the driver cannot carry is refused before the string is used.
    bool unsafe = false;
    for (const QString& value : {info.DataSource, info.InitialCatalog, info.UserId, info.Password})
        for (const QChar c : driver.unsafeCharacters)
            unsafe |= value.contains(c);
    if (unsafe != !OdbcEngine::refusalOfValues(parameters).isEmpty())
        failProperty("exactly the values the driver cannot carry are refused", text);
}

void checkLoginRemoved(const QString& message, const QString& login)
{
    const QString shown = RemoveLogin(message, login);
    if (login.isEmpty() || !message.contains(login)) {
        expectEqual(shown, message, "a message without the login is shown as it is");
        return;
    }
    if (shown.contains(login))
        failProperty("a failed sign-in's message is shown without the login",
                     QStringLiteral("login %1, message %2, shown %3").arg(login, message, shown));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    checkScrambling(bytes);
    if (bytes.size() < kFileSize) {
        checkShortFile(bytes);
        return 0;
    }
    const QByteArray file = bytes.first(kFileSize);
    const TFirstConnectInfo info = readValues(bytes);
    checkValues(info, file);
    checkRewrite(info, file);
    checkOdbcString(checkConnectionString(info), info);
    checkLoginRemoved(QString::fromUtf8(bytes.sliced(kFileSize)), info.UserId);
    return 0;
}
