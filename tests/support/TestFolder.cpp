/*
 * Backs test cases with files on disk and throws when one cannot be set up.
 */
#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

TestFolder::TestFolder()
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
}

QString TestFolder::write(const QString& relative, const QByteArray& bytes) const
{
    const QString path = file(relative);
    // The result of mkpath goes unchecked: without the folder, the open below fails and throws.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}
