/*
 * Asks the user a question or shows a message, either in a modal QMessageBox or, while a test's
 * script is active, by taking a prepared answer from a queue. Both ways start from the same
 * ShownMessageBox record, so callers do not notice the difference. The script is one state shared
 * by the whole process: begin() clears it, expect() fills its queue, and end() reports and clears
 * it again.
 */
#include "Dialogs.h"

#include "Application.h"

#include <QMessageBox>
#include <utility>

namespace {

// An empty expectedText accepts a box with any text.
struct QueuedAnswer {
    MessageAnswer answer;
    QString expectedText;
};

// A default-constructed Script is the inactive state, which is why begin() and end() reset by
// assigning a fresh one.
struct Script {
    bool active = false;
    QList<QueuedAnswer> answers;
    QList<ShownMessageBox> shown;
    QStringList problems;
};

Script& script()
{
    static Script instance;
    return instance;
}

QString answerName(MessageAnswer answer)
{
    switch (answer) {
    case MessageAnswer::Ok:
        return QStringLiteral("Ok");
    case MessageAnswer::Yes:
        return QStringLiteral("Yes");
    case MessageAnswer::No:
        return QStringLiteral("No");
    }
    return {};
}

// What a box answers when it is closed without a choice: No to a question.
MessageAnswer closingAnswer(MessageButtons buttons)
{
    return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
}

// Ok belongs to an Ok box, Yes and No to a YesNo box. Yes for an Ok box compares false with true
// and does not fit.
bool fits(MessageAnswer answer, MessageButtons buttons)
{
    return (answer == MessageAnswer::Ok) == (buttons == MessageButtons::Ok);
}

MessageAnswer scriptedAnswer(const ShownMessageBox& box)
{
    Script& s = script();
    // Recorded before any check, so shown() also lists the boxes nobody expected.
    s.shown.append(box);
    if (s.answers.isEmpty()) {
        s.problems.append(QStringLiteral("unexpected message box: \"%1\"").arg(box.text));
        return closingAnswer(box.buttons);
    }
    // The answer leaves the queue even if it turns out not to fit, which keeps the later answers
    // in step with the later boxes.
    const QueuedAnswer queued = s.answers.takeFirst();
    // A wrong text is only noted; the queued answer still counts if it fits the buttons. The
    // comparison uses the text as passed, with its "\r" not yet replaced.
    if (!queued.expectedText.isEmpty() && queued.expectedText != box.text)
        s.problems.append(QStringLiteral("message box \"%1\" was expected to read \"%2\"")
                              .arg(box.text, queued.expectedText));
    if (!fits(queued.answer, box.buttons)) {
        s.problems.append(QStringLiteral("answer %1 does not fit message box \"%2\"")
                              .arg(answerName(queued.answer), box.text));
        return closingAnswer(box.buttons);
    }
    return queued.answer;
}

QMessageBox::Icon qtIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::None:
        return QMessageBox::NoIcon;
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons qtButtons(MessageButtons buttons)
{
    return buttons == MessageButtons::YesNo ? QMessageBox::Yes | QMessageBox::No
                                            : QMessageBox::StandardButtons(QMessageBox::Ok);
}

// Our texts break lines with "\r"; Qt breaks them with "\n".
QString displayText(QString text)
{
    // The pair must go first: "a\r\nb" becomes "a\nb", whereas replacing single "\r" first would
    // leave two line breaks.
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
}

MessageAnswer shownAnswer(const ShownMessageBox& box)
{
    // No parent: a parent deleted while the box is open would delete the box under exec().
    QMessageBox dialog(qtIcon(box.icon), box.title, displayText(box.text), qtButtons(box.buttons));
    // Texts from the engine may hold "<"; they are never markup.
    dialog.setTextFormat(Qt::PlainText);
    // Otherwise Ok, No, or a box closed without a choice.
    return dialog.exec() == QMessageBox::Yes ? MessageAnswer::Yes : closingAnswer(box.buttons);
}

} // namespace

MessageAnswer ShowMessageBox(const QString& text, const QString& title, MessageButtons buttons,
                             MessageIcon icon)
{
    const ShownMessageBox box{text, title, buttons, icon};
    return script().active ? scriptedAnswer(box) : shownAnswer(box);
}

void ShowErrorMessage(const QString& text)
{
    ShowMessageBox(text, programTitle(), MessageButtons::Ok, MessageIcon::Error);
}

void ShowPlainMessage(const QString& text)
{
    ShowMessageBox(text, programTitle(), MessageButtons::Ok, MessageIcon::None);
}

void MessageBoxScript::begin()
{
    // Whatever an earlier script left behind is dropped, including answers queued before this
    // call, so expect() has to come after begin().
    script() = Script{};
    script().active = true;
}

void MessageBoxScript::expect(MessageAnswer answer, const QString& expectedText)
{
    script().answers.append({answer, expectedText});
}

QList<ShownMessageBox> MessageBoxScript::shown()
{
    return script().shown;
}

QStringList MessageBoxScript::end()
{
    QStringList problems = script().problems;
    // Answers still in the queue belong to boxes that never appeared; each counts as a problem of
    // its own.
    for (const QueuedAnswer& unused : std::as_const(script().answers)) {
        QString problem = QStringLiteral("unused answer %1").arg(answerName(unused.answer));
        if (!unused.expectedText.isEmpty())
            problem += QStringLiteral(" to \"%1\"").arg(unused.expectedText);
        problems.append(problem);
    }
    // The problems were copied out above, as this clears them. It clears the list of boxes too, so
    // shown() must be read before end().
    script() = Script{};
    return problems;
}
