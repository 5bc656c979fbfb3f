/*
 * Checks that an exception escaping from an event handler ends in one error box and leaves the
 * program running. The data function crosses kinds of exception with places to throw from, and
 * each row hands its action to an ActionWindow, which runs it from a button slot, a key handler or
 * a timer. No real box opens: MessageBoxScript is begun before each row, holds the answer queued
 * for it, records what was shown, and is ended after the row with a list of problems.
 */
#include "data/Error.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <stdexcept>

namespace {

using Action = std::function<void()>;

// Where the exception escapes from.
enum class Origin { ButtonSlot, KeyHandler, Timer };

// A window whose button, key handler and timer all run one action, counting the runs.
class ActionWindow : public QWidget {
public:
    explicit ActionWindow(Action action)
        : action_(std::move(action))
        , button_(new QPushButton(QStringLiteral("OK"), this))
    {
        connect(button_, &QPushButton::clicked, this, &ActionWindow::act);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &ActionWindow::act);
    }

    int runs() const { return runs_; }

    // A click or key press is delivered before this returns, while the timer case only arms the
    // timer, so callers must wait for the result.
    void trigger(Origin origin)
    {
        switch (origin) {
        case Origin::ButtonSlot:
            QTest::mouseClick(button_, Qt::LeftButton);
            break;
        case Origin::KeyHandler:
            QTest::keyClick(this, Qt::Key_Space);
            break;
        case Origin::Timer:
            // Zero delay still needs the event loop, so the action then runs from a timer event
            // and not from inside this call.
            timer_.start(0);
            break;
        }
    }

protected:
    void keyPressEvent(QKeyEvent*) override { act(); }

private:
    void act()
    {
        // Counted before the action runs, because the action throws and a later line would not be
        // reached.
        ++runs_;
        action_();
    }

    Action action_;
    QPushButton* button_;
    QTimer timer_;
    int runs_ = 0;
};

} // namespace

Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(Origin)

class DefaultErrorHandlerTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row, so no queued answer or recorded box
    // carries over to the next one.
    void init() { MessageBoxScript::begin(); }
    void cleanup()
    {
        const QStringList problems = MessageBoxScript::end();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void exceptionIsShownAndProgramRunsOn_data();
    void exceptionIsShownAndProgramRunsOn();
};

void DefaultErrorHandlerTest::exceptionIsShownAndProgramRunsOn_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<Origin>("origin");
    QTest::addColumn<QString>("text");

    struct Thrown {
        const char* name;
        Action action;
        QString text;
    };
    // The last entry passes its Cyrillic text through what() as plain bytes, so it also covers how
    // they are decoded.
    const Thrown thrown[] = {
        {"Error", [] { throw Error(QStringLiteral("Запись не найдена")); },
         QStringLiteral("Запись не найдена")},
        {"DatabaseError", [] { throw DatabaseError(QStringLiteral("no such table: Группы")); },
         QStringLiteral("no such table: Группы")},
        {"std::exception", [] { throw std::runtime_error("Нет связи с сервером"); },
         QStringLiteral("Нет связи с сервером")},
    };
    const std::pair<const char*, Origin> origins[] = {
        {"button slot", Origin::ButtonSlot},
        {"key handler", Origin::KeyHandler},
        {"timer", Origin::Timer},
    };
    // Three exceptions times three origins give nine rows, named like "DatabaseError from timer".
    for (const Thrown& t : thrown)
        for (const auto& [where, origin] : origins)
            QTest::addRow("%s from %s", t.name, where) << t.action << origin << t.text;
}

void DefaultErrorHandlerTest::exceptionIsShownAndProgramRunsOn()
{
    QFETCH(Action, action);
    QFETCH(Origin, origin);
    QFETCH(QString, text);

    ActionWindow window(action);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Queued before the trigger, since a click or key press asks for the box while trigger() is
    // still running.
    MessageBoxScript::expect(MessageAnswer::Ok, text);
    window.trigger(origin);
    QTRY_COMPARE(MessageBoxScript::shown().size(), 1);
    const ShownMessageBox box = MessageBoxScript::shown().first();
    QCOMPARE(box.text, text);
    QCOMPARE(box.title, programTitle());
    QCOMPARE(box.icon, MessageIcon::Error);
    QCOMPARE(box.buttons, MessageButtons::Ok);

    // The same event once more: it is still delivered and handled the same way.
    MessageBoxScript::expect(MessageAnswer::Ok, text);
    window.trigger(origin);
    // The run is counted before the throw, so the plain compare below relies on the box being
    // recorded in the same event delivery.
    QTRY_COMPARE(window.runs(), 2);
    QCOMPARE(MessageBoxScript::shown().size(), 2);
}

int main(int argc, char** argv)
{
    Application app(argc, argv);
    DefaultErrorHandlerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_defaulterrorhandler.moc"
