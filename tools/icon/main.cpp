// zem-icon: writes the program's icon, the sign-in window's emblem, as a square PNG file,
// e.g. `zem-icon zem19.png 256`; the package build makes its icons with it, and the program's
// build the windows' icon that it carries as a resource (src/app).
#include "signin/SignInArtwork.h"

#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    // Nothing is shown: the picture is painted in memory.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    bool sizeRead = false;
    const int size = arguments.size() == 3 ? arguments[2].toInt(&sizeRead) : 0;
    if (!sizeRead || size < 16 || size > 1024) {
        QTextStream(stderr) << "Использование: zem-icon ФАЙЛ.png РАЗМЕР (от 16 до 1024 точек)\n";
        return 2;
    }
    if (!DrawProgramIcon(size).save(arguments[1], "PNG")) {
        QTextStream(stderr) << "Не удаётся записать " << arguments[1]
                            << ": проверьте папку и права на неё.\n";
        return 1;
    }
    return 0;
}
