/*
 * Checks how the bootstrap settings file is read and written, and the byte shift that scrambles
 * its values. FileBytes lays out file images by hand, so reading and encoding are each held
 * against known bytes before the round trips hold them against each other. Stored bytes are the
 * code page bytes of the text lowered by 5, wrapping at 256; ShiftUp undoes what ShiftDown does.
 * Tests that need a file write it into a TestFolder of their own, so the rows do not depend on one
 * another.
 */
#include "TestFolder.h"
#include "data/Error.h"
#include "signin/SettingsFile.h"

#include <QTest>

Q_DECLARE_METATYPE(TFirstConnectInfo)

namespace {

// Lays out a settings file by hand, independently of EncodeSettingsFile, from stored
// (already scrambled) slot bytes and length bytes.
class FileBytes {
public:
    // The setters take bytes already lowered by 5. The image holds the login at 0 and the password
    // at 20, their lengths at 40 and 41, then the server at 42 and the database at 62, with their
    // lengths at 82 and 83.
    FileBytes& login(const QByteArray& stored, int length = -1)
    {
        return put(0, 40, stored, length);
    }
    FileBytes& password(const QByteArray& stored, int length = -1)
    {
        return put(20, 41, stored, length);
    }
    FileBytes& server(const QByteArray& stored, int length = -1)
    {
        return put(42, 82, stored, length);
    }
    FileBytes& database(const QByteArray& stored, int length = -1)
    {
        return put(62, 83, stored, length);
    }
    FileBytes& append(const QByteArray& tail)
    {
        bytes_ += tail;
        return *this;
    }
    QByteArray bytes() const { return bytes_; }

private:
    // A negative length means the size of the stored bytes; a given one lets the length byte
    // disagree with the slot. The stored bytes must fit the 20 of a slot, or they run into what
    // follows it.
    FileBytes& put(int slot, int lengthAt, const QByteArray& stored, int length)
    {
        // As many bytes are replaced as are put in, so the image keeps its size and the later
        // offsets stay right.
        bytes_.replace(slot, stored.size(), stored);
        bytes_[lengthAt] = static_cast<char>(length < 0 ? stored.size() : length);
        return *this;
    }

    // Fields that are not set keep a zero length byte and so stand for empty values.
    QByteArray bytes_ = QByteArray(84, '\0');
};

TFirstConnectInfo infoOf(const QString& login, const QString& password, const QString& database,
                         const QString& server)
{
    return {login, password, database, server};
}

// A failed QCOMPARE returns from this helper only, not from the test that called it. Both callers
// use it as their last statement, so nothing runs on after a failure.
void compareInfo(const TFirstConnectInfo& actual, const TFirstConnectInfo& expected)
{
    QCOMPARE(actual.UserId, expected.UserId);
    QCOMPARE(actual.Password, expected.Password);
    QCOMPARE(actual.InitialCatalog, expected.InitialCatalog);
    QCOMPARE(actual.DataSource, expected.DataSource);
}

// Twenty bytes fill a slot exactly. Each is 5 below its plain letter: 0x3c is 60, and 60 + 5 = 65
// is "A".
const QByteArray kTwentyStored = "\x3c\x3d\x3e\x3f\x40\x41\x42\x43\x44\x45"
                                 "\x46\x47\x48\x49\x4a\x4b\x4c\x4d\x4e\x4f";
const QString kTwentyPlain = QStringLiteral("ABCDEFGHIJKLMNOPQRST");

} // namespace

// Each test with a _data partner runs once for every row of that table.
class TestSettingsFile : public QObject {
    Q_OBJECT

private slots:
    void readsValues_data();
    void readsValues();
    void readFailures_data();
    void readFailures();
    void encodesLayout();
    void encodeRoundTrips_data();
    void encodeRoundTrips();
    void encodeRefuses_data();
    void encodeRefuses();
    void shiftWrapsBothWays();
    void shiftUpText_data();
    void shiftUpText();
};

void TestSettingsFile::readsValues_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TFirstConnectInfo>("expected");

    // Raising each byte by 5 gives the text: 0x6e 0x5c becomes 0x73 0x61, which is "sa".
    const FileBytes plain = FileBytes()
                                .login("\x6e\x5c")
                                .password("\x6e\x60\x5e\x6d\x60\x6f")
                                .server("\x4e\x4d\x51\x2b\x2c")
                                .database("\x75\x60\x68");
    const TFirstConnectInfo plainInfo = infoOf("sa", "secret", "zem", "SRV01");

    QTest::newRow("plain values") << plain.bytes() << plainInfo;
    // append changes the object it is called on, so it works on a copy and plain stays as it is
    // for the row above.
    QTest::newRow("100-byte file reads like its first 84")
        << FileBytes(plain).append(QByteArray(16, '\x77')).bytes() << plainInfo;
    // The slots hold bytes, but a zero length must win over them.
    QTest::newRow("length 0") << FileBytes()
                                     .login("abc", 0)
                                     .password("abc", 0)
                                     .server("abc", 0)
                                     .database("abc", 0)
                                     .bytes()
                              << infoOf("", "", "", "");
    // The largest length that is still exact: put writes 20, the size of the stored bytes.
    QTest::newRow("length 20") << FileBytes()
                                      .login(kTwentyStored)
                                      .password(kTwentyStored)
                                      .server(kTwentyStored)
                                      .database(kTwentyStored)
                                      .bytes()
                               << infoOf(kTwentyPlain, kTwentyPlain, kTwentyPlain, kTwentyPlain);
    // The next slot's bytes (or the length bytes) must not leak into the value.
    QTest::newRow("length 21 takes the slot only")
        << FileBytes()
               .login(kTwentyStored, 21)
               .password(kTwentyStored, 21)
               .server(kTwentyStored, 21)
               .database(kTwentyStored, 21)
               .bytes()
        << infoOf(kTwentyPlain, kTwentyPlain, kTwentyPlain, kTwentyPlain);
    // The length is stored as the byte 0xff, which would be -1 if read as a signed char. It must
    // count as too long and be cut to the slot.
    QTest::newRow("length 255 takes the slot only")
        << FileBytes()
               .login(kTwentyStored, 255)
               .password(kTwentyStored, 255)
               .server(kTwentyStored, 255)
               .database(kTwentyStored, 255)
               .bytes()
        << infoOf(kTwentyPlain, kTwentyPlain, kTwentyPlain, kTwentyPlain);
    // 0xfb + 5 = 0x100 wraps to 0x00, and 0xfe and 0xff become 0x03 and 0x04. The value starts
    // with a zero character, so its end must come from the length byte, and fromLatin1 needs the
    // explicit 3.
    QTest::newRow("stored codes that wrap past 255")
        << FileBytes().login("\xfb\xfe\xff").password("\xfa").bytes()
        << infoOf(QString::fromLatin1("\x00\x03\x04", 3), QStringLiteral("я"), "", "");
    // The lengths are given by hand here, since put would otherwise count the junk as part of the
    // value.
    QTest::newRow("junk after the length inside a slot")
        << FileBytes()
               .login("\x6e\x5cjunk", 2)
               .password("\x6e\x60\x5e\x6d\x60\x6f\xff\xff", 6)
               .server("\x4e\x4d\x51\x2b\x2c\x01", 5)
               .database("\x75\x60\x68zzzzzzzzzzzzzzzzz", 3)
               .bytes()
        << plainInfo;
    // 0xca + 5 = 0xcf, which is "П" in Windows-1251. The setters name the server before the
    // database, while infoOf takes the database first.
    QTest::newRow("Cyrillic through the ANSI code page")
        << FileBytes()
               .login("\xca\xb3\xed\xeb")
               .password("\xea\xdb\xeb\xe9\xe6\xf7")
               .server("\xcc\xe0\xeb\xdd\xe0\xeb")
               .database("\xbc\xdb\xe2\xdb")
               .bytes()
        << infoOf(QStringLiteral("Пётр"), QStringLiteral("пароль"), QStringLiteral("База"),
                  QStringLiteral("Сервер"));
}

void TestSettingsFile::readsValues()
{
    QFETCH(QByteArray, file);
    QFETCH(TFirstConnectInfo, expected);

    TestFolder folder;
    compareInfo(ReadSettingsFile(folder.write("Data/ZEM", file)), expected);
}

void TestSettingsFile::readFailures_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    // One byte short of the 84 that the layout takes.
    QTest::newRow("83 bytes") << "Data/ZEM" << QByteArray(83, '\x10') << "Read beyond end of file";
    QTest::newRow("empty file") << "Data/ZEM" << QByteArray() << "Read beyond end of file";
    // The file is written under another name, so the folder exists but the settings path leads to
    // nothing.
    QTest::newRow("missing") << "elsewhere" << QByteArray() << "File not found";
}

void TestSettingsFile::readFailures()
{
    QFETCH(QString, relativePath);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    TestFolder folder;
    folder.write(relativePath, content);
    try {
        // The path comes from SettingsFilePath, so the rows that write "Data/ZEM" also check that
        // this is where it points.
        ReadSettingsFile(SettingsFilePath(folder.path()));
        QFAIL("no error");
    } catch (const InputOutputError& error) {
        QCOMPARE(error.message(), message);
    }
}

// A round trip would not notice a mistake that encoding and reading share; comparing with bytes
// laid out by hand does. It also requires zeros in the unused part of each slot.
void TestSettingsFile::encodesLayout()
{
    const QByteArray expected = FileBytes()
                                    .login("\x6e\x5c")
                                    .password("\x6e\x60\x5e\x6d\x60\x6f")
                                    .server("\x4e\x4d\x51\x2b\x2c")
                                    .database("\x75\x60\x68")
                                    .bytes();
    QCOMPARE(EncodeSettingsFile(infoOf("sa", "secret", "zem", "SRV01")), expected);
}

void TestSettingsFile::encodeRoundTrips_data()
{
    QTest::addColumn<TFirstConnectInfo>("info");

    QTest::newRow("empty") << infoOf("", "", "", "");
    QTest::newRow("20 bytes each")
        << infoOf(kTwentyPlain, kTwentyPlain, kTwentyPlain, kTwentyPlain);
    // The limit counts code page bytes, one for each of these letters. In UTF-8 the same login
    // would take 40 bytes and not fit.
    QTest::newRow("Cyrillic, 20 letters")
        << infoOf(QStringLiteral("ЁёАБВГДЕЖЗИЙКЛМНОПРя"), QStringLiteral("пароль"),
                  QStringLiteral("База"), QStringLiteral("Сервер"));
    // Lowering wraps below zero: 1, 2 and 4 are stored as 0xfc, 0xfd and 0xff and must come back
    // as they were.
    QTest::newRow("bytes that wrap when lowered") << infoOf("\x01\x02", "\x04", "a;b", "\"'");
}

void TestSettingsFile::encodeRoundTrips()
{
    QFETCH(TFirstConnectInfo, info);

    TestFolder folder;
    // ReadSettingsFile takes the full path of the file, so the file need not lie in "Data".
    compareInfo(ReadSettingsFile(folder.write("ZEM", EncodeSettingsFile(info))), info);
}

void TestSettingsFile::encodeRefuses_data()
{
    QTest::addColumn<TFirstConnectInfo>("info");
    QTest::addColumn<QString>("message");

    // 21 bytes, one more than a slot holds. The other fields stay empty in these rows, so the
    // message must name the field that is too long.
    const QString tooLong = kTwentyPlain + "U";
    QTest::newRow("long login") << infoOf(tooLong, "", "", "")
                                << "Файл настроек не записан: логин длиннее 20 байт, которые файл "
                                   "отводит под него. Выберите логин короче.";
    QTest::newRow("long password") << infoOf("", tooLong, "", "")
                                   << "Файл настроек не записан: пароль длиннее 20 байт, которые "
                                      "файл отводит под него. Выберите пароль короче.";
    QTest::newRow("long database name")
        << infoOf("", "", tooLong, "")
        << "Файл настроек не записан: имя базы данных длиннее 20 байт, которые файл отводит под "
           "него. Выберите имя базы данных короче.";
    QTest::newRow("long server name")
        << infoOf("", "", "", tooLong)
        << "Файл настроек не записан: имя сервера длиннее 20 байт, которые файл отводит под него. "
           "Выберите имя сервера короче.";
    QTest::newRow("21 Cyrillic letters")
        << infoOf(QStringLiteral("ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"), "", "", "")
        << "Файл настроек не записан: логин длиннее 20 байт, которые файл отводит под него. "
           "Выберите логин короче.";
    // Four characters fit the slot, so the length is not the reason. "é" has no byte in the
    // Cyrillic code page, and the value must be refused instead of being stored with another
    // character in its place.
    QTest::newRow("character outside the code page")
        << infoOf("", QStringLiteral("caf\u00E9"), "", "")
        << "Файл настроек не записан: пароль содержит знаки, которых нет в кодовой странице "
           "Windows (ANSI), и с ними вход не совпал бы. Оставьте в нём только русские и латинские "
           "буквы, цифры и обычные знаки.";
}

void TestSettingsFile::encodeRefuses()
{
    QFETCH(TFirstConnectInfo, info);
    QFETCH(QString, message);

    try {
        EncodeSettingsFile(info);
        // QFAIL records the failure and returns, so a value that is accepted by mistake cannot
        // pass unnoticed.
        QFAIL("no error");
    } catch (const Error& error) {
        QCOMPARE(error.message(), message);
    }
}

void TestSettingsFile::shiftWrapsBothWays()
{
    QByteArray all;
    // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
    // loop would never end.
    for (int byte = 0; byte < 256; ++byte)
        all.append(static_cast<char>(byte));

    // 0 - 5 wraps to 251, which is 0xfb; 4 gives 0xff and 5 gives 0x00. The explicit sizes are
    // needed because a plain literal would be cut at its first zero byte.
    QCOMPARE(ShiftDown(QByteArray("\x00\x04\x05", 3)), QByteArray("\xfb\xff\x00", 3));
    QCOMPARE(ShiftUp(QByteArray("\xfb\xff\x00", 3)), QByteArray("\x00\x04\x05", 3));
    // Getting all 256 values back shows that ShiftDown maps no two bytes to the same one.
    QCOMPARE(ShiftUp(ShiftDown(all)), all);
}

// The server hands out per-user logins scrambled the same way, as text.
void TestSettingsFile::shiftUpText_data()
{
    QTest::addColumn<QString>("scrambled");
    QTest::addColumn<QString>("plain");

    QTest::newRow("ASCII") << QStringLiteral("n\\") << QStringLiteral("sa");
    // The shift works on code page bytes, not on Unicode code points: "і" is 0xb3, and 0xb3 + 5 =
    // 0xb8 is "ё". Adding 5 to the code point U+0456 would give U+045B, another letter.
    QTest::newRow("Cyrillic") << QStringLiteral("Кінл") << QStringLiteral("Пётр");
    QTest::newRow("empty") << QString() << QString();
}

void TestSettingsFile::shiftUpText()
{
    QFETCH(QString, scrambled);
    QFETCH(QString, plain);

    // This is the text form of ShiftUp: it takes and returns a QString, where shiftWrapsBothWays
    // uses the QByteArray form.
    QCOMPARE(ShiftUp(scrambled), plain);
}

QTEST_APPLESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
