/*
 * Converts between the sign-in record and a fixed 84-byte file in which four scrambled ANSI texts
 * sit in 20-byte slots, with their lengths in separate bytes. Reading and encoding share one table
 * of offsets, so both directions stay in step. Text becomes ANSI bytes before it is shifted down,
 * and is shifted up before it becomes text again.
 */
#include "SettingsFile.h"

#include "data/Error.h"
#include "platform/AnsiCodePage.h"

#include <QFile>
#include <algorithm>

namespace {

// Only this many leading bytes are read; whatever follows is ignored.
constexpr qsizetype kFileSize = 84;
constexpr qsizetype kSlotWidth = 20;

// Where each value's slot and its length byte lie in the file.
struct Field {
    qsizetype slot;
    qsizetype length;
};

// Login fills bytes 0-19 and password 20-39, with lengths at 40 and 41; server fills 42-61 and
// database 62-81, with lengths at 82 and 83.
constexpr Field kLogin{0, 40};
constexpr Field kPassword{20, 41};
constexpr Field kServer{42, 82};
constexpr Field kDatabase{62, 83};

QByteArray shifted(const QByteArray& bytes, int shift)
{
    QByteArray result(bytes.size(), '\0');
    std::transform(bytes.begin(), bytes.end(), result.begin(), [shift](char byte) {
        // Going through unsigned char keeps codes above 127 positive; the mask wraps the sum, so
        // 253 + 5 = 258 becomes 2.
        return static_cast<char>((static_cast<unsigned char>(byte) + shift) & 0xFF);
    });
    return result;
}

QString decodeField(const QByteArray& file, Field field)
{
    // A length byte of 200 is cut to 20, so a damaged file cannot pull the next slot into this
    // value.
    const auto length =
        std::min<qsizetype>(static_cast<unsigned char>(file[field.length]), kSlotWidth);
    return fromAnsi(ShiftUp(file.mid(field.slot, length)));
}

void encodeField(QByteArray& file, Field field, const QString& value, const QString& name)
{
    const QByteArray ansi = toAnsi(value);
    // A character the code page lacks would be stored as '?' and the login would never match.
    if (fromAnsi(ansi) != value)
        throw Error(QStringLiteral("Файл настроек не записан: %1 содержит знаки, которых нет в "
                                   "кодовой странице Windows (ANSI), и с ними вход не совпал бы. "
                                   "Оставьте в нём только русские и латинские буквы, цифры и "
                                   "обычные знаки.")
                        .arg(name));
    if (ansi.size() > kSlotWidth)
        throw Error(QStringLiteral("Файл настроек не записан: %1 длиннее %2 байт, которые файл "
                                   "отводит под него. Выберите %1 короче.")
                        .arg(name)
                        .arg(kSlotWidth));
    // Bytes after the value keep their zero fill; the length byte alone marks where it ends.
    const QByteArray scrambled = ShiftDown(ansi);
    std::copy(scrambled.begin(), scrambled.end(), file.begin() + field.slot);
    file[field.length] = static_cast<char>(scrambled.size());
}

} // namespace

QByteArray ShiftUp(const QByteArray& scrambled)
{
    return shifted(scrambled, kScrambleShift);
}

QString ShiftUp(const QString& scrambled)
{
    return fromAnsi(ShiftUp(toAnsi(scrambled)));
}

QByteArray ShiftDown(const QByteArray& plain)
{
    // Adding 251 modulo 256 equals subtracting 5: 65 + 251 = 316, which wraps to 60, and ShiftUp
    // turns 60 back into 65.
    return shifted(plain, 256 - kScrambleShift);
}

TFirstConnectInfo ReadSettingsFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError(QStringLiteral("File not found"));
    const QByteArray bytes = file.read(kFileSize);
    file.close();
    // A failed read also ends here, since it returns too few bytes. Past this check every offset
    // in the table is valid.
    if (bytes.size() < kFileSize)
        throw InputOutputError(QStringLiteral("Read beyond end of file"));

    TFirstConnectInfo info;
    info.UserId = decodeField(bytes, kLogin);
    info.Password = decodeField(bytes, kPassword);
    info.DataSource = decodeField(bytes, kServer);
    info.InitialCatalog = decodeField(bytes, kDatabase);
    return info;
}

QString SettingsFilePath(const QString& programFolder)
{
    return programFolder + QStringLiteral("/Data/ZEM");
}

QByteArray EncodeSettingsFile(const TFirstConnectInfo& info)
{
    QByteArray file(kFileSize, '\0');
    encodeField(file, kLogin, info.UserId, QStringLiteral("логин"));
    encodeField(file, kPassword, info.Password, QStringLiteral("пароль"));
    encodeField(file, kServer, info.DataSource, QStringLiteral("имя сервера"));
    encodeField(file, kDatabase, info.InitialCatalog, QStringLiteral("имя базы данных"));
    return file;
}
