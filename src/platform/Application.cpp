#include "Application.h"

#include "Dialogs.h"
#include "data/Error.h"

#include <QFont>
#include <QWidget>

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationDisplayName(programTitle());
    // The windows are laid out for "MS Sans Serif"; where it is missing, a face of the same
    // width with Cyrillic letters takes its place.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans")});
}

Application* Application::instance()
{
    return qobject_cast<Application*>(QCoreApplication::instance());
}

void Application::terminate()
{
    terminated_ = true;
    // exit() leaves every loop of the thread, not only the innermost one.
    exit(0);
}

int Application::run(QWidget& mainWindow)
{
    // exec() would clear a request made before it, so the flag is checked first.
    if (terminated_)
        return 0;
    if (showMainForm_)
        mainWindow.show();
    return exec();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const Error& error) {
        showException(error.message());
    } catch (const std::exception& error) {
        showException(QString::fromUtf8(error.what()));
    }
    return false;
}

void Application::showException(const QString& text)
{
    ShowErrorMessage(text);
}
