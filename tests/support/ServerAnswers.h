#pragma once

#include <QString>

// The texts that the servers' own rules answer with, the same on every engine: what GET_USER
// puts into its message column, and what the rights per record raise. Written out here rather
// than taken from the engines, so that a test sees a text that changed on one engine.
namespace ServerAnswers {

inline const QString kWrongLogin = QStringLiteral("Неверно ввели логин или пароль.");
inline const QString kThrottled =
    QStringLiteral("Слишком много неудачных попыток входа под этим логином: вход под ним закрыт "
                   "на 15 минут. Повторите позже или обратитесь к администратору.");
inline const QString kInTransaction =
    QStringLiteral("Вход не выполнен: проверку входа нельзя вести внутри открытой транзакции. "
                   "Завершите транзакцию и повторите вход.");
inline const QString kBadNewDigest =
    QStringLiteral("Новый пароль не принят: программа прислала его в неверном виде. Обновите "
                   "программу или обратитесь к администратору.");
inline const QString kSamePassword = QStringLiteral("Новый пароль должен отличаться от прежнего.");
inline const QString kReadWithoutRight =
    QStringLiteral("Оценочная запись не открыта: у вас нет права на этот экзаменационный лист. "
                   "Попросите администратора базы данных выдать вам право на него.");
inline const QString kUpdateWithoutRight =
    QStringLiteral("Оценка не сохранена: у вас нет права на этот экзаменационный лист. Попросите "
                   "администратора базы данных выдать вам право на него.");

} // namespace ServerAnswers
