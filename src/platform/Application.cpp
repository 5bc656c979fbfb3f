#include "Application.h"

#include "Dialogs.h"
#include "data/Error.h"

#include <QFont>
#include <QLibraryInfo>
#include <QPixmapCache>
#include <QTranslator>
#include <QWidget>

namespace {

// Qt's own texts (the standard buttons, the edits' context menus) in Russian: the translation
// laid out beside the program, else the one installed with Qt.
void installQtRussian(QCoreApplication& app)
{
    auto* texts = new QTranslator(&app);
    const QString name = QStringLiteral("qtbase_ru");
    if (texts->load(name,
                    QCoreApplication::applicationDirPath() + QStringLiteral("/translations")) ||
        texts->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(texts);
    else
        delete texts;
}

} // namespace

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
{
    // No display name: Qt would append it to every window title ("Аутентификация — ...").
    installQtRussian(*this);
    // The windows are laid out for "MS Sans Serif"; where it is missing, a face of the same
    // width with Cyrillic letters takes its place.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans")});
    QPixmapCache::setCacheLimit(kStylePixmapsKb);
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
