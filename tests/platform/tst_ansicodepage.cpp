/*
 * Checks the conversion between UTF-16 text and the single-byte Cyrillic code page Windows-1251 in
 * both directions. Chosen bytes are compared with their characters, then all 256 bytes must
 * survive the way to text and back, and characters the page lacks must each become one question
 * mark.
 */
#include "platform/AnsiCodePage.h"

#include <QTest>

class TestAnsiCodePage : public QObject {
    Q_OBJECT

private slots:
    void knownBytes_data();
    void knownBytes();
    void everyByteRoundTrips();
    void unmappableCharactersBecomeQuestionMarks_data();
    void unmappableCharactersBecomeQuestionMarks();
};

void TestAnsiCodePage::knownBytes_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("character");

    QTest::newRow("NUL") << 0x00 << 0x0000;
    QTest::newRow("DEL") << 0x7F << 0x007F;
    QTest::newRow("Dje") << 0x80 << 0x0402;
    QTest::newRow("Gje") << 0x81 << 0x0403;
    QTest::newRow("euro") << 0x88 << 0x20AC;
    // Windows-1251 assigns no character to this byte, so it keeps its own number as a control
    // character and can be turned back.
    QTest::newRow("unassigned 0x98") << 0x98 << 0x0098;
    QTest::newRow("trade mark") << 0x99 << 0x2122;
    QTest::newRow("no-break space") << 0xA0 << 0x00A0;
    QTest::newRow("Ghe with upturn") << 0xA5 << 0x0490;
    QTest::newRow("Io") << 0xA8 << 0x0401;
    QTest::newRow("io") << 0xB8 << 0x0451;
    QTest::newRow("numero") << 0xB9 << 0x2116;
    QTest::newRow("yi") << 0xBF << 0x0457;
    QTest::newRow("A") << 0xC0 << 0x0410;
    QTest::newRow("Ya") << 0xDF << 0x042F;
    QTest::newRow("a") << 0xE0 << 0x0430;
    QTest::newRow("ya") << 0xFF << 0x044F;
}

void TestAnsiCodePage::knownBytes()
{
    QFETCH(int, byte);
    QFETCH(int, character);

    const QByteArray bytes(1, static_cast<char>(byte));
    const QString text(QChar(static_cast<char16_t>(character)));
    QCOMPARE(fromAnsi(bytes), text);
    QCOMPARE(toAnsi(text), bytes);
}

// A table entry given twice would make two bytes decode alike and one of them come back wrong.
void TestAnsiCodePage::everyByteRoundTrips()
{
    QByteArray all;
    for (int byte = 0; byte < 256; ++byte)
        all.append(static_cast<char>(byte));

    const QString text = fromAnsi(all);
    // A size of 256 also shows that the zero byte at the start did not end the text.
    QCOMPARE(text.size(), 256);
    QCOMPARE(toAnsi(text), all);
}

void TestAnsiCodePage::unmappableCharactersBecomeQuestionMarks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("Latin-1 letter") << QStringLiteral("caf\u00E9") << QByteArray("caf?");
    // Byte 0x81 decodes to U+0403, so no byte stands for U+0081.
    QTest::newRow("C1 control other than 0x98") << QStringLiteral("\u0081") << QByteArray("?");
    // Alpha has no byte, while the Cyrillic U+0431 after it becomes 0xE1.
    QTest::newRow("Greek") << QStringLiteral("\u03B1\u0431") << QByteArray("?\xE1");
    // The character takes two UTF-16 units in the QString and still gives one mark.
    QTest::newRow("outside the BMP, one mark per character")
        << QStringLiteral("a\U0001F600b") << QByteArray("a?b");
}

void TestAnsiCodePage::unmappableCharactersBecomeQuestionMarks()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QCOMPARE(toAnsi(text), expected);
}

QTEST_APPLESS_MAIN(TestAnsiCodePage)
#include "tst_ansicodepage.moc"
