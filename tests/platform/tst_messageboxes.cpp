/*
 * Tests the program's message boxes in two ways. In scripted tests MessageBoxScript stands in for
 * the user: answers are queued, ShowMessageBox returns them, and the boxes shown and the problems
 * found are compared with the row. In the other tests no script is begun, so a real QMessageBox
 * opens and blocks the caller, while a BoxClicker created beforehand notes its look and clicks a
 * button from a timer. A script must therefore be ended before a test that needs a real box.
 */
#include "platform/Application.h"
#include "platform/Dialogs.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

namespace {

// One answer to queue before the boxes are shown. With expectedText left out, the answer is taken
// by a box with any text.
struct QueuedAnswer {
    MessageAnswer answer;
    QString expectedText;
};

// One box for a test to show; title and icon are left to the test, as the reported problems do not
// name them.
struct Box {
    QString text;
    MessageButtons buttons;
};

using ShowFunction = void (*)(const QString&);

} // namespace

// These let the types be columns of test data. The macro specializes a Qt template and must stand
// at global scope, which is why the unnamed namespace is closed here and opened again below.
Q_DECLARE_METATYPE(MessageAnswer)
Q_DECLARE_METATYPE(MessageButtons)
Q_DECLARE_METATYPE(MessageIcon)
Q_DECLARE_METATYPE(QList<MessageAnswer>)
Q_DECLARE_METATYPE(QList<QueuedAnswer>)
Q_DECLARE_METATYPE(QList<Box>)
Q_DECLARE_METATYPE(ShowFunction)

namespace {

// Waits for the next real message box, notes how it looks and clicks one of its buttons.
class BoxClicker : public QObject {
public:
    // The box as it was just before the click. The fields are filled by position in poll(), so
    // their order must match the list there.
    struct Look {
        QString text;
        QString title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat format = Qt::AutoText;
        QStringList buttonTexts;
    };

    // Create it before the call that shows the box: that call does not return until the box is
    // closed, and the timer fires inside the box's own event loop.
    explicit BoxClicker(QMessageBox::StandardButton button)
        : button_(button)
    {
        timer_.callOnTimeout(this, &BoxClicker::poll);
        timer_.start(10);
    }

    bool clicked() const { return clicked_; }
    const Look& look() const { return look_; }

private:
    // Runs every 10 ms until a message box is the active modal widget, then handles that one box
    // and no other.
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped first, so that one clicker never answers a second box.
        timer_.stop();
        // Mnemonic marks are removed, so "&Да" is noted as "Да". Sorting makes the list
        // independent of the order in which the platform lays out its buttons.
        QStringList buttonTexts;
        for (QAbstractButton* button : box->buttons())
            buttonTexts << button->text().remove(u'&');
        buttonTexts.sort();
        // Noted before the click, because the click closes the box and its owner may then destroy
        // it.
        look_ = {box->text(),       box->windowTitle(), box->icon(), box->standardButtons(),
                 box->textFormat(), buttonTexts};
        // A box without the wanted button is closed all the same, or the test would hang in it.
        // clicked_ then stays false and the caller's check fails.
        if (QAbstractButton* button = box->button(button_)) {
            button->click();
            clicked_ = true;
        } else {
            box->done(0);
        }
    }

    QMessageBox::StandardButton button_;
    QTimer timer_;
    Look look_;
    bool clicked_ = false;
};

} // namespace

// There is no init() or cleanup() here: scripted tests begin and end the script themselves, so
// that the real box tests run without one.
class MessageBoxesTest : public QObject {
    Q_OBJECT

private slots:
    void scriptAnswersAndRecords_data();
    void scriptAnswersAndRecords();
    void programBoxesCarryTheTitle_data();
    void programBoxesCarryTheTitle();
    void scriptReportsProblems_data();
    void scriptReportsProblems();
    void realBoxShowsTextAndReturnsTheClick_data();
    void realBoxShowsTextAndReturnsTheClick();
    void theButtonsReadRussian();
};

void MessageBoxesTest::scriptAnswersAndRecords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<MessageButtons>("buttons");
    QTest::addColumn<MessageIcon>("icon");
    QTest::addColumn<MessageAnswer>("answer");

    QTest::newRow("question answered Yes") << "Удалить запись?" << MessageButtons::YesNo
                                           << MessageIcon::Question << MessageAnswer::Yes;
    QTest::newRow("question answered No")
        << "Удалить запись?" << MessageButtons::YesNo << MessageIcon::Question << MessageAnswer::No;
    QTest::newRow("information") << "Готово" << MessageButtons::Ok << MessageIcon::Information
                                 << MessageAnswer::Ok;
    // The script records the text exactly as passed, carriage returns included; turning them into
    // line feeds is checked on the real box further down.
    QTest::newRow("line breaks kept as passed")
        << "Первая строка\rвторая\r\nтретья" << MessageButtons::Ok << MessageIcon::None
        << MessageAnswer::Ok;
}

void MessageBoxesTest::scriptAnswersAndRecords()
{
    QFETCH(QString, text);
    QFETCH(MessageButtons, buttons);
    QFETCH(MessageIcon, icon);
    QFETCH(MessageAnswer, answer);

    MessageBoxScript::begin();
    MessageBoxScript::expect(answer, text);
    const MessageAnswer given = ShowMessageBox(text, QStringLiteral("Заголовок"), buttons, icon);
    // Boxes and problems are both collected before the first check. A failing check returns from
    // the function at once, and would otherwise skip end() and leave the script running for the
    // next test.
    const QList<ShownMessageBox> shown = MessageBoxScript::shown();
    const QStringList problems = MessageBoxScript::end();

    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QCOMPARE(given, answer);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, text);
    QCOMPARE(shown[0].title, QStringLiteral("Заголовок"));
    QCOMPARE(shown[0].buttons, buttons);
    QCOMPARE(shown[0].icon, icon);
}

void MessageBoxesTest::programBoxesCarryTheTitle_data()
{
    // Both functions take just the text, so one pointer type covers them and each row only adds
    // the icon it expects.
    QTest::addColumn<ShowFunction>("show");
    QTest::addColumn<MessageIcon>("icon");

    QTest::newRow("error") << &ShowErrorMessage << MessageIcon::Error;
    QTest::newRow("plain") << &ShowPlainMessage << MessageIcon::None;
}

void MessageBoxesTest::programBoxesCarryTheTitle()
{
    QFETCH(ShowFunction, show);
    QFETCH(MessageIcon, icon);

    MessageBoxScript::begin();
    MessageBoxScript::expect(MessageAnswer::Ok, QStringLiteral("Нет связи"));
    // No title is passed here, so the one compared below must have been put in by the function
    // itself.
    show(QStringLiteral("Нет связи"));
    const QList<ShownMessageBox> shown = MessageBoxScript::shown();
    const QStringList problems = MessageBoxScript::end();

    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, programTitle());
    QCOMPARE(shown[0].buttons, MessageButtons::Ok);
    QCOMPARE(shown[0].icon, icon);
}

// Each row lists the queued answers, the boxes then shown, the answers these must get and the
// exact problems end() must report. Even a box that causes a problem gets an answer that fits its
// buttons, so the code under test can go on.
void MessageBoxesTest::scriptReportsProblems_data()
{
    QTest::addColumn<QList<QueuedAnswer>>("queued");
    QTest::addColumn<QList<Box>>("boxes");
    QTest::addColumn<QList<MessageAnswer>>("answers");
    QTest::addColumn<QStringList>("problems");

    const QString question = QStringLiteral("Удалить запись?");
    const QString saved = QStringLiteral("Сохранено");

    // With nothing queued, a Yes/No box gets the answer that declines, so an unexpected question
    // never confirms an action.
    QTest::newRow("question nobody expected is answered No")
        << QList<QueuedAnswer>{} << QList<Box>{{question, MessageButtons::YesNo}}
        << QList<MessageAnswer>{MessageAnswer::No}
        << QStringList{QStringLiteral("unexpected message box: \"Удалить запись?\"")};
    QTest::newRow("notice nobody expected is answered Ok")
        << QList<QueuedAnswer>{} << QList<Box>{{saved, MessageButtons::Ok}}
        << QList<MessageAnswer>{MessageAnswer::Ok}
        << QStringList{QStringLiteral("unexpected message box: \"Сохранено\"")};
    // No box is shown, so both answers are left over and reported in queue order. The second was
    // queued without a text, and its report names only the answer.
    QTest::newRow("answer left unused")
        << QList<QueuedAnswer>{{MessageAnswer::Yes, question}, {MessageAnswer::Ok, {}}}
        << QList<Box>{} << QList<MessageAnswer>{}
        << QStringList{QStringLiteral("unused answer Yes to \"Удалить запись?\""),
                       QStringLiteral("unused answer Ok")};
    // A wrong text is reported, but the queued Ok is still used up and returned, so there is no
    // second report of an unused answer.
    QTest::newRow("other text")
        << QList<QueuedAnswer>{{MessageAnswer::Ok, saved}}
        << QList<Box>{{QStringLiteral("Не сохранено"), MessageButtons::Ok}}
        << QList<MessageAnswer>{MessageAnswer::Ok}
        << QStringList{
               QStringLiteral("message box \"Не сохранено\" was expected to read \"Сохранено\"")};
    // Yes is not among the buttons of an Ok box, so it is reported and Ok is returned in its
    // place.
    QTest::newRow("Yes to a notice")
        << QList<QueuedAnswer>{{MessageAnswer::Yes, saved}}
        << QList<Box>{{saved, MessageButtons::Ok}} << QList<MessageAnswer>{MessageAnswer::Ok}
        << QStringList{QStringLiteral("answer Yes does not fit message box \"Сохранено\"")};
    // The reverse case: Ok does not fit a Yes/No box, which falls back to No just as an unexpected
    // question does.
    QTest::newRow("Ok to a question")
        << QList<QueuedAnswer>{{MessageAnswer::Ok, {}}}
        << QList<Box>{{question, MessageButtons::YesNo}} << QList<MessageAnswer>{MessageAnswer::No}
        << QStringList{QStringLiteral("answer Ok does not fit message box \"Удалить запись?\"")};
    // The first answer goes to the first box and the second to the second. The Ok has no text to
    // match, so the list of problems stays empty.
    QTest::newRow("answers taken in order")
        << QList<QueuedAnswer>{{MessageAnswer::No, question}, {MessageAnswer::Ok, {}}}
        << QList<Box>{{question, MessageButtons::YesNo}, {saved, MessageButtons::Ok}}
        << QList<MessageAnswer>{MessageAnswer::No, MessageAnswer::Ok} << QStringList{};
}

void MessageBoxesTest::scriptReportsProblems()
{
    QFETCH(QList<QueuedAnswer>, queued);
    QFETCH(QList<Box>, boxes);
    QFETCH(QList<MessageAnswer>, answers);
    QFETCH(QStringList, problems);

    MessageBoxScript::begin();
    // The whole queue is filled before any box is shown, so a row can hold more answers than
    // boxes.
    for (const QueuedAnswer& answer : queued)
        MessageBoxScript::expect(answer.answer, answer.expectedText);
    QList<MessageAnswer> given;
    for (const Box& box : boxes)
        given.append(ShowMessageBox(box.text, programTitle(), box.buttons, MessageIcon::None));

    // end() runs as part of the compare, so the script is closed whether or not the lists match.
    // The lists must agree in order as well as in content.
    QCOMPARE(MessageBoxScript::end(), problems);
    QCOMPARE(given, answers);
}

// The first three columns go into ShowMessageBox and click picks the button. The shown columns are
// what Qt's box must hold, and answer is what the call must return.
void MessageBoxesTest::realBoxShowsTextAndReturnsTheClick_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<MessageButtons>("buttons");
    QTest::addColumn<MessageIcon>("icon");
    QTest::addColumn<QMessageBox::StandardButton>("click");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<QMessageBox::Icon>("shownIcon");
    QTest::addColumn<QMessageBox::StandardButtons>("shownButtons");
    QTest::addColumn<MessageAnswer>("answer");

    // Declared as StandardButtons because the data must have exactly the column's type; a single
    // button in the rows below is wrapped for the same reason.
    const QMessageBox::StandardButtons yesNo = QMessageBox::Yes | QMessageBox::No;
    QTest::newRow("error") << "Нет связи" << MessageButtons::Ok << MessageIcon::Error
                           << QMessageBox::Ok << "Нет связи" << QMessageBox::Critical
                           << QMessageBox::StandardButtons(QMessageBox::Ok) << MessageAnswer::Ok;
    QTest::newRow("question answered Yes")
        << "Удалить?" << MessageButtons::YesNo << MessageIcon::Question << QMessageBox::Yes
        << "Удалить?" << QMessageBox::Question << yesNo << MessageAnswer::Yes;
    QTest::newRow("question answered No")
        << "Удалить?" << MessageButtons::YesNo << MessageIcon::Question << QMessageBox::No
        << "Удалить?" << QMessageBox::Question << yesNo << MessageAnswer::No;
    // Both kinds of break become one line feed: "\r" and "\r\n" give two breaks in all, with no
    // empty line from the pair.
    QTest::newRow("line breaks") << "Первая\rвторая\r\nтретья" << MessageButtons::Ok
                                 << MessageIcon::Information << QMessageBox::Ok
                                 << "Первая\nвторая\nтретья" << QMessageBox::Information
                                 << QMessageBox::StandardButtons(QMessageBox::Ok)
                                 << MessageAnswer::Ok;
    // The tags must come back unchanged in the text, and the test also checks the text format,
    // since with automatic detection Qt could take such a text for markup.
    QTest::newRow("no icon, markup as typed")
        << "<b>5 < 6</b>" << MessageButtons::Ok << MessageIcon::None << QMessageBox::Ok
        << "<b>5 < 6</b>" << QMessageBox::NoIcon << QMessageBox::StandardButtons(QMessageBox::Ok)
        << MessageAnswer::Ok;
}

void MessageBoxesTest::realBoxShowsTextAndReturnsTheClick()
{
    QFETCH(QString, text);
    QFETCH(MessageButtons, buttons);
    QFETCH(MessageIcon, icon);
    QFETCH(QMessageBox::StandardButton, click);
    QFETCH(QString, shownText);
    QFETCH(QMessageBox::Icon, shownIcon);
    QFETCH(QMessageBox::StandardButtons, shownButtons);
    QFETCH(MessageAnswer, answer);

    // Must stand before ShowMessageBox, which blocks until this object has closed the box.
    BoxClicker clicker(click);
    const MessageAnswer given = ShowMessageBox(text, QStringLiteral("Заголовок"), buttons, icon);

    // Checked first: if the wanted button was missing, the box was closed without a click and the
    // answer compared next would mean nothing.
    QVERIFY(clicker.clicked());
    QCOMPARE(given, answer);
    QCOMPARE(clicker.look().text, shownText);
    QCOMPARE(clicker.look().title, QStringLiteral("Заголовок"));
    QCOMPARE(clicker.look().icon, shownIcon);
    QCOMPARE(clicker.look().buttons, shownButtons);
    // Our texts are never markup, whatever characters they hold.
    QCOMPARE(clicker.look().format, Qt::PlainText);
}

// The clerks read Russian: the standard buttons of a question are Qt's own, translated.
void MessageBoxesTest::theButtonsReadRussian()
{
    BoxClicker clicker(QMessageBox::No);
    ShowMessageBox(QStringLiteral("Сохранить?"), QStringLiteral("Уведомление"),
                   MessageButtons::YesNo, MessageIcon::Question);
    QVERIFY(clicker.clicked());
    // The order is that of the sorted texts, not of the buttons on screen. The parentheses around
    // the list keep the macro from splitting it at its comma.
    QCOMPARE(clicker.look().buttonTexts,
             (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
}

int main(int argc, char* argv[])
{
    // Written out instead of QTEST_MAIN, which would create a plain QApplication; the tests run
    // under the program's own Application, created before any widget.
    Application app(argc, argv);
    MessageBoxesTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_messageboxes.moc"
