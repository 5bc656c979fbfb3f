#pragma once

// The grade record's columns whose ids stand for names in a reference table: the mark's p31,
// the teacher's t_fio, the form's p109; each as (column, table, id column, name column).
struct NamedColumn {
    const char* column;
    const char* table;
    const char* key;
    const char* name;
};
inline constexpr NamedColumn kNamedColumns[] = {
    {"id_estimation", "estimation", "id_estimation", "p31"},
    {"id_teacher", "t_fio", "id_teacher", "t_fio"},
    {"id_f_est", "f_est", "id_f_e", "p109"},
};
