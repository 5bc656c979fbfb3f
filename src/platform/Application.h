#pragma once

#include <QApplication>
#include <QString>

class QWidget;

// The program's title: the main window's and every message box's.
inline constexpr char16_t kProgramTitle[] = u"ZEM 19 Учёт успеваемости";

inline QString programTitle()
{
    return QString::fromUtf16(kProgramTitle);
}

// The program's application object. It owns the message loop, the decision whether the main
// window is shown, and the one default error handler: an exception that escapes any event
// handler is shown to the user and the program runs on.
class Application : public QApplication {
    Q_OBJECT

public:
    // What the style keeps of the pixmaps it paints. Qt keeps 10 MB by default, and the desk
    // fills it: the grade grid's columns are fitted to each record, so every record paints
    // its frames and headers at widths of its own, and the cache grew by about 40 KB a sheet
    // for the first 250 sheets of a day, records long closed. Two megabytes hold what the
    // desk's two windows paint from the cache (about 1 MB each), so a repaint still finds its
    // pixmaps.
    static constexpr int kStylePixmapsKb = 2048;

    Application(int& argc, char** argv);

    // Null when the running application object is not ours.
    static Application* instance();

    // Whether run() shows the main window; only a successful sign-in switches it on.
    bool showMainForm() const { return showMainForm_; }
    void setShowMainForm(bool show) { showMainForm_ = show; }

    // Requests the end of the program: every running event loop returns, a modal dialog's
    // included; a request made before the message loop starts makes run() return at once.
    void terminate();
    bool terminated() const { return terminated_; }

    // The message loop of the program; returns its exit code.
    int run(QWidget& mainWindow);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    void showException(const QString& text);

    bool showMainForm_ = false;
    bool terminated_ = false;
};
