#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Every message box of the program goes through ShowMessageBox.

enum class MessageIcon { None, Information, Question, Error };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

// A modal message box. A "\r" in the text is a line break.
MessageAnswer ShowMessageBox(const QString& text, const QString& title, MessageButtons buttons,
                             MessageIcon icon);
// The program title, an error icon and an OK button.
void ShowErrorMessage(const QString& text);
// The program title, no icon and an OK button.
void ShowPlainMessage(const QString& text);

struct ShownMessageBox {
    QString text;
    QString title;
    MessageButtons buttons;
    MessageIcon icon;
};

// Lets a test answer message boxes instead of a user, so that no test waits on a box.
// Between begin() and end() no box is shown: each takes the next queued answer.
class MessageBoxScript {
public:
    static void begin();
    // Queues the answer to the next box; a non-empty expectedText is the exact text that box
    // must have.
    static void expect(MessageAnswer answer, const QString& expectedText = {});
    // Every box since begin(), texts as the program passed them.
    static QList<ShownMessageBox> shown();
    // Leaves scripted mode and returns what went wrong: boxes nobody expected (answered Ok or
    // No so that the program runs on), texts or buttons other than expected, answers not used.
    static QStringList end();
};
