/*
 * Composes the message for a download folder that cannot be written: the failure picks one of four
 * templates, and the folder and the system's description are filled in.
 */
#include "DownloadFolder.h"

#include <QDir>

namespace {

const QString kReadOnly = QStringLiteral(
    "Обновление программы не может быть загружено: папка «%1» закрыта для записи (%2).\r"
    "Обратитесь к администратору: нужно право записи в эту папку.");
const QString kFull = QStringLiteral(
    "Обновление программы не может быть загружено: на диске с папкой «%1» не хватает места "
    "(%2).\rОсвободите место на диске или обратитесь к администратору.");
const QString kForeign = QStringLiteral(
    "Обновление программы не может быть загружено: папку «%1» не удаётся удалить (%2); "
    "возможно, её оставил другой пользователь.\rОбратитесь к администратору: эту папку нужно "
    "удалить.");
const QString kOther =
    QStringLiteral("Обновление программы не может быть записано в папку «%1» (%2).\r"
                   "Обратитесь к администратору.");

} // namespace

QString WriteFailureText(WriteFailure failure, const QString& folder, const QString& detail)
{
    // A value without a branch of its own ends at kOther, so a new WriteFailure needs one here to
    // get its own text.
    const QString& text = failure == WriteFailure::ReadOnly  ? kReadOnly
                          : failure == WriteFailure::Full    ? kFull
                          : failure == WriteFailure::Foreign ? kForeign
                                                             : kOther;
    // Both places are filled in one call, so a folder named "a%2" keeps its %2; chained arg()
    // calls would put the detail there.
    return text.arg(QDir::toNativeSeparators(folder), detail);
}
