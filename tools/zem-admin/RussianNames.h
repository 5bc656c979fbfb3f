#pragma once

#include <QString>
#include <random>

// Full names as Russian registers write them, "Фамилия Имя Отчество", drawn from lists of
// common surnames, first names and fathers' names, each in the forms of the person's sex.
// The same seed gives the same names.
class RussianNames {
public:
    explicit RussianNames(unsigned seed);

    // A name of at most `maxLength` characters: one too long for its column keeps the surname
    // and gives the initials of the others ("Константинопольская Е. А.").
    QString fullName(int maxLength);

private:
    std::mt19937 random_;
};
